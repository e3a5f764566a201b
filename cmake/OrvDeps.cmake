# Every outside library comes from the system (Debian packages, or the NDK's
# sysroot on Android); each gets one imported target named orv::<name>.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(ORV_JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(ORV_UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(ORV_OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(ORV_OGG REQUIRED IMPORTED_TARGET ogg)
pkg_check_modules(ORV_SOX REQUIRED IMPORTED_TARGET sox)

add_library(orv::jsoncpp ALIAS PkgConfig::ORV_JSONCPP)
add_library(orv::uuid ALIAS PkgConfig::ORV_UUID)
add_library(orv::opus ALIAS PkgConfig::ORV_OPUS)
add_library(orv::ogg ALIAS PkgConfig::ORV_OGG)
add_library(orv::sox ALIAS PkgConfig::ORV_SOX)

# Debian's mbedtls ships no pkg-config file: find its three libraries.
find_path(ORV_MBEDTLS_INCLUDE mbedtls/ssl.h REQUIRED)
find_library(ORV_MBEDTLS_LIB mbedtls REQUIRED)
find_library(ORV_MBEDX509_LIB mbedx509 REQUIRED)
find_library(ORV_MBEDCRYPTO_LIB mbedcrypto REQUIRED)
add_library(orv_mbedtls INTERFACE)
target_include_directories(orv_mbedtls SYSTEM INTERFACE ${ORV_MBEDTLS_INCLUDE})
target_link_libraries(orv_mbedtls INTERFACE ${ORV_MBEDTLS_LIB} ${ORV_MBEDX509_LIB} ${ORV_MBEDCRYPTO_LIB})
add_library(orv::mbedtls ALIAS orv_mbedtls)

if(ORV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ORV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# JNI: on Android the NDK's sysroot has jni.h. Elsewhere jni.h, javac and java
# all come from the one JDK whose javac is on the PATH (Debian's), never from
# another JDK installed on the machine.
add_library(orv_jni_headers INTERFACE)
if(NOT ANDROID)
  find_program(ORV_JAVAC javac REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  get_filename_component(_orv_javac_real "${ORV_JAVAC}" REALPATH)
  get_filename_component(_orv_jdk_bin "${_orv_javac_real}" DIRECTORY)
  get_filename_component(ORV_JDK_HOME "${_orv_jdk_bin}" DIRECTORY)
  if(NOT EXISTS "${ORV_JDK_HOME}/include/jni.h")
    message(FATAL_ERROR "no jni.h in ${ORV_JDK_HOME}/include (the JDK of ${ORV_JAVAC})")
  endif()
  set(ORV_JAVA "${ORV_JDK_HOME}/bin/java" CACHE INTERNAL "the java of the JDK on the PATH")
  set(ORV_JAVAC_REAL "${ORV_JDK_HOME}/bin/javac" CACHE INTERNAL "the javac of the JDK on the PATH")
  target_include_directories(orv_jni_headers SYSTEM INTERFACE "${ORV_JDK_HOME}/include" "${ORV_JDK_HOME}/include/linux")
endif()
add_library(orv::jni ALIAS orv_jni_headers)
