# Sanitizer builds apply to everything in the tree, so that every object the
# tests run is instrumented the same way.
if(ORV_SANITIZE STREQUAL "address")
  # float-cast-overflow is not part of "undefined": a float-to-integer cast
  # out of range is undefined behaviour all the same.
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined,float-cast-overflow)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
elseif(ORV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ORV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ORV_SANITIZE must be empty, 'address' or 'thread'")
endif()

# GCC's flow analysis under sanitizer instrumentation reports uninitialised
# reads inside the standard library's own templates (std::function within
# std::regex, for one) that do not exist; keep -Werror meaningful there.
if(NOT ORV_SANITIZE STREQUAL "" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-maybe-uninitialized)
endif()

# A fuzz build (clang) instruments every object of ours for coverage and for
# ASan/UBSan, so that the fuzz targets see into the parsers they drive.
if(ORV_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
