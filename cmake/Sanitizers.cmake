# A sanitizer build is an ordinary build folder configured with BLOCKVALE_SANITIZE:
# address (with undefined behaviour), thread, or fuzzer (clang only).
if(BLOCKVALE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # GCC's flow analysis takes this instrumentation for reads of uninitialised memory (inside
  # libstdc++'s <regex>, for one); the ordinary build keeps that warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(blockvale_warnings INTERFACE -Wno-maybe-uninitialized)
  endif()
elseif(BLOCKVALE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(BLOCKVALE_SANITIZE STREQUAL "fuzzer")
  # Fuzzing build (clang): coverage for libFuzzer, with the address and UB sanitizers.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT BLOCKVALE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "BLOCKVALE_SANITIZE must be empty, address or thread")
endif()
