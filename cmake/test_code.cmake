# The tests' own code (test files and fakes) is compiled at -O1 in the optimised builds: it runs
# once per test run, while -O2/-O3 on gtest, gmock and coroutine-heavy test bodies doubled their
# compile time. The code under test keeps the build type's optimisation.
function(dozez_test_code target)
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O1>)
endfunction()

# The suite's last test, `aftermath`, cleans up the fixture dozez_processes: CTest runs it after
# every test that requires the fixture. Called at the end of each folder that adds tests (before
# CMake 3.28 a test's properties are set only from its own folder); the tests found in a program
# by gtest_discover_tests name the fixture among their PROPERTIES. `every_test_before_aftermath`
# checks that no test of the run is left out.
function(dozez_tests_before_aftermath)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_property(fixtures TEST ${test} PROPERTY FIXTURES_REQUIRED)
    if(NOT test STREQUAL "aftermath" AND NOT "dozez_processes" IN_LIST fixtures)
      set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED dozez_processes)
    endif()
  endforeach()
endfunction()
