# Helpers shared by every folder: one static library per folder under src/,
# one test program per folder under tests/ (one ctest entry per *_test.cpp),
# one benchmark per bench/*_bench.cpp.

set(MOVRIX_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <functional> <map> <memory> <mutex>
  <optional> <shared_mutex> <string> <string_view> <unordered_map> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)

# One shared precompiled header: every library and test reuses it.
add_library(meter_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(meter_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt tl::expected)
target_precompile_headers(meter_pch PRIVATE ${MOVRIX_PCH_HEADERS})

# Test code itself is not optimised and carries no debug information: -O0
# compiles it about a sixth faster than -O1, -g0 a twelfth faster again (a
# failed check names its file and line without it), and the code under test,
# in the libraries, keeps the build's own level. A Debug build keeps both.
function(meter_test_optimisation target)
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
    target_compile_options(${target} PRIVATE -O0 -g0)
  elseif(MOVRIX_SANITIZE)
    # A sanitizer report still names the lines of the code under test.
    target_compile_options(${target} PRIVATE -g0)
  endif()
endfunction()

# The tests' precompiled header: the shared one's headers and what nearly
# every test includes besides (GoogleTest, files, threads, streams).
add_library(meter_test_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(meter_test_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt tl::expected GTest::gtest)
target_precompile_headers(meter_test_pch PRIVATE ${MOVRIX_PCH_HEADERS}
  <filesystem> <fstream> <sstream> <thread> <gtest/gtest.h>)
meter_test_optimisation(meter_test_pch)

# A test program built on its own (tool tests, end-to-end tests) on the
# tests' precompiled header, with the definitions it was made with.
function(meter_test_pch target)
  target_link_libraries(${target} PRIVATE meter_test_pch)
  target_precompile_headers(${target} REUSE_FROM meter_test_pch)
endfunction()

# The main of every folder's test program (see meter_folder_tests).
add_library(meter_test_main STATIC ${CMAKE_SOURCE_DIR}/tests/test_main.cpp)
target_link_libraries(meter_test_main PUBLIC GTest::gtest GTest::gmock Threads::Threads)
meter_test_optimisation(meter_test_main)

# Batched compiles: a folder's sources are compiled together, up to
# MOVRIX_UNITY_BATCH files per compiler run, so the headers they share (the
# store's record, the JSON and logging headers) are read and their templates
# instantiated once per batch instead of once per file. File-local names
# (anonymous namespaces, statics) must therefore differ between the files of
# one folder.
# Test programs (BATCH: MOVRIX_TEST_UNITY_BATCH) are compiled unoptimised,
# where one batch of a whole folder costs about a third less than batches of
# 16; optimised code keeps MOVRIX_UNITY_BATCH, as optimising a larger batch
# costs more than its size.
function(meter_batched target)
  cmake_parse_arguments(ARG "" "BATCH" "" ${ARGN})
  if(NOT DEFINED ARG_BATCH)
    set(ARG_BATCH ${MOVRIX_UNITY_BATCH})
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${MOVRIX_UNITY_BUILD}
                        UNITY_BUILD_BATCH_SIZE ${ARG_BATCH})
  # In a batch every .cpp is an included file, and GCC then warns about each
  # class that holds a file-local type, which is fine in a .cpp.
  if(MOVRIX_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# The target name part of a library folder: "<a>/<b>" -> "<a>_<b>".
function(meter_target_name folder out)
  string(REPLACE "/" "_" name "${folder}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# meter_library(<folder> [DEPS lib...] [PACKAGES pkg-config-module...] [SANITIZED])
# Builds src/<folder>/*.cpp into meter_<folder>. SANITIZED marks a folder whose
# code reads outside input: the sanitizer build compiles it and its tests.
# A subfolder with a CMakeLists.txt of its own is a library of its own
# (folder "<parent>/<sub>", target meter_<parent>_<sub>) and is left out here.
function(meter_library folder)
  cmake_parse_arguments(ARG "SANITIZED" "" "DEPS;PACKAGES;LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB_RECURSE nested CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list_file IN LISTS nested)
    get_filename_component(nested_dir ${list_file} DIRECTORY)
    set(kept)
    foreach(source IN LISTS sources)
      string(FIND "${source}" "${nested_dir}/" at)
      if(NOT at EQUAL 0)
        list(APPEND kept ${source})
      endif()
    endforeach()
    set(sources ${kept})
  endforeach()
  meter_target_name(${folder} folder_id)
  set(target meter_${folder_id})
  if(MOVRIX_SANITIZE AND NOT ARG_SANITIZED)
    add_library(${target} STATIC EXCLUDE_FROM_ALL ${sources})
  else()
    add_library(${target} STATIC ${sources})
  endif()
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC tl::expected nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  foreach(dep IN LISTS ARG_DEPS)
    meter_target_name(${dep} dep_id)
    target_link_libraries(${target} PUBLIC meter_${dep_id})
  endforeach()
  foreach(pkg IN LISTS ARG_PACKAGES)
    string(MAKE_C_IDENTIFIER "${pkg}" pkg_id)
    if(NOT TARGET PkgConfig::${pkg_id})
      pkg_check_modules(${pkg_id} REQUIRED IMPORTED_TARGET GLOBAL ${pkg})
    endif()
    target_link_libraries(${target} PUBLIC PkgConfig::${pkg_id})
  endforeach()
  if(ARG_LIBS)
    target_link_libraries(${target} PUBLIC ${ARG_LIBS})
  endif()
  target_precompile_headers(${target} REUSE_FROM meter_pch)
  if(MOVRIX_FUZZ_COVERAGE)
    target_compile_options(${target} PRIVATE ${MOVRIX_FUZZ_COVERAGE})
  endif()
  meter_batched(${target})
  set_property(GLOBAL APPEND PROPERTY MOVRIX_LIBRARIES ${folder})
  if(ARG_SANITIZED)
    set_property(GLOBAL APPEND PROPERTY MOVRIX_SANITIZED ${folder})
  endif()
endfunction()

# Test programs: the tests of a folder, tests/<folder>/*_test.cpp, are linked
# together into one program, <folder>_tests (tests/<a>/<b>/ of a nested
# library: <a>_<b>_tests), with the folder's other *.cpp files (shared support)
# and tests/test_main.cpp. One program per folder compiles the support files
# and links once, not once per module. Each module still is one ctest entry of
# its own, <folder>_<module>_test, running its own tests in a process of their
# own (test_main.cpp's --module). A module that installs a GoogleTest
# environment, itself or through a header of tests/ that does
# (MOVRIX_ENVIRONMENT_HEADERS), or one named in MOVRIX_OWN_PROGRAM_TESTS
# ("<folder>/<module>_test"), keeps a program of its own, named like its test.
# Name suffixes mark what a test needs: *_root_test.cpp needs root (label
# "root"), *_display_test.cpp needs an X display (label "display"). Tests of
# what reads outside input (MOVRIX_SANITIZED_TESTS: "<folder>" for all of a
# folder, "<folder>/<module>_test" for one) are labelled "input"; the sanitizer
# build compiles and runs only those.
function(meter_folder_tests folder)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  list(FILTER support EXCLUDE REGEX "_test\\.cpp$")
  meter_target_name(${folder} folder_id)
  set(shared)
  set(own)
  foreach(test_source IN LISTS tests)
    get_filename_component(name ${test_source} NAME_WE)
    if(folder IN_LIST MOVRIX_SANITIZED_TESTS OR "${folder}/${name}" IN_LIST MOVRIX_SANITIZED_TESTS)
      set(input_${name} ON)
    elseif(MOVRIX_SANITIZE)
      continue()
    endif()
    # A module that installs a GoogleTest environment (itself or through a
    # header of tests/) would install it for the whole folder's program.
    file(STRINGS ${test_source} environment REGEX "AddGlobalTestEnvironment")
    foreach(header IN LISTS MOVRIX_ENVIRONMENT_HEADERS)
      file(STRINGS ${test_source} includes REGEX "#include \"${header}\"")
      list(APPEND environment ${includes})
    endforeach()
    if(environment OR "${folder}/${name}" IN_LIST MOVRIX_OWN_PROGRAM_TESTS)
      list(APPEND own ${test_source})
    else()
      list(APPEND shared ${test_source})
    endif()
  endforeach()
  set(programs)
  if(shared)
    list(APPEND programs ${folder_id}_tests)
    set(sources_${folder_id}_tests ${shared})
  endif()
  foreach(test_source IN LISTS own)
    get_filename_component(name ${test_source} NAME_WE)
    list(APPEND programs ${folder_id}_${name})
    set(sources_${folder_id}_${name} ${test_source})
  endforeach()
  foreach(program IN LISTS programs)
    add_executable(${program} ${sources_${program}} ${support})
    target_link_libraries(${program} PRIVATE meter_${folder_id} meter_test_main GTest::gtest GTest::gmock)
    target_include_directories(${program} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    # Relative steps only (see tests/test_paths.h): absolute paths in the
    # command line would keep a compiler cache from serving other checkouts.
    file(RELATIVE_PATH exe_to_build ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_BINARY_DIR})
    file(RELATIVE_PATH exe_to_tests ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
    target_compile_definitions(${program} PRIVATE
      MOVRIX_EXE_TO_BUILD_DIR="${exe_to_build}"
      MOVRIX_EXE_TO_TEST_DIR="${exe_to_tests}")
    target_precompile_headers(${program} REUSE_FROM meter_test_pch)
    meter_test_optimisation(${program})
    meter_batched(${program} BATCH ${MOVRIX_TEST_UNITY_BATCH})
    foreach(test_source IN LISTS sources_${program})
      get_filename_component(name ${test_source} NAME_WE)
      set(test ${folder_id}_${name})
      add_test(NAME ${test} COMMAND ${program} --module=${name})
      set(labels unit)
      if(name MATCHES "_root_test$")
        set(labels root)
      elseif(name MATCHES "_display_test$")
        set(labels display)
      endif()
      if(input_${name})
        list(APPEND labels input)
      endif()
      set_tests_properties(${test} PROPERTIES LABELS "${labels}" TIMEOUT 300)
      # The program that holds a test, for settings that name the test.
      set_property(GLOBAL PROPERTY MOVRIX_TEST_PROGRAM_${test} ${program})
      # `cmake --build build --target <test>` builds the program that holds it.
      if(NOT program STREQUAL test)
        add_custom_target(${test})
        add_dependencies(${test} ${program})
      endif()
    endforeach()
  endforeach()
endfunction()

# meter_test_program(<test> <out>): the test program that holds the ctest
# entry <test> (e.g. store_data_storage_test -> store_tests), empty if none.
function(meter_test_program test out)
  get_property(program GLOBAL PROPERTY MOVRIX_TEST_PROGRAM_${test})
  set(${out} "${program}" PARENT_SCOPE)
endfunction()

# meter_allocator(<executable>): links the executable with mimalloc where
# MOVRIX_MIMALLOC is on; MOVRIX_MIMALLOC=1 then tells its code which heap it has.
function(meter_allocator target)
  if(MOVRIX_MIMALLOC)
    target_link_libraries(${target} PRIVATE ${MIMALLOC_LIBRARY})
    target_include_directories(${target} SYSTEM PRIVATE ${MIMALLOC_INCLUDE_DIR})
    target_compile_definitions(${target} PRIVATE MOVRIX_MIMALLOC=1)
  endif()
endfunction()
