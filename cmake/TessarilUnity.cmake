# Unity batches of the product's sources, for every tree that compiles them
# (the three build trees and the fuzz tree): a batch of a target's sources
# compiled as one unit generates the inline and template code the sources
# share once, a third of the time the files take one by one (CI builds every
# tree on two cores). Each file names its log source alike in its anonymous
# namespace (kLogSource and its kin), and a few small helpers and constants
# are file-local in more than one file: in a batch each file's copy of those
# names gets a name of its own, so the files need no change. Another clash is
# mended where it is (a distinct name) or the file sets
# SKIP_UNITY_BUILD_INCLUSION, with the reason.
include_guard(GLOBAL)

set(_TESSARIL_FILE_TAGS kLogSource kLog kFile kSourceFile kErrorLevel
    kUnixEpochFileTime kDispatchSlots kModuleServiceLibrary
    readU32 isPseudo isPredefined emptyGiven kModuleAnchor)

# tessaril_unity_batches(<target>): the target's sources in batches of eight.
function(tessaril_unity_batches target)
    string(CONCAT before "#ifndef TESSARIL_UNIT_NAME\n#define TESSARIL_UNIT_JOIN(a, b) a##_##b\n"
        "#define TESSARIL_UNIT_NAME(a, b) TESSARIL_UNIT_JOIN(a, b)\n#endif")
    set(after "")
    foreach(tag IN LISTS _TESSARIL_FILE_TAGS)
        string(APPEND before "\n#define ${tag} TESSARIL_UNIT_NAME(${tag}, TESSARIL_UNIT_ID)")
        string(APPEND after "#undef ${tag}\n")
    endforeach()
    set_target_properties(${target} PROPERTIES
        UNITY_BUILD ON
        UNITY_BUILD_MODE BATCH
        UNITY_BUILD_BATCH_SIZE 8
        UNITY_BUILD_UNIQUE_ID TESSARIL_UNIT_ID
        UNITY_BUILD_CODE_BEFORE_INCLUDE "${before}"
        UNITY_BUILD_CODE_AFTER_INCLUDE "${after}")
    # As for the test programs: a type in a file's anonymous namespace is the
    # file's own, as without the batch.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
endfunction()
