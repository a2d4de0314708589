/*
 * Builds a SharedLibrary from a descriptor and turns any failure during construction into a logged
 * error and a null result. Callers therefore test the returned pointer instead of catching.
 */
#include "modulehost/SharedLibraryFactory.h"

#include <new>

#include "diagnostics/Logging.h"
#include "foundation/ModuleException.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kLogSource = L"ModuleLib";
constexpr const wchar_t* kFunction = L"Brevant::SharedLibraryFactory::create";

} // namespace

std::shared_ptr<SharedLibrary> SharedLibraryFactory::create(const LibraryDescriptor& descriptor) {
    try {
        return std::make_shared<SharedLibrary>(descriptor);
    } catch (const std::bad_alloc&) {
        ETWLogging::LogHere(
            ETWLogging::Error, kLogSource,
            L"Failed to create shared library instance. Caught bad_alloc - Failed to alllocate "
            L"resources.");
    } catch (const ModuleException& e) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to create shared library instance. Caught ModuleException - what: %hs.",
                            e.what());
    } catch (...) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to create shared library instance. Caught unexpected exception.");
    }
    // Reached only through one of the catch blocks, so every failure, whatever its type, yields
    // null.
    return nullptr;
}

} // namespace Brevant
