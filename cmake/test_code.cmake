# The tests' own code (test files and fakes) is compiled at -O1 in the optimised builds: it runs
# once per test run, while -O2/-O3 on gtest, gmock and coroutine-heavy test bodies doubled their
# compile time. The code under test keeps the build type's optimisation.
function(dozez_test_code target)
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O1>)
endfunction()
