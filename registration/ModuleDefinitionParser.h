#pragma once
// The seam through which every reader and writer of module definitions
// reaches their text form, so that a test can put another format in its
// place. Implementations hold no state and may be shared between threads.
#include <string>

#include "foundation/ModuleStatus.h"
#include "moduledef/ModuleDefinition.h"

namespace Brevant {

class ModuleDefinitionParser {
public:
    virtual ~ModuleDefinitionParser() = default;

    // Reads a definition from `text`. On success `definition` is replaced as a
    // whole; on any failure it is left exactly as it was.
    virtual MODULE_STATUS parse(const std::wstring& text, ModuleDefinition& definition) = 0;
    // Appends the text of `definition` to `text`; MODULE_STATUS_SUCCESS (only
    // running out of memory gives another status).
    virtual MODULE_STATUS stringify(const ModuleDefinition& definition, std::wstring& text) = 0;
};

} // namespace Brevant
