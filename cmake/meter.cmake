# Helpers shared by every folder: one static library per folder under src/,
# one test program per *_test.cpp under tests/<folder>/, one benchmark per
# bench/*_bench.cpp.

set(MOVRIX_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <functional> <map> <memory> <mutex>
  <optional> <shared_mutex> <string> <string_view> <unordered_map> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)

# One shared precompiled header: every library and test reuses it.
add_library(meter_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(meter_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt tl::expected)
target_precompile_headers(meter_pch PRIVATE ${MOVRIX_PCH_HEADERS})

# The target name part of a library folder: "replay/view" -> "replay_view".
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
  set_property(GLOBAL APPEND PROPERTY MOVRIX_LIBRARIES ${folder})
  if(ARG_SANITIZED)
    set_property(GLOBAL APPEND PROPERTY MOVRIX_SANITIZED ${folder})
  endif()
endfunction()

# Test programs: tests/<folder>/<module>_test.cpp links meter_<folder>
# (tests/<a>/<b>/ of a nested library: target <a>_<b>_<module>_test).
# Name suffixes mark what a test needs: *_root_test.cpp needs root (label
# "root"), *_display_test.cpp needs an X display (label "display").
# Other *.cpp files in tests/<folder>/ are shared support for that folder.
function(meter_folder_tests folder)
  get_property(sanitized GLOBAL PROPERTY MOVRIX_SANITIZED)
  if(MOVRIX_SANITIZE AND NOT folder IN_LIST sanitized)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  list(FILTER support EXCLUDE REGEX "_test\\.cpp$")
  meter_target_name(${folder} folder_id)
  foreach(test_source IN LISTS tests)
    get_filename_component(name ${test_source} NAME_WE)
    set(target ${folder_id}_${name})
    add_executable(${target} ${test_source} ${support})
    target_link_libraries(${target} PRIVATE meter_${folder_id} GTest::gtest GTest::gtest_main GTest::gmock)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    # Relative steps only (see tests/test_paths.h): absolute paths in the
    # command line would keep a compiler cache from serving other checkouts.
    file(RELATIVE_PATH exe_to_build ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_BINARY_DIR})
    file(RELATIVE_PATH exe_to_tests ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
    target_compile_definitions(${target} PRIVATE
      MOVRIX_EXE_TO_BUILD_DIR="${exe_to_build}"
      MOVRIX_EXE_TO_TEST_DIR="${exe_to_tests}")
    target_precompile_headers(${target} REUSE_FROM meter_pch)
    # Test code itself needs no -O2: -O1 compiles it about a third faster and
    # still matches the shared precompiled header. The code under test keeps
    # the build's own level.
    if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
      target_compile_options(${target} PRIVATE -O1)
    endif()
    add_test(NAME ${target} COMMAND ${target})
    set(labels unit)
    if(name MATCHES "_root_test$")
      set(labels root)
    elseif(name MATCHES "_display_test$")
      set(labels display)
    endif()
    if(folder IN_LIST sanitized)
      list(APPEND labels input)
    endif()
    set_tests_properties(${target} PROPERTIES LABELS "${labels}" TIMEOUT 300)
  endforeach()
endfunction()
