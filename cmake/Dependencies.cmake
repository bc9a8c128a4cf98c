# Every dependency comes from a Debian package (see tools/setup-deps.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(zstd REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(yaml-cpp REQUIRED)
# Boost.Asio and Beast (header-only): the async runtime, the local HTTP server;
# Boost.URL: parsing and resolving URLs.
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(CURL REQUIRED)
find_package(CLI11 REQUIRED)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
# libyaml: the YAML reader needs each scalar's style and tag, which its events give.
pkg_check_modules(LIBYAML REQUIRED IMPORTED_TARGET yaml-0.1)

if(FENNDB_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(FENNDB_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  find_package(SQLite3 REQUIRED)
endif()

# BLAKE3: the reference C implementation shipped by Debian's librust-blake3-dev,
# compiled here with its x86-64 assembly.
file(GLOB BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT BLAKE3_DIRS)
list(GET BLAKE3_DIRS -1 BLAKE3_SRC)
if(NOT EXISTS "${BLAKE3_SRC}/blake3.c")
  message(FATAL_ERROR "BLAKE3 C sources not found; install librust-blake3-dev")
endif()
add_library(blake3 STATIC
  ${BLAKE3_SRC}/blake3.c
  ${BLAKE3_SRC}/blake3_dispatch.c
  ${BLAKE3_SRC}/blake3_portable.c
  ${BLAKE3_SRC}/blake3_sse2_x86-64_unix.S
  ${BLAKE3_SRC}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_SRC}/blake3_avx2_x86-64_unix.S
  ${BLAKE3_SRC}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_SRC})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
# The sanitizers do not instrument the hand-written assembly; keep the C parts plain too.
target_compile_options(blake3 PRIVATE -O3 -fno-sanitize=all)

# The desktop shell (window, tray): GTK 3, WebKitGTK 4.1 and Ayatana
# AppIndicator. AUTO builds it when all three are found; OFF leaves desktop
# mode without a window (it then exits 101).
set(FENNDB_DESKTOP AUTO CACHE STRING "Build the desktop shell: AUTO, ON or OFF")
set_property(CACHE FENNDB_DESKTOP PROPERTY STRINGS AUTO ON OFF)
set(FENNDB_HAVE_DESKTOP OFF)
if(NOT FENNDB_DESKTOP STREQUAL "OFF")
  if(FENNDB_DESKTOP STREQUAL "ON")
    pkg_check_modules(FENNDB_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1)
  else()
    pkg_check_modules(FENNDB_GTK IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1)
  endif()
  if(FENNDB_GTK_FOUND)
    set(FENNDB_HAVE_DESKTOP ON)
  else()
    message(STATUS "GTK 3, WebKitGTK 4.1 or Ayatana AppIndicator not found: no desktop shell")
  endif()
endif()
