# Run by CTest (a TEST_INCLUDE_FILES script): turns the test program's own list of tests into
# CTest entries. Tests of the files in `in_process` start no process: they run together, a few
# shards each taking every n-th test, since starting the sanitizer program costs about as much as
# most of them. A shard runs in one process through scripts/run_shard.sh, which names a test that
# crashes and goes on with the shard's later tests. Every other test gets an entry of its own, so
# that a test that starts programs never shares a process with another.
# Given: program, source_dir, build_dir, in_process (source-relative files), stress (full test
# names labelled stress, each with an entry of its own), tests_per_shard, cmake_command.
# With TAMREL_TEST_EACH set, every test gets an entry of its own (`ctest -R` can then pick any).
# A suite whose name ends in "Serial" uses something the whole machine shares (a test's program
# looks among every user's broker sockets): its tests run alone, labelled serial.
# Every entry runs with HOME at a fresh empty folder that must stay empty
# (scripts/run_in_empty_home.sh), so that no test writes into the home it was started with.
set(entries "${build_dir}/tamrel_tests_entries.cmake")
set(home_runner "${source_dir}/scripts/run_in_empty_home.sh")
set(each FALSE)
if(DEFINED ENV{TAMREL_TEST_EACH})
  set(entries "${build_dir}/tamrel_tests_entries_each.cmake")
  set(each TRUE)
endif()

cmake_policy(PUSH)
cmake_policy(VERSION 3.25)
if(NOT EXISTS "${program}")
  add_test(tamrel_tests_NOT_BUILT "${program}")
elseif(NOT EXISTS "${entries}" OR "${program}" IS_NEWER_THAN "${entries}"
   OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${entries}"
   OR "${settings}" IS_NEWER_THAN "${entries}")
  set(listing "${build_dir}/tamrel_tests_list.json")
  execute_process(COMMAND "${program}" --gtest_list_tests "--gtest_output=json:${listing}"
    WORKING_DIRECTORY "${build_dir}" RESULT_VARIABLE status OUTPUT_VARIABLE output
    ERROR_VARIABLE output TIMEOUT 120)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${program} failed (${status}):\n${output}")
  endif()
  file(READ "${listing}" json)

  set(text "")
  set(in_process_names "")
  set(in_process_count 0)
  set(stress_found "")
  set(own_count 0)
  string(JSON suite_count LENGTH "${json}" testsuites)
  math(EXPR last_suite "${suite_count} - 1")
  foreach(i RANGE ${last_suite})
    string(JSON suite GET "${json}" testsuites ${i})
    string(JSON suite_name GET "${suite}" name)
    string(JSON test_count LENGTH "${suite}" testsuite)
    math(EXPR last_test "${test_count} - 1")
    foreach(j RANGE ${last_test})
      string(JSON test_name GET "${suite}" testsuite ${j} name)
      string(JSON file GET "${suite}" testsuite ${j} file)
      set(name "${suite_name}.${test_name}")
      # An absolute path, or one relative to the folder of whichever build compiled the file
      # (a compiler-cache hit may come from another build).
      if(IS_ABSOLUTE "${file}")
        file(RELATIVE_PATH file "${source_dir}" "${file}")
      else()
        string(REGEX REPLACE "^(\\.\\.?/)+" "" file "${file}")
      endif()

      set(labels "")
      if(name IN_LIST stress)
        set(labels stress)
        list(APPEND stress_found "${name}")
      endif()
      if(NOT each AND file IN_LIST in_process AND NOT labels
         AND NOT name MATCHES "(^|[./])DISABLED_")
        list(APPEND in_process_names "${name}")
        math(EXPR in_process_count "${in_process_count} + 1")
        continue()
      endif()
      if(file IN_LIST in_process)
        list(APPEND labels unit)
      elseif(file MATCHES "^tests/e2e/")
        list(APPEND labels e2e)
      else()
        list(APPEND labels process)
      endif()
      if(file MATCHES "_sdk_test\\.cc$")
        list(APPEND labels sdk)
      endif()
      set(serial FALSE)
      if(suite_name MATCHES "Serial$")
        list(APPEND labels serial)
        set(serial TRUE)
      endif()
      set(disabled FALSE)
      if(name MATCHES "(^|[./])DISABLED_")
        set(disabled TRUE)
      endif()
      string(APPEND text "add_test([==[${name}]==] bash [==[${home_runner}]==] [==[${program}]==] "
        "[==[--gtest_filter=${name}]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES LABELS \"${labels}\" TIMEOUT 300 "
        "DISABLED ${disabled} RUN_SERIAL ${serial} SKIP_REGULAR_EXPRESSION \"\\\\[  SKIPPED \\\\]\")\n")
      math(EXPR own_count "${own_count} + 1")
    endforeach()
  endforeach()

  # Each shard's names in a file, in the program's order: the runner fails a listed test that
  # never ran, and after a crash goes on from the test after it.
  math(EXPR shards "(${in_process_count} + ${tests_per_shard} - 1) / ${tests_per_shard}")
  if(shards GREATER 0)
    set(k 0)
    foreach(name IN LISTS in_process_names)
      string(APPEND shard_${k} "${name}\n")
      math(EXPR k "(${k} + 1) % ${shards}")
    endforeach()
    math(EXPR last_shard "${shards} - 1")
    foreach(k RANGE ${last_shard})
      math(EXPR number "${k} + 1")
      set(name "InProcess.Shard${number}of${shards}")
      set(list_file "${build_dir}/tamrel_tests_shard${number}of${shards}.list")
      file(WRITE "${list_file}" "${shard_${k}}")
      string(APPEND text "add_test([==[${name}]==] bash [==[${home_runner}]==] bash "
        "[==[${source_dir}/scripts/run_shard.sh]==] [==[${program}]==] [==[${list_file}]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES LABELS unit TIMEOUT 900)\n")
    endforeach()
  endif()
  # A stress name that matches no test has gone stale: its test was renamed or removed.
  set(stale_stress "")
  foreach(name IN LISTS stress)
    if(NOT name IN_LIST stress_found)
      string(APPEND stale_stress " ${name}")
    endif()
  endforeach()
  string(APPEND text "add_test([==[TestLists.StressTestsExist]==] [==[${cmake_command}]==] -E echo "
    "[==[stress names that are no test:${stale_stress}]==])\n"
    "set_tests_properties([==[TestLists.StressTestsExist]==] PROPERTIES LABELS unit "
    "FAIL_REGULAR_EXPRESSION \"no test: [A-Za-z]\")\n")
  math(EXPR total "${in_process_count} + ${own_count}")
  set(summary "${total} tests: ${in_process_count} in ${shards} shard processes, "
    "${own_count} in processes of their own")
  string(CONCAT summary ${summary})
  message(NOTICE "${summary}")
  file(WRITE "${entries}" "# ${summary}\n${text}")
endif()
if(EXISTS "${program}")
  include("${entries}")
endif()
cmake_policy(POP)
