# tazu_package(NAME [DEPS dep...])
# One static library from the .cpp files of the calling folder (and its
# internal/ folder). Headers are included as "shared/x/x.h" etc. from src/.
function(tazu_package name)
  cmake_parse_arguments(P "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/internal/*.cpp)
  if(NOT srcs)
    # A package that is only a header (so far).
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${P_DEPS} Threads::Threads)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${P_DEPS} Threads::Threads)
endfunction()

# tazu_test(NAME LABEL unit|rig|db|zk|kafka|e2e|fault|cluster [TSAN] [SOURCES f...] [DEPS dep...])
# A GoogleTest program; without SOURCES it takes every *_test.cpp of the
# folder. Each test case becomes a ctest test carrying the label. TSAN marks
# a program of the concurrent packages: the ThreadSanitizer build
# (TAZU_TSAN) builds and registers only those, and scripts/test runs them all.
function(tazu_test name)
  cmake_parse_arguments(T "TSAN" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(TAZU_TSAN AND NOT T_TSAN)
    return()
  endif()
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(NOT T_SOURCES)
    message(STATUS "tazu_test(${name}): no test sources yet, skipped")
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  if(TAZU_TSAN)
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/tsan_threads.cpp)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  # Whole-process tests bind the service's fixed ports: one at a time.
  set(extra)
  if(T_LABEL STREQUAL "e2e" OR T_LABEL STREQUAL "fault")
    set(extra RESOURCE_LOCK service_ports)
  endif()
  # A Galera cluster of three nodes is heavy, and the tests over one run the
  # service's fixture (its port check, the shared store's log level): one at
  # a time, and never beside the whole-process tests.
  if(T_LABEL STREQUAL "cluster")
    set(extra RESOURCE_LOCK service_ports)
  endif()
  add_dependencies(tazu_tests ${name})
  if(T_LABEL STREQUAL "unit")
    add_dependencies(tazu_unit_tests ${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${extra}
               ENVIRONMENT "TAZU_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

find_package(GTest QUIET)
# Builds every test program of the build (in the TAZU_TSAN build: the set
# marked TSAN), and the unit test programs alone.
add_custom_target(tazu_tests)
add_custom_target(tazu_unit_tests)

# Third-party libraries, as imported targets every package may link:
#   PkgConfig::RDKAFKA PkgConfig::RDKAFKAPP PkgConfig::ODBC PkgConfig::MARIADB
#   OpenSSL::SSL OpenSSL::Crypto Boost::headers nlohmann_json::nlohmann_json
find_package(PkgConfig REQUIRED)
pkg_check_modules(RDKAFKA REQUIRED IMPORTED_TARGET GLOBAL rdkafka)
pkg_check_modules(RDKAFKAPP REQUIRED IMPORTED_TARGET GLOBAL rdkafka++)
pkg_check_modules(ODBC REQUIRED IMPORTED_TARGET GLOBAL odbc)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET GLOBAL libmariadb)
pkg_check_modules(PROFILER IMPORTED_TARGET GLOBAL libprofiler)
pkg_check_modules(TCMALLOC IMPORTED_TARGET GLOBAL libtcmalloc)
find_package(OpenSSL REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)

# Precompiled headers (TAZU_PCH). Nearly every unit parses the same standard
# headers and nlohmann::json, and every test unit GoogleTest as well: each
# build precompiles them twice (tazu_pch, tazu_pch_test) and every target
# reuses one of the two, instead of parsing them again per unit. Targets with
# compile options of their own (another sanitizer setting) and shared
# libraries (position-independent code) keep parsing the headers.
set(TAZU_PCH_HEADERS
    <algorithm> <any> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
    <expected> <filesystem> <functional> <iomanip> <iostream> <map> <memory> <mutex>
    <optional> <ranges> <set> <source_location> <span> <sstream> <string> <string_view>
    <thread> <unordered_map> <utility> <variant> <vector> <nlohmann/json.hpp>)
set(TAZU_PCH_TEST_LINKS GTest::gtest GTest::gtest_main GTest::gmock testsupport servicefixture
    zktestsupport)

function(tazu_pch_targets)
  list(TRANSFORM TAZU_PCH_HEADERS REPLACE "(.+)" "$<$<COMPILE_LANGUAGE:CXX>:\\1>" OUTPUT_VARIABLE headers)
  add_library(tazu_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(tazu_pch PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(tazu_pch PRIVATE ${headers})
  if(TAZU_TESTS AND TARGET GTest::gtest)
    add_library(tazu_pch_test OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
    target_link_libraries(tazu_pch_test PRIVATE nlohmann_json::nlohmann_json GTest::gtest)
    target_precompile_headers(tazu_pch_test PRIVATE ${headers} $<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h>>)
  endif()
endfunction()

# Every C++ target below dir (recursively) reuses a precompiled header.
function(tazu_pch_apply dir)
  get_property(common_opts DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY COMPILE_OPTIONS)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    if(t MATCHES "^tazu_pch")
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(opts ${t} COMPILE_OPTIONS)
    if(NOT opts STREQUAL common_opts)
      continue()
    endif()
    set(from tazu_pch)
    if(TARGET tazu_pch_test)
      get_target_property(links ${t} LINK_LIBRARIES)
      foreach(l IN LISTS TAZU_PCH_TEST_LINKS)
        if(l IN_LIST links)
          set(from tazu_pch_test)
        endif()
      endforeach()
    endif()
    target_precompile_headers(${t} REUSE_FROM ${from})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    tazu_pch_apply(${d})
  endforeach()
endfunction()
