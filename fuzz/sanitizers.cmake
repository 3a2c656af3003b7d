# The libFuzzer build (`make fuzz`): everything compiled with coverage for libFuzzer and with
# AddressSanitizer and UndefinedBehaviorSanitizer, so a fault anywhere under a target stops it.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "DOZEZ_FUZZ needs clang 16 or later (scripts/install-deps --fuzz installs clang-16)")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
# libstdc++ 12 offers std::expected only when the compiler announces C++20's full concepts
# (conditionally trivial special members). Clang 16 implements them but still announces the
# earlier level; say it for it.
add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
