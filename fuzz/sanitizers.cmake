# The libFuzzer build (`make fuzz`): everything compiled with coverage for libFuzzer and with
# AddressSanitizer and UndefinedBehaviorSanitizer, so a fault anywhere under a target stops it.
# libstdc++ 12 offers std::expected only when the compiler announces C++20's full concepts
# (conditionally trivial special members). Clang 16 implements them but still announces the
# earlier level; say it for it. The tests' clang check (scripts/check-clang) compiles with these
# options too.
set(DOZEZ_FUZZ_COMPILE_OPTIONS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer -U__cpp_concepts -D__cpp_concepts=202002L)
if(NOT DOZEZ_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "DOZEZ_FUZZ needs clang 16 or later (scripts/install-deps --fuzz installs clang-16)")
endif()
add_compile_options(${DOZEZ_FUZZ_COMPILE_OPTIONS})
add_link_options(-fsanitize=address,undefined)
