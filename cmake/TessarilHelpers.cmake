# Helpers that give every deliverable, plug-in and test program the same shape:
# ".dll" file names for libraries, hidden symbols with only the C entry points
# exported, the platform runtime found through RUNPATH $ORIGIN, and the
# version note that identifies the file without loading it.
include(TessarilSigning)

set(TESSARIL_COMPANY_NAME "Ostrel" CACHE STRING "Company name carried in every file's version note")
set(TESSARIL_PRODUCT_NAME "Tessaril" CACHE STRING "Product name carried in every file's version note")
set(TESSARIL_FILE_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0"
    CACHE STRING "FileVersion and ProductVersion carried in every file's version note")

set(_TESSARIL_HELPERS_DIR ${CMAKE_CURRENT_LIST_DIR})

# tessaril_version_note(<target> <file name> [<description>])
# Adds the allocatable ELF note read by Halvard::FileVersionInfo (docs/version-note.md).
function(tessaril_version_note target file_name)
    set(description "${ARGN}")
    if(description STREQUAL "")
        set(description "${file_name}")
    endif()
    set(NOTE_FILE_VERSION "${TESSARIL_FILE_VERSION}")
    set(NOTE_COMPANY "${TESSARIL_COMPANY_NAME}")
    set(NOTE_PRODUCT "${TESSARIL_PRODUCT_NAME}")
    set(NOTE_FILE_NAME "${file_name}")
    set(NOTE_DESCRIPTION "${description}")
    get_filename_component(NOTE_INTERNAL_NAME "${file_name}" NAME_WE)
    set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_version_note.c")
    configure_file(${_TESSARIL_HELPERS_DIR}/VersionNote.c.in ${out} @ONLY)
    target_sources(${target} PRIVATE ${out})
endfunction()

# tessaril_resource(<target> <type> <id> <file>)
# Carries the bytes of <file> in <target> as its resource <type> <id> (an
# allocatable ELF note, docs/resource-note.md): FindResourceW reads it from
# the loaded module, PlatformGetFileResource from the file. <type> is a text of
# letters, digits and "_" ("REGISTRY"); <id> a number up to 65535.
# The note is rebuilt when <file> changes.
function(tessaril_resource target type id file)
    if(NOT type MATCHES "^[A-Za-z0-9_]+$" OR NOT id MATCHES "^[0-9]+$" OR id GREATER 65535)
        message(FATAL_ERROR "tessaril_resource: bad type '${type}' or id '${id}'")
    endif()
    get_filename_component(RES_FILE "${file}" ABSOLUTE)
    if(RES_FILE MATCHES "[\"\\\\]")
        message(FATAL_ERROR "tessaril_resource: the path '${RES_FILE}' cannot be quoted for the assembler")
    endif()
    string(TOUPPER "${type}" RES_TYPE)
    string(LENGTH "${RES_TYPE}" length)
    math(EXPR RES_TYPE_SIZE "${length} + 1")
    set(RES_ID ${id})
    set(RES_TARGET ${target})
    set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_resource_${RES_TYPE}_${id}.c")
    configure_file(${_TESSARIL_HELPERS_DIR}/ResourceNote.c.in ${out} @ONLY)
    set_source_files_properties(${out} PROPERTIES OBJECT_DEPENDS "${RES_FILE}")
    target_sources(${target} PRIVATE ${out})
endfunction()

# tessaril_type_library(<target> <description.json> [HEADER <name.h>])
# Embeds the type library that <description.json> describes in <target>, as
# the note LoadTypeLib reads (docs/type-library.md), and gives <target>'s
# sources the header <name.h> (default: the description's name with ".h")
# with the library's GUIDs: LIBID_<library>, IID_<interface>, CLSID_<coclass>.
function(tessaril_type_library target description)
    cmake_parse_arguments(A "" "HEADER" "" ${ARGN})
    get_filename_component(source "${description}" ABSOLUTE)
    get_filename_component(base "${source}" NAME_WE)
    if(NOT A_HEADER)
        set(A_HEADER "${base}.h")
    endif()
    set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_typelib")
    set(note "${dir}/${base}_typelib_note.c")
    add_custom_command(OUTPUT "${note}" "${dir}/${A_HEADER}"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
        COMMAND tessaril_typelib_compiler "${source}" "${note}" "${dir}/${A_HEADER}"
        DEPENDS tessaril_typelib_compiler "${source}"
        COMMENT "Type library of ${target} from ${description}"
        VERBATIM)
    target_sources(${target} PRIVATE "${note}" "${dir}/${A_HEADER}")
    target_include_directories(${target} PRIVATE "${dir}")
endfunction()

function(_tessaril_common target)
    target_link_libraries(${target} PRIVATE tessaril_platform)
    # RUNPATH is $ORIGIN alone: a tree's bin/ holds everything its files load.
    set_target_properties(${target} PROPERTIES
        INSTALL_RPATH "\$ORIGIN"
        BUILD_WITH_INSTALL_RPATH ON)
    target_link_options(${target} PRIVATE -Wl,--enable-new-dtags)
endfunction()

function(_tessaril_exports target)
    set(exports ${ARGN})
    set(map "${CMAKE_CURRENT_BINARY_DIR}/${target}.exports.map")
    set(body "{\n")
    if(exports)
        string(APPEND body "  global:\n")
        foreach(sym IN LISTS exports)
            string(APPEND body "    ${sym};\n")
        endforeach()
    endif()
    string(APPEND body "  local: *;\n};\n")
    file(GENERATE OUTPUT ${map} CONTENT "${body}")
    target_link_options(${target} PRIVATE "-Wl,--version-script=${map}" -Wl,--exclude-libs,ALL)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()

# tessaril_add_deliverable(<target> EXECUTABLE|SHARED OUTPUT_NAME <name>
#     SOURCES ... [LIBS ...] [EXPORTS ...] [NODELETE] [DESCRIPTION <text>])
# A program keeps its name; a library gets the ".dll" suffix with no prefix.
function(tessaril_add_deliverable target)
    cmake_parse_arguments(A "EXECUTABLE;SHARED;NODELETE" "OUTPUT_NAME;DESCRIPTION" "SOURCES;LIBS;EXPORTS" ${ARGN})
    if(NOT A_OUTPUT_NAME)
        set(A_OUTPUT_NAME ${target})
    endif()
    if(A_EXECUTABLE)
        add_executable(${target} ${A_SOURCES})
        set_target_properties(${target} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME} ENABLE_EXPORTS OFF)
        tessaril_version_note(${target} "${A_OUTPUT_NAME}" "${A_DESCRIPTION}")
    else()
        add_library(${target} SHARED ${A_SOURCES})
        set_target_properties(${target} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME} PREFIX "" SUFFIX ".dll")
        _tessaril_exports(${target} ${A_EXPORTS})
        tessaril_version_note(${target} "${A_OUTPUT_NAME}.dll" "${A_DESCRIPTION}")
        if(A_NODELETE)
            target_link_options(${target} PRIVATE -Wl,-z,nodelete)
        endif()
    endif()
    target_link_libraries(${target} PRIVATE ${A_LIBS})
    _tessaril_common(${target})
    # Last: signing is the final post-build step (cmake/TessarilSigning.cmake).
    tessaril_sign_target(${target})
endfunction()

# tessaril_add_plugin(<target> OUTPUT_NAME <name> SOURCES ... [LIBS ...] EXPORTS ...)
# A library loaded with dlopen: besides the deliverable rules it is built with
# -fno-gnu-unique so that unloading really unloads and a reload starts afresh.
function(tessaril_add_plugin target)
    cmake_parse_arguments(A "" "OUTPUT_NAME;DESCRIPTION" "SOURCES;LIBS;EXPORTS" ${ARGN})
    if(NOT A_OUTPUT_NAME)
        set(A_OUTPUT_NAME ${target})
    endif()
    add_library(${target} MODULE ${A_SOURCES})
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME} PREFIX "" SUFFIX ".dll")
    target_compile_options(${target} PRIVATE -fno-gnu-unique)
    _tessaril_exports(${target} ${A_EXPORTS})
    tessaril_version_note(${target} "${A_OUTPUT_NAME}.dll" "${A_DESCRIPTION}")
    target_link_libraries(${target} PRIVATE ${A_LIBS})
    _tessaril_common(${target})
    # Last: signing is the final post-build step (cmake/TessarilSigning.cmake).
    tessaril_sign_target(${target})
endfunction()

# tessaril_add_module(<target> OUTPUT_NAME <name> SOURCES ... [LIBS ...] [DESCRIPTION <text>])
# A module library on the module base: a plug-in whose only exports are the
# module table's four, compiled into it from modulebase/ModuleExports.cpp. Its
# sources define Brevant::createModule and Brevant::destroyModule.
function(tessaril_add_module target)
    cmake_parse_arguments(A "" "OUTPUT_NAME;DESCRIPTION" "SOURCES;LIBS" ${ARGN})
    tessaril_add_plugin(${target} OUTPUT_NAME ${A_OUTPUT_NAME} DESCRIPTION "${A_DESCRIPTION}"
        SOURCES ${A_SOURCES} ${CMAKE_SOURCE_DIR}/modulebase/ModuleExports.cpp
        LIBS ${A_LIBS} tessaril_modulebase
        EXPORTS CreateObject ReleaseObject GetVersionNum GetVersionStr)
endfunction()

# The test suppressions of ThreadSanitizer are looked up by name at run time;
# without -rdynamic they must be exported one by one.
function(_tessaril_tsan_suppressions target)
    target_link_libraries(${target} PRIVATE tessaril_tsan_suppressions)
    target_link_options(${target} PRIVATE "LINKER:--export-dynamic-symbol=__tsan_default_suppressions")
endfunction()

# tessaril_add_test_peer(<target> OUTPUT_NAME <name> SOURCES ... [LIBS ...] [DESCRIPTION <text>])
# A program that tests start and script (a peer): a deliverable-shaped
# executable with the tests' ThreadSanitizer suppressions.
function(tessaril_add_test_peer target)
    tessaril_add_deliverable(${target} EXECUTABLE ${ARGN})
    _tessaril_tsan_suppressions(${target})
endfunction()

# The test programs' own code is compiled lighter than the product's in the
# sanitizer trees, for CI's time on two cores; the product's units keep
# every check.
# - Both: no debug lines, an eighth of a test unit's compile. A report
#   still names the tests' functions, and GoogleTest's failures carry their
#   own file and line.
# - ASan: no use-after-scope poisoning and no UBSan. GoogleTest's
#   assertions make a temporary of each operand, and poisoning the scope of
#   each took a sixth of a test unit's compile; UBSan's checks of the tests'
#   own arithmetic and casts took a fifth of what was left. ASan still sees
#   every access the tests make.
# - TSan: -O0. ThreadSanitizer checks the accesses of the product's threads,
#   compiled at -Og with lines as before; the tests' own code starts and
#   checks them, and compiles a third faster unoptimised.
# The precompiled header the programs reuse is made with the same options.
function(_tessaril_test_code_options target)
    if(TESSARIL_SANITIZER STREQUAL "asan")
        target_compile_options(${target} PRIVATE -g0 -fno-sanitize-address-use-after-scope -fno-sanitize=undefined)
    elseif(TESSARIL_SANITIZER STREQUAL "tsan")
        target_compile_options(${target} PRIVATE -O0 -g0)
    endif()
endfunction()

# The precompiled header every test program reuses (GoogleTest's, which
# brings most of the standard library): made by a program of its own,
# compiled with the test programs' flags (an executable's -fPIE) and
# definitions. It has a C source too (its version note), as every test
# program does, so that there is a header to reuse for each language.
function(_tessaril_test_pch)
    if(TARGET tessaril_test_pch)
        return()
    endif()
    add_executable(tessaril_test_pch ${_TESSARIL_HELPERS_DIR}/TestPch.cpp)
    tessaril_version_note(tessaril_test_pch tessaril_test_pch)
    target_compile_definitions(tessaril_test_pch PRIVATE TESSARIL_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
    target_link_libraries(tessaril_test_pch PRIVATE GTest::gtest Threads::Threads)
    target_precompile_headers(tessaril_test_pch PRIVATE ${_TESSARIL_HELPERS_DIR}/TestPch.h)
    _tessaril_test_code_options(tessaril_test_pch)
endfunction()

# The targets made in `dir` and the folders below it.
function(_tessaril_directory_targets out dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(sub IN LISTS subdirs)
        _tessaril_directory_targets(more ${sub})
        list(APPEND targets ${more})
    endforeach()
    set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Every product target compiles the standard headers its sources share from
# one precompiled header (ProductPch.h), made once per tree for programs
# (-fPIE) and once for libraries (-fPIC). CMake compiles every user of a
# precompiled header with -Winvalid-pch, so a header the compiler cannot use
# (macros or options that do not match) fails the build instead of going
# unused.
# Called once, after every target is made; targets with a header of their own
# (the test programs) keep it.
function(tessaril_product_pch)
    if(NOT TESSARIL_TEST_PCH)
        return()
    endif()
    set(header ${_TESSARIL_HELPERS_DIR}/ProductPch.h)
    add_executable(tessaril_product_pch_program ${_TESSARIL_HELPERS_DIR}/ProductPchMain.cpp
        ${_TESSARIL_HELPERS_DIR}/ProductPch.c)
    add_library(tessaril_product_pch_library STATIC ${_TESSARIL_HELPERS_DIR}/ProductPch.cpp
        ${_TESSARIL_HELPERS_DIR}/ProductPch.c)
    foreach(holder tessaril_product_pch_program tessaril_product_pch_library)
        target_precompile_headers(${holder} PRIVATE ${header})
        # The header must be made with the macros of every target that uses
        # it; -pthread (_REENTRANT) changes nothing else in glibc.
        target_compile_options(${holder} PRIVATE -pthread)
    endforeach()
    _tessaril_directory_targets(targets ${CMAKE_SOURCE_DIR})
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$"
           OR target MATCHES "^tessaril_product_pch_")
            continue()
        endif()
        get_target_property(own ${target} PRECOMPILE_HEADERS)
        get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
        get_target_property(sources ${target} SOURCES)
        list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
        # A target built without the tree's sanitizer (-fno-sanitize=all)
        # cannot use its header.
        get_target_property(options ${target} COMPILE_OPTIONS)
        if(own OR reused OR NOT sources OR options MATCHES "-fno-sanitize=all")
            continue()
        endif()
        if(type STREQUAL "EXECUTABLE")
            target_precompile_headers(${target} REUSE_FROM tessaril_product_pch_program)
        else()
            target_precompile_headers(${target} REUSE_FROM tessaril_product_pch_library)
        endif()
        target_compile_options(${target} PRIVATE -pthread)
    endforeach()
endfunction()

# The product's targets are unity builds in every tree
# (cmake/TessarilUnity.cmake); -DTESSARIL_UNITY_PRODUCT=OFF compiles each file
# alone, which shows a file that lacks an include of its own.
option(TESSARIL_UNITY_PRODUCT "Compile the product's sources in unity batches" ON)
include(${_TESSARIL_HELPERS_DIR}/TessarilUnity.cmake)

# Called once, after every target is made; the test programs have their own
# batches (below).
function(tessaril_product_unity)
    if(NOT TESSARIL_UNITY_PRODUCT)
        return()
    endif()
    _tessaril_directory_targets(targets ${CMAKE_SOURCE_DIR})
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
            continue()
        endif()
        get_target_property(unity ${target} UNITY_BUILD)
        if(unity)
            continue()
        endif()
        tessaril_unity_batches(${target})
    endforeach()
endfunction()

# The test programs are unity builds: each batch of a program's sources is
# compiled as one unit, so that the inline and template code their headers
# share is generated once per batch instead of once per file. A file that
# must be its own unit sets SKIP_UNITY_BUILD_INCLUSION, with the reason.
option(TESSARIL_UNITY_TESTS "Compile the test programs' sources in unity batches" ON)
set(TESSARIL_UNITY_BATCH_SIZE 12 CACHE STRING "Sources per unity batch of a test program")

# The TSan tree runs only the label "tsan", which has a program's process
# tests only with TSAN_PROCESS_TESTS: the other programs leave out there the
# files whose every test is a process test (a suite named *ProcessTest),
# which it would compile for nothing. A test of the label that needs such a
# file fails to link in that tree.
function(_tessaril_without_process_test_files out)
    set(kept "")
    foreach(source IN LISTS ${out})
        get_filename_component(path "${source}" ABSOLUTE)
        set(tests "")
        if(path MATCHES "\\.cpp$" AND EXISTS "${path}")
            file(STRINGS "${path}" tests REGEX "^TEST(_F|_P)?\\(")
        endif()
        set(others "${tests}")
        list(FILTER others EXCLUDE REGEX "^TEST(_F|_P)?\\( *[A-Za-z0-9_]*ProcessTest *,")
        if(NOT tests OR others)
            list(APPEND kept "${source}")
        endif()
    endforeach()
    set(${out} "${kept}" PARENT_SCOPE)
endfunction()

# tessaril_add_test_program(<target> SOURCES ... [UNTHREADED ...] [LIBS ...] [DEPENDS ...]
#     [TSAN [TSAN_PROCESS_TESTS]] [NO_UNITY] [RESOURCE_LOCK <name>] [TEST_PER_PROCESS <suite>...])
# One gtest program per subsystem. Its sources are compiled in unity batches
# (above) unless it passes NO_UNITY: then each file is a unit of its own.
# The ordinary tests of a suite are one ctest test named after the suite,
# run in one process of the program (run one test with
# `bin/<program> --gtest_filter=Suite.Test`): a sanitizer program's start and
# exit cost about half a second of a core, more than most tests take. They
# get the label "tsan" when the program passes TSAN (the TSan tree runs that
# label), else "unit". Each test of a suite named *DeathTest (label "death")
# or *ProcessTest ("multiprocess") is a ctest test and a process of its own,
# as is each test of a suite named in TEST_PER_PROCESS: for tests that need
# a process no other test has used, with the reason beside them. With
# TSAN_PROCESS_TESTS the program's process tests are in the label "tsan" too:
# for programs whose threads are checked only in their process tests (a
# desktop or a service of the test's own). UNTHREADED names those of its
# SOURCES whose tests start no thread (parsers, formats, single calls):
# ThreadSanitizer has nothing to check there, so the TSan tree leaves them out
# of the program; a file that gains a test with threads leaves the list. The ASan tree runs every label. RESOURCE_LOCK keeps the program's tests from running
# at the same time as any other test holding that lock: for what every test
# root shares.
function(tessaril_add_test_program target)
    cmake_parse_arguments(A "TSAN;TSAN_PROCESS_TESTS;NO_UNITY" "RESOURCE_LOCK" "SOURCES;UNTHREADED;LIBS;DEPENDS;TEST_PER_PROCESS" ${ARGN})
    if(TESSARIL_TEST_PCH)
        # Before the first program that reuses it: CMake writes the header
        # in the order the targets were made.
        _tessaril_test_pch()
    endif()
    set(sources ${A_SOURCES})
    foreach(source IN LISTS A_UNTHREADED)
        if(NOT source IN_LIST sources)
            message(FATAL_ERROR "${target}: UNTHREADED names ${source}, which is not one of its SOURCES")
        endif()
    endforeach()
    if(TESSARIL_SANITIZER STREQUAL "tsan")
        list(REMOVE_ITEM sources ${A_UNTHREADED})
        if(A_TSAN AND NOT A_TSAN_PROCESS_TESTS)
            _tessaril_without_process_test_files(sources)
        endif()
    endif()
    add_executable(${target} ${sources})
    # Wherever it is made: the product (tessaril_product) leaves it out.
    set_target_properties(${target} PROPERTIES TESSARIL_TEST_PROGRAM ON)
    target_link_libraries(${target} PRIVATE ${A_LIBS} tessaril_testmain GTest::gmock GTest::gtest Threads::Threads)
    target_compile_definitions(${target} PRIVATE TESSARIL_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
    _tessaril_test_code_options(${target})
    if(TESSARIL_TEST_PCH)
        target_precompile_headers(${target} REUSE_FROM tessaril_test_pch)
    endif()
    if(TESSARIL_UNITY_TESTS AND NOT A_NO_UNITY)
        set_target_properties(${target} PROPERTIES
            UNITY_BUILD ON
            UNITY_BUILD_MODE BATCH
            UNITY_BUILD_BATCH_SIZE ${TESSARIL_UNITY_BATCH_SIZE})
        # A fixture in a file's anonymous namespace is the file's own, as
        # without the batch; GCC warns only because the file is now included.
        target_compile_options(${target} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
    endif()
    _tessaril_tsan_suppressions(${target})
    tessaril_version_note(${target} "${target}")
    _tessaril_common(${target})
    if(A_DEPENDS)
        add_dependencies(${target} ${A_DEPENDS})
    endif()
    if(A_TSAN)
        set_property(GLOBAL APPEND PROPERTY TESSARIL_TSAN_PROGRAMS ${target})
    endif()
    # The label of the program's ordinary tests.
    set(label "unit")
    if(A_TSAN)
        set(label "tsan")
    endif()
    # The program lists its tests once it is built; ctest reads the list
    # (cmake/TessarilTestSuites.cmake).
    set(suites "${CMAKE_CURRENT_BINARY_DIR}/${target}_tests.cmake")
    # The TSan tree's tests hear of the system libraries' suppressions
    # (testing/tsan-system-libraries.supp) through TSAN_OPTIONS.
    set(suppressions "")
    if(TESSARIL_SANITIZER STREQUAL "tsan")
        set(suppressions "${CMAKE_SOURCE_DIR}/testing/tsan-system-libraries.supp")
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -D PROGRAM=$<TARGET_FILE:${target}> -D OUTPUT=${suites}
            -D WORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR} -D LABEL=${label} -D LOCK=${A_RESOURCE_LOCK}
            -D PROCESS_TSAN=${A_TSAN_PROCESS_TESTS}
            "-D PER_PROCESS=${A_TEST_PER_PROCESS}" -D TSAN_SUPPRESSIONS=${suppressions}
            -P ${_TESSARIL_HELPERS_DIR}/TessarilTestSuites.cmake
        BYPRODUCTS ${suites}
        VERBATIM)
    set(include "${CMAKE_CURRENT_BINARY_DIR}/${target}_tests_include.cmake")
    file(WRITE "${include}" "include([==[${suites}]==] OPTIONAL)\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include}")
    # Last: signing is the final post-build step (cmake/TessarilSigning.cmake).
    tessaril_sign_target(${target})
endfunction()
