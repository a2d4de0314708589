#pragma once
// The analytics record: named text fields, each name once. Names that begin
// with "__" belong to the library. An ordered map, so a record always comes
// out of the formatter in the same order.
#include <map>
#include <string>

namespace Brevant::Analytics {

using Record = std::map<std::wstring, std::wstring>;

} // namespace Brevant::Analytics
