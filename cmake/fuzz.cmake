# libFuzzer targets: every library is compiled with coverage instrumentation for the fuzzer and
# with AddressSanitizer and UndefinedBehaviorSanitizer, so a fuzz input that corrupts memory or
# hits undefined behaviour is a crash with its input saved.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "ZORV_BUILD_FUZZ needs clang (libFuzzer); configure with -DCMAKE_CXX_COMPILER=clang++-16")
endif()

# libstdc++ 12 offers std::expected only when the compiler announces C++20 concepts in full,
# which clang 16 implements but does not announce.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options(-D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined)
endif()

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
