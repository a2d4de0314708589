// The product's precompiled header (cmake/TessarilHelpers.cmake): the
// standard headers most sources include, for C++ sources only. A source
// still includes what it uses: trees built through a compiler launcher and
// the fuzz tree compile without this header.
#ifdef __cplusplus
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>
#endif
