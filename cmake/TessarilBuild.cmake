# Compiler flags shared by every target, and the sanitizer of this tree.
#   TESSARIL_SANITIZER: "" (release), "asan" (ASan + UBSan) or "tsan".
set(TESSARIL_SANITIZER "" CACHE STRING "Sanitizer of this build tree: empty, asan or tsan")

if(NOT CMAKE_BUILD_TYPE)
    set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

add_compile_options(-Wall -Wextra -Werror -Wno-missing-field-initializers -fno-omit-frame-pointer)

# g++ 12 warns falsely of bounds in the standard library's string copies once
# it inlines a move out of a chain of concatenations (fixed in g++ 13): which
# places it sees depends on inlining, so on the optimisation level and even on
# the length of the build folder's path. These three stay warnings there, so no
# tree's build depends on where it is cloned; the code keeps none of them at
# the trees' own paths.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    add_compile_options(-Wno-error=array-bounds -Wno-error=stringop-overflow -Wno-error=stringop-overread)
endif()

if(TESSARIL_SANITIZER STREQUAL "asan")
    # Every check but null and alignment: those two put a table beside each
    # member access, four fifths of the tables every start of a program or
    # library relocates and ASan registers, which made each start cost a
    # third of a second of a core. A null dereference still ends the test
    # with ASan's report, and the fuzz tree runs both checks on the parsers
    # of outside bytes, where a misaligned read could come from.
    add_compile_options(-fsanitize=address,undefined -fno-sanitize=null,alignment -fno-sanitize-recover=all)
    # Debug lines only (-g1): what a report's stacks show. Variables'
    # locations took an eighth of each compile.
    foreach(lang C CXX)
        set(CMAKE_${lang}_FLAGS_DEBUG "-g1")
    endforeach()
    add_link_options(-fsanitize=address,undefined)
    # The tests start this tree's programs thousands of times: without PIE
    # the loader has no relocations of a program's own to apply (the
    # sanitizers' tables of every check and global), and each start costs
    # about a third less. The release tree's programs stay PIE.
    string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
elseif(TESSARIL_SANITIZER STREQUAL "tsan")
    add_compile_options(-fsanitize=thread)
    add_link_options(-fsanitize=thread)
    # -Og with debug lines only (-g1: what a report's stacks show; variables'
    # locations took a third of each compile): ThreadSanitizer sees the same
    # accesses, the code runs near -O1's speed, and the tree compiles a fifth
    # faster than at -O1 and much faster than at -O2. g++ 12 inlines enough
    # here for its allocation-pairing warning to fire, yet too little to see
    # that a replaced operator new is paired with its own free: it stays a
    # warning in this tree only.
    foreach(lang C CXX)
        set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-Og -g1 -DNDEBUG")
    endforeach()
    add_compile_options(-Wno-error=mismatched-new-delete)
elseif(TESSARIL_SANITIZER STREQUAL "")
    # The release tree keeps debug lines only (-g1), as the sanitizer trees
    # do: what a crash report's stacks and a profile show. Variables'
    # locations took a quarter of each optimised compile.
    foreach(lang C CXX)
        set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
    endforeach()
else()
    message(FATAL_ERROR "Unknown TESSARIL_SANITIZER '${TESSARIL_SANITIZER}'")
endif()

# Code of static libraries ends up inside shared deliverables and plug-ins.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

# lld links the large sanitizer programs several times faster than ld.bfd.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld TESSARIL_HAVE_LLD)
if(TESSARIL_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
endif()

# The test programs share one precompiled header (GoogleTest and the standard
# headers most tests include), made once per tree, and the product's targets
# theirs (tessaril_product_pch). Neither with a compiler launcher such as
# ccache, which caches poorly with precompiled headers.
if(CMAKE_CXX_COMPILER_LAUNCHER OR DEFINED ENV{CMAKE_CXX_COMPILER_LAUNCHER})
    set(TESSARIL_TEST_PCH OFF)
else()
    set(TESSARIL_TEST_PCH ON)
endif()
