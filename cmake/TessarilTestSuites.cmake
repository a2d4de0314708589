# Run after a test program is built (cmake -P): writes OUTPUT, the ctest file
# with the program's tests. The ordinary tests of a suite are one ctest test
# named after the suite, which runs them in one process of the program; each
# death test and each process test is a ctest test of its own.
#   -D PROGRAM=<test program> -D OUTPUT=<file> -D WORKING_DIRECTORY=<dir>
#   -D LABEL=<label of the ordinary tests> [-D LOCK=<resource lock>]
#   [-D PER_PROCESS=<suite;...>] [-D PROCESS_TSAN=ON] [-D TSAN_SUPPRESSIONS=<file>]
# The suites in PER_PROCESS get a ctest test, and a process, per test. With
# PROCESS_TSAN the process tests are labelled "tsan" as well.
# TSAN_SUPPRESSIONS (the TSan tree) is appended to each test's TSAN_OPTIONS,
# so a TSAN_OPTIONS of the caller's keeps its own flags and gets the file.
# A ctest test is reported skipped only when the program exits with the skip
# code: every test it ran was skipped and none failed (testing/TestMain.cpp).
cmake_minimum_required(VERSION 3.25)

set(skip_code 77)

execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
    WORKING_DIRECTORY "${WORKING_DIRECTORY}"
    TIMEOUT 60
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE errors
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${result}):\n${listing}\n${errors}")
endif()

# A list of lines: the listing's own semicolons (in parameter comments) are
# not list separators.
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")

set(script "")
set(process_label multiprocess)
if(PROCESS_TSAN)
    list(APPEND process_label tsan)
endif()
# One ctest test: NAME runs the tests FILTER selects, COUNT of them.
macro(add_one name filter count label cost)
    math(EXPR timeout "${count} * 300")
    if(timeout GREATER 1800)
        set(timeout 1800)
    endif()
    string(CONCAT properties "LABELS [==[${label}]==] TIMEOUT ${timeout} COST ${cost} SKIP_RETURN_CODE ${skip_code}"
        " WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]")
    if(LOCK)
        string(APPEND properties " RESOURCE_LOCK ${LOCK}")
    endif()
    if(TSAN_SUPPRESSIONS)
        string(APPEND properties
            " ENVIRONMENT_MODIFICATION [==[TSAN_OPTIONS=string_append::suppressions=${TSAN_SUPPRESSIONS}]==]")
    endif()
    string(APPEND script
        "add_test([==[${name}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${filter}]==]"
        " --skip_exit_code=${skip_code})\n"
        "set_tests_properties([==[${name}]==] PROPERTIES ${properties})\n")
endmacro()

# The suites in listing order, each with its ordinary tests; the death and
# process tests in listing order.
set(suites "")
set(own "")
set(suite "")
foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.")
        set(suite "${CMAKE_MATCH_1}")
    elseif(suite AND line MATCHES "^  ([^ ]+)")
        set(test "${CMAKE_MATCH_1}")
        set(name "${suite}.${test}")
        # A suite named *ChildProcessTest holds the cases that a process test
        # runs in a child of its own; alone they would only skip.
        if(suite MATCHES "^DISABLED_|/DISABLED_|ChildProcessTest$" OR test MATCHES "^DISABLED_")
            continue()
        endif()
        if(name MATCHES "ProcessTest")
            # The process tests take a few seconds each: a parallel run
            # starts them first, then the death tests, then the rest (a
            # tree's later runs order the tests by their own timings).
            add_one("${name}" "${name}" 1 "${process_label}" 3)
        elseif(name MATCHES "DeathTest")
            add_one("${name}" "${name}" 1 death 2)
        else()
            string(MAKE_C_IDENTIFIER "${suite}" key)
            if(NOT DEFINED count_${key})
                set(count_${key} 0)
                list(APPEND suites "${suite}")
            endif()
            math(EXPR count_${key} "${count_${key}} + 1")
            list(APPEND tests_${key} "${test}")
        endif()
    endif()
endforeach()

foreach(suite IN LISTS suites)
    string(MAKE_C_IDENTIFIER "${suite}" key)
    if(suite IN_LIST PER_PROCESS)
        foreach(test IN LISTS tests_${key})
            add_one("${suite}.${test}" "${suite}.${test}" 1 ${LABEL} 0.5)
        endforeach()
    else()
        # About a fifth of a second a test, besides the start.
        math(EXPR tenths "5 + ${count_${key}} * 2")
        math(EXPR whole "${tenths} / 10")
        math(EXPR part "${tenths} % 10")
        add_one("${suite}" "${suite}.*:-*DeathTest*:*ProcessTest*" ${count_${key}} ${LABEL} "${whole}.${part}")
    endif()
endforeach()
file(WRITE "${OUTPUT}" "${script}")
