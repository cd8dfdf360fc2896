# Every external library is wrapped in an imported target here, so the rest of
# the build names targets, never flags.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(tomlplusplus CONFIG REQUIRED)

pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(LIBZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(FMT REQUIRED IMPORTED_TARGET fmt)
pkg_check_modules(CRYPTO REQUIRED IMPORTED_TARGET libcrypto)
pkg_check_modules(SSL REQUIRED IMPORTED_TARGET libssl)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# Vectorscan (the secret-scanning prefilter), linked statically: the program
# pulls in only the scanning half, and start-up loads one shared library less.
find_path(WYRL_HS_INCLUDE_DIR hs/hs.h REQUIRED)
find_library(WYRL_HS_STATIC NAMES libhs.a REQUIRED)
add_library(wyrl_hyperscan INTERFACE)
target_include_directories(wyrl_hyperscan INTERFACE "${WYRL_HS_INCLUDE_DIR}")
target_link_libraries(wyrl_hyperscan INTERFACE "${WYRL_HS_STATIC}" Threads::Threads)

# Every hook and status-line refresh starts the program, and loading shared
# libraries was most of its start-up: the libraries the core needs are linked
# statically where Debian ships an archive (RE2, libdeflate, libzstd, libcrypto's digest
# routines; signature checks load the shared libcrypto on first use). Each
# target keeps the package's include directories and flags.
function(wyrl_static_library name pkgtarget archive)
  find_library(WYRL_${name}_ARCHIVE NAMES ${archive} REQUIRED)
  add_library(wyrl_static_${name} INTERFACE)
  target_include_directories(wyrl_static_${name} INTERFACE
    $<TARGET_PROPERTY:${pkgtarget},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_options(wyrl_static_${name} INTERFACE
    $<TARGET_PROPERTY:${pkgtarget},INTERFACE_COMPILE_OPTIONS>)
  target_link_libraries(wyrl_static_${name} INTERFACE "${WYRL_${name}_ARCHIVE}" ${ARGN})
endfunction()
wyrl_static_library(re2 PkgConfig::RE2 libre2.a Threads::Threads)
wyrl_static_library(deflate PkgConfig::LIBDEFLATE libdeflate.a)
wyrl_static_library(zstd PkgConfig::LIBZSTD libzstd.a)
wyrl_static_library(crypto PkgConfig::CRYPTO libcrypto.a ${CMAKE_DL_LIBS} Threads::Threads)

if(WYRL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(WYRL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
