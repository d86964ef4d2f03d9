# libcurl: the lean static build of tools/curl/ensure (HTTP, HTTPS and HTTP/2
# only), else Debian's shared libcurl4, which loads some 25 more shared
# libraries (every protocol Debian enables) at every start of the programs.
#
# QUILLON_CURL_PREFIX names the build's directory (tools/test.sh and
# deploy/image/build-release.sh pass what tools/curl/ensure printed); left
# empty, the cached build is used when tools/curl/ensure has made one.
# QUILLON_SYSTEM_CURL=ON links Debian's libcurl all the same (to compare). The
# lean library's own dependencies (OpenSSL, nghttp2, zlib) are Debian's
# shared libraries, so OpenSSL's configuration and FIPS provider apply as
# with Debian's libcurl. Defines the target CURL::libcurl either way.
set(QUILLON_CURL_PREFIX "" CACHE PATH
    "Directory of the lean static libcurl (tools/curl/ensure prints it); empty: the cached one if built, else the system's")

option(QUILLON_SYSTEM_CURL "Link Debian's shared libcurl even when the lean one is built" OFF)

set(_quillon_curl "${QUILLON_CURL_PREFIX}")
if(QUILLON_SYSTEM_CURL)
  set(_quillon_curl "")
elseif(NOT _quillon_curl)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/tools/curl/ensure --if-cached
                  OUTPUT_VARIABLE _quillon_curl OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _quillon_curl_rc ERROR_QUIET)
  if(NOT _quillon_curl_rc EQUAL 0)
    set(_quillon_curl "")
  endif()
endif()

if(_quillon_curl)
  if(NOT EXISTS "${_quillon_curl}/lib/libcurl.a" OR NOT EXISTS "${_quillon_curl}/include/curl/curl.h")
    message(FATAL_ERROR "QUILLON_CURL_PREFIX=${_quillon_curl} holds no lib/libcurl.a and include/curl/curl.h "
                        "(tools/curl/ensure builds them and prints the directory)")
  endif()
  pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
  find_package(ZLIB REQUIRED)
  add_library(CURL::libcurl STATIC IMPORTED GLOBAL)
  set_target_properties(CURL::libcurl PROPERTIES
    IMPORTED_LOCATION "${_quillon_curl}/lib/libcurl.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_quillon_curl}/include"
    INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
  target_link_libraries(CURL::libcurl INTERFACE OpenSSL::SSL OpenSSL::Crypto PkgConfig::NGHTTP2 ZLIB::ZLIB
                        Threads::Threads)
  message(STATUS "libcurl: the lean static build in ${_quillon_curl}")
elseif(QUILLON_SYSTEM_CURL)
  find_package(CURL REQUIRED)
  message(STATUS "libcurl: Debian's shared libcurl (QUILLON_SYSTEM_CURL=ON)")
else()
  find_package(CURL REQUIRED)
  message(WARNING "libcurl: Debian's shared libcurl (with every protocol's libraries): no lean build "
                  "cached; tools/curl/ensure builds it (a few minutes, once), then configure again")
endif()
