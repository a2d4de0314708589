#pragma once
// Makes the SharedLibrary that finds, checks, loads and binds one module
// library. Failures are logged here and come back as an empty pointer.
#include <memory>

#include "foundation/SharedLibrary.h"

namespace Brevant {

class SharedLibraryFactory {
public:
    virtual ~SharedLibraryFactory() = default;
    virtual std::shared_ptr<SharedLibrary> create(const LibraryDescriptor& descriptor);
};

} // namespace Brevant
