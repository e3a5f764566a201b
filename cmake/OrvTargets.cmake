# Helpers that give every target of ours the same include root, warnings and
# place in the shared library.

set(ORV_SOURCE_ROOT ${CMAKE_SOURCE_DIR}/src)
set(ORV_LIBRARY_PARTS "" CACHE INTERNAL "static layer targets linked into liborv.so")

function(orv_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(ORV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(ORV_THREAD_SAFETY)
    # The rules of platform/thread_safety.h: GUARDED_BY, REQUIRES and (the beta
    # part of the analysis) the lock orders ACQUIRED_AFTER states.
    target_compile_options(${target} PRIVATE -Wthread-safety -Wthread-safety-beta
                           -Werror=thread-safety -Werror=thread-safety-beta)
  endif()
endfunction()

# orv_add_layer(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per layer folder; it joins liborv.so.
function(orv_add_layer target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${ORV_SOURCE_ROOT})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  orv_set_warnings(${target})
  set(ORV_LIBRARY_PARTS ${ORV_LIBRARY_PARTS} ${target} CACHE INTERNAL "")
endfunction()

# orv_add_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
# One GoogleTest executable, one CTest entry. Group cases into executables by
# the process story they need (process-wide singletons live once per process).
# Labels in use:
#   jvm        needs a Java VM (not run in sanitizer builds)
#   standin    starts the Python stand-in of the cloud (native builds only)
#   tools      checks output with outside tools (sox, opusinfo, ...)
function(orv_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} orv_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  orv_set_warnings(${name})
  # Under a cross build the tests run in qemu-user. Tests that need the JVM,
  # the Python stand-in of the cloud or outside tools (sox, opusinfo, ...)
  # stay native-only: those programs are host programs.
  set(native_only_labels jvm standin tools)
  if(CMAKE_CROSSCOMPILING)
    foreach(label IN LISTS ARG_LABELS)
      if(label IN_LIST native_only_labels)
        return()
      endif()
    endforeach()
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Emulated, the heaviest engine programs take most of two minutes on a
    # quiet machine: the hang guard gets room for a loaded one.
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 3")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "ORV_SOURCE_DIR=${CMAKE_SOURCE_DIR};ORV_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# orv_add_bench(<name> SOURCES ... [DEPS ...])
# A Google Benchmark program under bench/; built with the tree, run by hand:
#   build/<dir>/bench/<name>
function(orv_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${ORV_SOURCE_ROOT} ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  orv_set_warnings(${name})
endfunction()

# orv_add_fuzzer(<name> SOURCES ... [DEPS ...] [CORPUS dir])
# A libFuzzer target (clang, -DORV_BUILD_FUZZ=ON). scripts/run-fuzz.sh runs
# every target listed under <build>/fuzz/targets/ for a short while.
function(orv_add_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  orv_set_warnings(${name})
  set(corpus "")
  if(ARG_CORPUS)
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS})
  endif()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz/targets/${name}.txt CONTENT "$<TARGET_FILE:${name}> ${corpus}\n")
endfunction()

# orv_add_java(<target> OUTPUT <classes dir> SOURCES ... [CLASSPATH dir...] [DEPENDS target...])
# Compiles Java sources with the javac of the JDK on the PATH (see OrvDeps).
function(orv_add_java target)
  cmake_parse_arguments(ARG "" "OUTPUT" "SOURCES;CLASSPATH;DEPENDS" ${ARGN})
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.stamp)
  set(classpath_args "")
  if(ARG_CLASSPATH)
    string(REPLACE ";" ":" classpath "${ARG_CLASSPATH}")
    set(classpath_args -cp ${classpath})
  endif()
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ARG_OUTPUT}
    COMMAND ${ORV_JAVAC_REAL} -Xlint:all -Werror -encoding UTF-8 -d ${ARG_OUTPUT} ${classpath_args} ${ARG_SOURCES}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${ARG_SOURCES} ${ARG_DEPENDS}
    COMMENT "javac ${target}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${stamp})
  if(ARG_DEPENDS)
    add_dependencies(${target} ${ARG_DEPENDS})
  endif()
endfunction()
