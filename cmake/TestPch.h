// The test programs' precompiled header (cmake/TessarilHelpers.cmake):
// GoogleTest for their C++ sources, nothing for their C ones.
#ifdef __cplusplus
#include <gtest/gtest.h>
#endif
