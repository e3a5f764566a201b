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
