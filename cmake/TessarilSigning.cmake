# Code signing as the last build step of every file the build produces
# (docs/signature-format.md).
#
# Bootstrapping: the signing tool links the platform runtime, so neither can
# sign the other while it is being linked. The tool is built first (with the
# runtime), then its own post-build step makes the build's test PKI (once per
# build tree) and signs the tool itself; a separate step then signs the
# runtime library, and the built-in signer set header is written from the
# PKI. Every other target waits for all of that (tessaril_signing_ready) and
# signs itself in a post-build step that is deferred to the end of its
# directory, so it runs after every other post-build step (gtest discovery
# included). Signing replaces a file by rename, so a program that has the old
# file loaded is not disturbed. The tool does not relink when only the runtime
# changes (LINK_DEPENDS_NO_SHARED), or re-signing the runtime would relink it
# on every build.

set(TESSARIL_SIGNING_PKI_DIR "${CMAKE_BINARY_DIR}/pki" CACHE PATH
    "Folder of the build's test PKI (made once by tessaril-sign pki)")
set(TESSARIL_SIGNING_CERT "" CACHE FILEPATH
    "Certificate (PEM) that signs every built file; empty: the test PKI's allowed signer")
set(TESSARIL_SIGNING_KEY "" CACHE FILEPATH "Private key (PEM) of TESSARIL_SIGNING_CERT")
set(TESSARIL_SIGNING_CHAIN "" CACHE FILEPATH
    "Intermediate certificates (PEM) embedded in every signature; empty: the test PKI's")
set(TESSARIL_TSA_CERT "" CACHE FILEPATH
    "Time-stamping certificate (PEM) that counter-signs every signature; empty: the test PKI's")
set(TESSARIL_TSA_KEY "" CACHE FILEPATH "Private key (PEM) of TESSARIL_TSA_CERT")
set(TESSARIL_SIGNER_NAMES "" CACHE STRING
    "Allowed signer display names of the built-in signer set (a ;-list); empty: the test PKI's two names")
set(TESSARIL_SIGNER_ROOT_THUMBPRINTS "" CACHE STRING
    "Allowed root SHA-1 thumbprints of the built-in signer set (40 hex digits each, a ;-list); empty: the test root")
set(TESSARIL_LIST_SIGNER_THUMBPRINT "" CACHE STRING
    "SHA-1 thumbprint of the trusted-list signing certificate; empty: the test PKI's")
set(TESSARIL_SIGNER_SET_VERSION "5" CACHE STRING "Version of the built-in signer set")
set(TESSARIL_SIGNER_ROOTS_PEM "" CACHE FILEPATH
    "Code-signing root certificates (PEM) built in as trust anchors; empty: the test root")
set(TESSARIL_TIMESTAMP_ROOTS_PEM "" CACHE FILEPATH
    "Time-stamping root certificates (PEM) built in as trust anchors; empty: the test time-stamping root")

# A product configuration replaces the test PKI's values as a whole: a
# partial one would quietly build in test roots or sign with a test key.
function(_tessaril_all_or_nothing what)
    set(given "")
    set(missing "")
    foreach(name IN LISTS ARGN)
        if("${${name}}" STREQUAL "")
            list(APPEND missing ${name})
        else()
            list(APPEND given ${name})
        endif()
    endforeach()
    if(given AND missing)
        list(JOIN given ", " given)
        list(JOIN missing ", " missing)
        message(FATAL_ERROR "${what}: ${given} set but ${missing} empty; set all of them or none (none: the test PKI)")
    endif()
endfunction()
_tessaril_all_or_nothing("The built-in signer set" TESSARIL_SIGNER_NAMES TESSARIL_SIGNER_ROOT_THUMBPRINTS
    TESSARIL_LIST_SIGNER_THUMBPRINT TESSARIL_SIGNER_ROOTS_PEM TESSARIL_TIMESTAMP_ROOTS_PEM)
_tessaril_all_or_nothing("The signing certificate" TESSARIL_SIGNING_CERT TESSARIL_SIGNING_KEY
    TESSARIL_SIGNING_CHAIN TESSARIL_TSA_CERT TESSARIL_TSA_KEY)

# Debug information beside the file, not in it: in a tree without a
# sanitizer each signed file's debug sections go to "<file>.debug" beside it
# before it is signed (objcopy --only-keep-debug; the file keeps its symbol
# table and gets a debug link, so gdb and perf find the lines through it).
# The signature covers the file without them, and each check hashes, and each
# sealed copy holds, only what is loaded. The sanitizer trees keep them in the
# file, where a report's stacks read its lines.
if(TESSARIL_SANITIZER STREQUAL "")
    set(_split_default ON)
else()
    set(_split_default OFF)
endif()
option(TESSARIL_SPLIT_DEBUG "Move each signed file's debug sections to <file>.debug before it is signed"
    ${_split_default})
if(TESSARIL_SPLIT_DEBUG AND NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "TESSARIL_SPLIT_DEBUG needs objcopy (CMAKE_OBJCOPY)")
endif()

# The commands that split `file` (a path or a generator expression) into the
# file without debug sections and "<file>.debug"; none when the tree keeps
# them. The stripped file replaces the file by rename, as signing does.
function(_tessaril_split_debug_commands out file)
    set(commands "")
    if(TESSARIL_SPLIT_DEBUG)
        set(commands
            COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${file} ${file}.debug
            COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=${file}.debug ${file} ${file}.stripped
            COMMAND ${CMAKE_COMMAND} -E rename ${file}.stripped ${file})
    endif()
    set(${out} ${commands} PARENT_SCOPE)
endfunction()

# Splits the debug sections off `target`'s file in a post-build step, for a
# target that is signed by a step of its own (the runtime library).
function(tessaril_split_debug target)
    _tessaril_split_debug_commands(commands $<TARGET_FILE:${target}>)
    if(commands)
        add_custom_command(TARGET ${target} POST_BUILD ${commands}
            COMMENT "Debug sections of ${target} to its .debug file"
            VERBATIM)
    endif()
endfunction()

set(_TESSARIL_SIGNING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(_TESSARIL_SIGN_TOOL tessaril_sign)
set(_TESSARIL_PKI ${TESSARIL_SIGNING_PKI_DIR})
set(_TESSARIL_PKI_FILES
    ${_TESSARIL_PKI}/pki.complete ${_TESSARIL_PKI}/names.txt ${_TESSARIL_PKI}/refused-serial.txt
    ${_TESSARIL_PKI}/roots.pem ${_TESSARIL_PKI}/tsa-roots.pem ${_TESSARIL_PKI}/chain.pem
    ${_TESSARIL_PKI}/root.der ${_TESSARIL_PKI}/tsa-root.der ${_TESSARIL_PKI}/list-signer.der)
foreach(name root intermediate signer parent-signer other-signer organization-signer refused-signer
        expired-signer list-signer tsa-root tsa)
    list(APPEND _TESSARIL_PKI_FILES ${_TESSARIL_PKI}/${name}.pem ${_TESSARIL_PKI}/${name}.key)
endforeach()

function(_tessaril_signing_value out value default)
    if(value STREQUAL "")
        set(value "${default}")
    endif()
    set(${out} "${value}" PARENT_SCOPE)
endfunction()
_tessaril_signing_value(_cert "${TESSARIL_SIGNING_CERT}" ${_TESSARIL_PKI}/signer.pem)
_tessaril_signing_value(_key "${TESSARIL_SIGNING_KEY}" ${_TESSARIL_PKI}/signer.key)
_tessaril_signing_value(_chain "${TESSARIL_SIGNING_CHAIN}" ${_TESSARIL_PKI}/chain.pem)
_tessaril_signing_value(_tsa_cert "${TESSARIL_TSA_CERT}" ${_TESSARIL_PKI}/tsa.pem)
_tessaril_signing_value(_tsa_key "${TESSARIL_TSA_KEY}" ${_TESSARIL_PKI}/tsa.key)
set(_TESSARIL_SIGN_ARGS --cert ${_cert} --key ${_key} --chain ${_chain} --tsa-cert ${_tsa_cert} --tsa-key ${_tsa_key})
set(_TESSARIL_SIGN_INPUTS ${_cert} ${_key} ${_chain} ${_tsa_cert} ${_tsa_key})
# Test-only files (test programs, test plug-ins, stand-ins for the maker's
# components) are signed by the test PKI's leaf in every build, also when a
# product signer is configured: a product key must never vouch for a file
# that exists only to be loaded by tests (a stand-in validation DLL signed
# by it would be trusted by every installed product). A product build's
# built-in signer set then refuses them, as it should.
set(_TESSARIL_TEST_SIGN_ARGS --cert ${_TESSARIL_PKI}/signer.pem --key ${_TESSARIL_PKI}/signer.key
    --chain ${_TESSARIL_PKI}/chain.pem --tsa-cert ${_TESSARIL_PKI}/tsa.pem --tsa-key ${_TESSARIL_PKI}/tsa.key)

# Whether `target` exists for tests only: it is built from a "tests" folder
# (every test program, test plug-in and stand-in lives in one), or it carries
# the target property TESSARIL_TEST_ONLY.
function(_tessaril_test_only out target)
    get_target_property(flag ${target} TESSARIL_TEST_ONLY)
    get_target_property(dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH relative "${CMAKE_SOURCE_DIR}" "${dir}")
    if(flag OR "/${relative}/" MATCHES "/tests/")
        set(${out} TRUE PARENT_SCOPE)
    else()
        set(${out} FALSE PARENT_SCOPE)
    endif()
endfunction()

# The cache values the header generator reads (rewritten only when they change).
set(_TESSARIL_SIGNER_SET_CONFIG ${CMAKE_BINARY_DIR}/signing/signer-set-config.cmake)
file(CONFIGURE OUTPUT ${_TESSARIL_SIGNER_SET_CONFIG} CONTENT
"set(SIGNER_NAMES [==[@TESSARIL_SIGNER_NAMES@]==])
set(ROOT_THUMBPRINTS [==[@TESSARIL_SIGNER_ROOT_THUMBPRINTS@]==])
set(LIST_THUMBPRINT [==[@TESSARIL_LIST_SIGNER_THUMBPRINT@]==])
set(SIGNER_SET_VERSION [==[@TESSARIL_SIGNER_SET_VERSION@]==])
set(ROOTS_PEM_FILE [==[@TESSARIL_SIGNER_ROOTS_PEM@]==])
set(TSA_ROOTS_PEM_FILE [==[@TESSARIL_TIMESTAMP_ROOTS_PEM@]==])
" @ONLY)

# The built-in signer set: link tessaril_builtin_signers and include
# "signing/BuiltinSignerSet.h".
set(_TESSARIL_SIGNER_SET_HEADER ${CMAKE_BINARY_DIR}/generated/signing/BuiltinSignerSet.h)
add_library(tessaril_builtin_signers INTERFACE)
target_include_directories(tessaril_builtin_signers INTERFACE ${CMAKE_BINARY_DIR}/generated)
add_dependencies(tessaril_builtin_signers tessaril_signing_ready)

# Appends the signature to the target's file (deferred: the last post-build
# step): the build's signer, or the test PKI's leaf for a test-only target.
function(_tessaril_sign_now target)
    _tessaril_test_only(test_only ${target})
    if(test_only)
        set(args ${_TESSARIL_TEST_SIGN_ARGS})
        set(comment "Signing ${target} (test PKI)")
    else()
        set(args ${_TESSARIL_SIGN_ARGS})
        set(comment "Signing ${target}")
    endif()
    _tessaril_split_debug_commands(split $<TARGET_FILE:${target}>)
    add_custom_command(TARGET ${target} POST_BUILD
        ${split}
        COMMAND $<TARGET_FILE:${_TESSARIL_SIGN_TOOL}> sign $<TARGET_FILE:${target}> ${args}
        COMMENT "${comment}"
        VERBATIM)
endfunction()

# The tool: the PKI, its own signature, the runtime's, the signer set header.
function(_tessaril_signing_tool target)
    set(tool $<TARGET_FILE:${target}>)
    set_target_properties(${target} PROPERTIES LINK_DEPENDS_NO_SHARED ON)
    _tessaril_split_debug_commands(split ${tool})
    add_custom_command(TARGET ${target} POST_BUILD
        ${split}
        COMMAND ${tool} pki ${_TESSARIL_PKI}
        COMMAND ${tool} sign ${tool} ${_TESSARIL_SIGN_ARGS}
        BYPRODUCTS ${_TESSARIL_PKI_FILES}
        COMMENT "Test PKI; signing ${target}"
        VERBATIM)

    set(stamp ${CMAKE_BINARY_DIR}/signing/runtime.signed)
    add_custom_command(OUTPUT ${stamp}
        COMMAND ${tool} sign $<TARGET_FILE:tessaril_platform> ${_TESSARIL_SIGN_ARGS}
        COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
        DEPENDS $<TARGET_FILE:tessaril_platform> ${_TESSARIL_SIGN_INPUTS}
        COMMENT "Signing tessaril_platform"
        VERBATIM)

    add_custom_command(OUTPUT ${_TESSARIL_SIGNER_SET_HEADER}
        COMMAND ${CMAKE_COMMAND} -DPKI_DIR=${_TESSARIL_PKI} -DCONFIG=${_TESSARIL_SIGNER_SET_CONFIG}
                -DTEMPLATE=${_TESSARIL_SIGNING_DIR}/BuiltinSignerSet.h.in -DOUTPUT=${_TESSARIL_SIGNER_SET_HEADER}
                -P ${_TESSARIL_SIGNING_DIR}/GenerateSignerSet.cmake
        DEPENDS ${_TESSARIL_SIGNING_DIR}/BuiltinSignerSet.h.in ${_TESSARIL_SIGNING_DIR}/GenerateSignerSet.cmake
                ${_TESSARIL_SIGNER_SET_CONFIG} ${_TESSARIL_PKI_FILES}
        COMMENT "Built-in signer set"
        VERBATIM)
    add_custom_target(tessaril_signing_ready ALL DEPENDS ${stamp} ${_TESSARIL_SIGNER_SET_HEADER})
    # Ordered after the tool, not re-run when only the tool changes: re-signing
    # the runtime then would leave every file linked against it out of date.
    add_dependencies(tessaril_signing_ready ${target} tessaril_platform)
endfunction()

# Signs `target` (a program or library of a tessaril_add_* helper) as its last
# post-build step: with the build's signer, or with the test PKI's leaf when
# it is test-only (see _tessaril_test_only).
function(tessaril_sign_target target)
    if(target STREQUAL "${_TESSARIL_SIGN_TOOL}")
        cmake_language(EVAL CODE "cmake_language(DEFER CALL _tessaril_signing_tool [[${target}]])")
        return()
    endif()
    add_dependencies(${target} tessaril_signing_ready)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _tessaril_sign_now [[${target}]])")
endfunction()

# The header generator refuses a partial signer set even when its input did
# not come through this configure step.
set(_TESSARIL_PARTIAL_SIGNER_CONFIG ${CMAKE_BINARY_DIR}/signing/partial-signer-set-config.cmake)
file(WRITE ${_TESSARIL_PARTIAL_SIGNER_CONFIG}
"set(SIGNER_NAMES [==[Ostrel Product Signing]==])
set(ROOT_THUMBPRINTS [==[]==])
set(LIST_THUMBPRINT [==[]==])
set(SIGNER_SET_VERSION [==[5]==])
set(ROOTS_PEM_FILE [==[]==])
set(TSA_ROOTS_PEM_FILE [==[]==])
")
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL add_test NAME SignerSetGeneratorRefusesAPartialSet
    COMMAND ${CMAKE_COMMAND} -DPKI_DIR=${_TESSARIL_PKI} -DCONFIG=${_TESSARIL_PARTIAL_SIGNER_CONFIG}
            -DTEMPLATE=${_TESSARIL_SIGNING_DIR}/BuiltinSignerSet.h.in
            -DOUTPUT=${CMAKE_BINARY_DIR}/signing/partial-signer-set.h
            -P ${_TESSARIL_SIGNING_DIR}/GenerateSignerSet.cmake)
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL set_tests_properties SignerSetGeneratorRefusesAPartialSet
    PROPERTIES PASS_REGULAR_EXPRESSION "A partial built-in signer set:")

# A tree that splits debug sections off: every signed file carries its debug
# link and has them beside it, and (when the test PKI signs everything) still
# verifies. Run after the whole tree is built, as every test is.
if(TESSARIL_SPLIT_DEBUG)
    set(_split_check -DBIN_DIR=${CMAKE_BINARY_DIR}/bin -DREADELF=${CMAKE_READELF})
    if(TESSARIL_SIGNING_CERT STREQUAL "")
        list(APPEND _split_check -DSIGN_TOOL=$<TARGET_FILE:${_TESSARIL_SIGN_TOOL}>
            -DROOTS=${_TESSARIL_PKI}/roots.pem -DTSA_ROOTS=${_TESSARIL_PKI}/tsa-roots.pem)
    endif()
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL add_test NAME SignedFilesHaveTheirDebugSectionsBeside
        COMMAND ${CMAKE_COMMAND} ${_split_check} -P ${_TESSARIL_SIGNING_DIR}/CheckSplitDebug.cmake)
endif()
