# Project-wide compile settings and helpers for the layer libraries.

# -Wrestrict: GCC 12 reports false positives inside libstdc++ string concatenation.
# -Wsubobject-linkage: a unity batch puts one file's anonymous-namespace types
# into coroutine frames of another's templates; each warning is kilobytes of
# mangled names and none is a fault.
set(FENNDB_WARNINGS -Wall -Wextra -Wno-unused-parameter
    $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict> $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
if(FENNDB_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -O1)
  add_link_options(-fsanitize=address,undefined)
  # Line tables are all a sanitizer report needs; full debug info costs a
  # fifth of the build.
  add_compile_options(-g1)
endif()
if(FENNDB_FUZZ)
  # Coverage for the fuzz targets; each target adds -fsanitize=fuzzer itself.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if((FENNDB_SANITIZE OR FENNDB_FUZZ) AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Clang 14's function-type check cannot place its prologue data in a
  # coroutine's split parts ("Cannot represent a difference across sections").
  add_compile_options(-fno-sanitize=function)
endif()

# Unity batches: the headers every source of a layer shares (nlohmann-json,
# fmt, Asio and Beast) are parsed and their templates compiled once a batch
# instead of once a file. Names in anonymous namespaces must therefore be
# unique within a layer (or a test directory).
if(FENNDB_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${FENNDB_UNITY_BATCH})
endif()

# fenndb_layer(<name> DEPS <targets...>)
# One static library per src/ directory, made of every .cc in it (and its
# subdirectories), so adding a file never needs a CMake edit.
function(fenndb_layer name)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(NOT srcs)
    # A layer with no sources yet still carries its place in the link order.
    add_library(fenndb_${name} INTERFACE)
    target_include_directories(fenndb_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(fenndb_${name} INTERFACE ${L_DEPS})
    return()
  endif()
  add_library(fenndb_${name} STATIC ${srcs})
  target_include_directories(fenndb_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(fenndb_${name} PRIVATE ${FENNDB_WARNINGS})
  target_link_libraries(fenndb_${name} PUBLIC ${L_DEPS})
endfunction()

# fenndb_test_suite(<layer> DEPS <targets...>)
# One GoogleTest executable per tests/ directory, made of every *_test.cc in it
# (and, with RECURSE, in its subdirectories).
function(fenndb_test_suite layer)
  cmake_parse_arguments(T "RECURSE" "" "DEPS" ${ARGN})
  set(glob GLOB)
  if(T_RECURSE)
    set(glob GLOB_RECURSE)
  endif()
  file(${glob} srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc
                                      ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cc)
  if(NOT srcs)
    return()
  endif()
  add_executable(${layer}_tests ${srcs})
  target_include_directories(${layer}_tests PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${layer}_tests PRIVATE ${FENNDB_WARNINGS})
  target_link_libraries(${layer}_tests PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  fenndb_add_test_groups(${layer}_tests)
endfunction()

# fenndb_add_test_groups(<target>)
# One ctest entry per group of a suite's cases (cmake/GroupTests.cmake),
# written when the program is linked; ctest reads it through the include
# file, which stands in a failing entry until the program exists.
function(fenndb_add_test_groups target)
  set(groups_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_groups.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>" -D "CTEST_FILE=${groups_file}"
            -D GROUP_SIZE=8 -D "WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}" -D "SOURCE_DIR=${PROJECT_SOURCE_DIR}"
            -P ${PROJECT_SOURCE_DIR}/cmake/GroupTests.cmake
    BYPRODUCTS ${groups_file}
    VERBATIM)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  file(WRITE ${include_file}
    "if(EXISTS [==[${groups_file}]==])\n"
    "  include([==[${groups_file}]==])\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
