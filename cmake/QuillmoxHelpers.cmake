# Shared warning, sanitizer and target helpers for every component.

add_library(quillmox_options INTERFACE)
target_compile_options(quillmox_options INTERFACE -Wall -Wextra -Wpedantic)
if(QUILLMOX_WERROR)
  target_compile_options(quillmox_options INTERFACE -Werror)
endif()
if(QUILLMOX_SANITIZE)
  target_compile_options(quillmox_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(quillmox_options INTERFACE -fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14's function sanitizer breaks code generation of coroutine bodies (Asio awaitables).
    target_compile_options(quillmox_options INTERFACE -fno-sanitize=function)
  endif()
endif()
find_package(Threads REQUIRED)
target_link_libraries(quillmox_options INTERFACE Threads::Threads)

# quillmox_library(<name> SOURCES ... [DEPS ...])
# A component library: headers beside sources, included as "<component>/<file>.hpp".
function(quillmox_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC quillmox_options ${ARG_DEPS})
endfunction()

# quillmox_test(<name> SOURCES ... [DEPS ...] [ENV ...])
# One gtest executable registered as one ctest entry (fast: one process per file group).
function(quillmox_test name)
  if(NOT QUILLMOX_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE quillmox_options GTest::gtest GTest::gtest_main GTest::gmock ${ARG_DEPS})
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QUILLMOX_SOURCE_DIR=${PROJECT_SOURCE_DIR};QUILLMOX_BINARY_DIR=${PROJECT_BINARY_DIR};${ARG_ENV}")
endfunction()

# quillmox_component(<component> [DEPS ...] [TEST_DEPS ...] [EXCLUDE_DIRS ...])
# Builds library quillmox_<component> from every .cpp below the folder (tests/ and EXCLUDE_DIRS,
# which hold targets of their own, left out), and one ctest executable per tests/*_test.cpp, so
# components grow without editing this file.
function(quillmox_component component)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;EXCLUDE_DIRS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/tests/")
  foreach(dir IN LISTS ARG_EXCLUDE_DIRS)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${dir}/")
  endforeach()
  if(sources)
    quillmox_library(quillmox_${component} SOURCES ${sources} DEPS ${ARG_DEPS})
  else()
    # A component with headers only (or none yet) is still a target others can link.
    add_library(quillmox_${component} INTERFACE)
    target_include_directories(quillmox_${component} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(quillmox_${component} INTERFACE quillmox_options ${ARG_DEPS})
  endif()
  if(NOT QUILLMOX_TESTS)
    return()
  endif()
  # tests/*.cpp that are not *_test.cpp are shared helpers of this component's tests.
  file(GLOB support_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  list(FILTER support_sources EXCLUDE REGEX "_test\\.cpp$")
  set(support_lib)
  if(support_sources)
    quillmox_library(quillmox_${component}_test_support SOURCES ${support_sources}
      DEPS quillmox_${component} GTest::gtest GTest::gmock ${ARG_TEST_DEPS})
    set(support_lib quillmox_${component}_test_support)
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(test_source IN LISTS test_sources)
    get_filename_component(stem ${test_source} NAME_WE)
    quillmox_test(${component}_${stem} SOURCES ${test_source}
      DEPS quillmox_${component} ${support_lib} ${ARG_TEST_DEPS})
  endforeach()
endfunction()
