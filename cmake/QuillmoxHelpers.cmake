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
  # The vptr check cannot see the type information of libraries built without it: WebKitGTK's
  # JavaScriptCore releasing its shared pointers through our copy of the standard library is
  # reported as a bad type although nothing is wrong.
  target_compile_options(quillmox_options INTERFACE -fno-sanitize=vptr)
endif()
# lld links the large test executables several times faster than GNU ld; the release tree keeps
# the default linker.
if(QUILLMOX_FAST_LINK)
  find_program(QUILLMOX_LLD ld.lld)
  if(QUILLMOX_LLD)
    set(QUILLMOX_LINKER_OPTIONS -fuse-ld=lld)
  endif()
endif()
# What selects the linker, for checks of linker options too.
target_link_options(quillmox_options INTERFACE ${QUILLMOX_LINKER_OPTIONS})
# The line tables of a test tree's programs are a tenth to a sixth of each; gdb and the sanitizers'
# symbolizer read them compressed.
if(QUILLMOX_SMALL_TREE)
  target_link_options(quillmox_options INTERFACE -Wl,--compress-debug-sections=zlib)
endif()
# Every function in a section of its own, so the program's link can place the ones a relay child
# runs side by side (entry/CMakeLists.txt).
if(QUILLMOX_RELAY_CODE_ORDER)
  target_compile_options(quillmox_options INTERFACE -ffunction-sections)
endif()
find_package(Threads REQUIRED)
target_link_libraries(quillmox_options INTERFACE Threads::Threads)

# The include order. Every library that owns a folder names the project libraries it uses, each
# declared before it (so the libraries form no loop), and before it compiles
# check_component_includes.cmake fails the build on an include of another folder's header that it
# did not declare, or of a test folder's. The folders and what each declares are written to
# QUILLMOX_INCLUDE_MANIFEST once the whole tree is configured (quillmox_write_include_manifest).
set(QUILLMOX_CHECK_COMPONENT_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/check_component_includes.cmake)
set(QUILLMOX_INCLUDE_MANIFEST ${CMAKE_BINARY_DIR}/quillmox_include_manifest.cmake)
set_property(GLOBAL PROPERTY QUILLMOX_INCLUDE_OWNERS "")

# quillmox_own_folder(<target> <folder or file> <deps>...)
# Also for a program whose sources sit in a folder (or a file) of their own, checked against the
# libraries it links.
function(quillmox_own_folder target dir)
  set(declared)
  foreach(dep IN LISTS ARGN)
    if(NOT dep MATCHES "^quillmox_" OR dep STREQUAL "quillmox_options")
      continue()
    endif()
    if(NOT TARGET ${dep})
      message(FATAL_ERROR "${target} uses ${dep}, which is not declared before it: libraries are "
        "declared bottom-up and use only those below them")
    endif()
    list(APPEND declared ${dep})
  endforeach()
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${dir})
  # One list entry per folder, "<folder>|<target>|<dep>,<dep>": a semicolon would split it.
  list(JOIN declared "," joined)
  set_property(GLOBAL APPEND PROPERTY QUILLMOX_INCLUDE_OWNERS "${folder}|${target}|${joined}")
  if(IS_DIRECTORY ${dir})
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.hpp)
  else()
    set(files ${dir})
  endif()
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.includes)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${QUILLMOX_INCLUDE_MANIFEST} -DTARGET_NAME=${target}
      -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DSTAMP=${stamp} -P ${QUILLMOX_CHECK_COMPONENT_INCLUDES}
    DEPENDS ${files} ${QUILLMOX_INCLUDE_MANIFEST} ${QUILLMOX_CHECK_COMPONENT_INCLUDES}
    COMMENT "Checking the includes of ${folder}" VERBATIM)
  add_custom_target(${target}_includes DEPENDS ${stamp})
  add_dependencies(${target} ${target}_includes)
endfunction()

# Called once, after every folder is configured.
function(quillmox_write_include_manifest)
  get_property(owners GLOBAL PROPERTY QUILLMOX_INCLUDE_OWNERS)
  set(text "# Written by the configure: every folder that a library owns, bottom-up.\n")
  string(APPEND text "set(QUILLMOX_OWNERS \"${owners}\")\n")
  file(CONFIGURE OUTPUT ${QUILLMOX_INCLUDE_MANIFEST} CONTENT "${text}" @ONLY)
endfunction()

# quillmox_library(<name> SOURCES ... [DEPS ...] [FOLDER <folder>])
# A component library: headers beside sources, included as "<component>/<file>.hpp". With FOLDER
# it owns that folder, whose includes are checked against DEPS (above).
function(quillmox_library name)
  cmake_parse_arguments(ARG "" "FOLDER" "SOURCES;DEPS" ${ARGN})
  add_library(${name} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC quillmox_options ${ARG_DEPS})
  if(ARG_FOLDER)
    quillmox_own_folder(${name} ${ARG_FOLDER} ${ARG_DEPS})
  endif()
endfunction()

# A gtest entry's time limit: the sanitizers make the heaviest random-stream tests several times
# slower (a minute of CPU and more), so on a busy machine their tree allows three times as long.
if(QUILLMOX_SANITIZE)
  set(QUILLMOX_TEST_TIMEOUT 900)
else()
  set(QUILLMOX_TEST_TIMEOUT 300)
endif()

# quillmox_test(<name> SOURCES ... [DEPS ...] [PREFIX <prefix>])
# One gtest executable; every test in it is a ctest entry of its own named <prefix>.<Suite>.<Test>
# (found when ctest runs), so `ctest -j` spreads one executable's tests over the processors and
# `ctest -R` picks single tests.
function(quillmox_test name)
  if(NOT QUILLMOX_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "PREFIX" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_PREFIX)
    set(ARG_PREFIX ${name})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE quillmox_options GTest::gtest GTest::gtest_main GTest::gmock ${ARG_DEPS})
  gtest_discover_tests(${name} TEST_PREFIX "${ARG_PREFIX}." WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${QUILLMOX_TEST_TIMEOUT} ENVIRONMENT "QUILLMOX_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# quillmox_component(<component> [DEPS ...] [TEST_DEPS ...] [EXCLUDE_DIRS ...])
# Builds library quillmox_<component> from every .cpp below the folder (tests/ and EXCLUDE_DIRS,
# which hold targets of their own, left out), and one test executable <component>_tests from every
# tests/*_test.cpp, so components grow without editing this file. One executable per component
# keeps links and disk small; its tests still run one per ctest entry.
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
  quillmox_own_folder(quillmox_${component} ${CMAKE_CURRENT_SOURCE_DIR} ${ARG_DEPS})
  # What EXCLUDE_DIRS holds is not this library's: a target of its own there checks it (in a tree
  # without that target, nobody does).
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(dir IN LISTS ARG_EXCLUDE_DIRS)
    set_property(GLOBAL APPEND PROPERTY QUILLMOX_INCLUDE_OWNERS "${folder}/${dir}|-|")
  endforeach()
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
  if(test_sources)
    quillmox_test(${component}_tests PREFIX ${component} SOURCES ${test_sources}
      DEPS quillmox_${component} ${support_lib} ${ARG_TEST_DEPS})
  endif()
endfunction()

# quillmox_sub_target(<component> <folder> [USES <folder>...] [DEPS ...])
# Library quillmox_<component>_<folder> from the .cpp files below <component>/<folder>/, one layer
# of a component whose tests stay the component's one executable (quillmox_component with every
# layer in EXCLUDE_DIRS and the top layer in DEPS). USES names the layers below it that it builds
# on, each of which must already be declared: layers go bottom-up, so none can use itself or one
# above it. Its includes are checked as every library's are, with the layers of USES declared.
function(quillmox_sub_target component folder)
  cmake_parse_arguments(ARG "" "" "USES;DEPS" ${ARGN})
  set(name quillmox_${component}_${folder})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
  set(layers)
  foreach(used IN LISTS ARG_USES)
    if(NOT TARGET quillmox_${component}_${used})
      message(FATAL_ERROR "${component}/${folder} uses ${component}/${used}, which is not declared "
        "before it: layers are declared bottom-up and use only those below them")
    endif()
    list(APPEND layers quillmox_${component}_${used})
  endforeach()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(sources)
    quillmox_library(${name} SOURCES ${sources} DEPS ${layers} ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE quillmox_options ${layers} ${ARG_DEPS})
  endif()
  quillmox_own_folder(${name} ${dir} ${layers} ${ARG_DEPS})
endfunction()

# quillmox_fuzz_instrument(<library>...)
# Compiles the project libraries given, and every project library they link in turn, with
# coverage feedback and the address and undefined-behaviour sanitizers (fuzz build only), so a
# fuzzer is guided by, and checks, the code it drives rather than only its own file. Whatever
# links an instrumented library then needs the sanitizer runtimes, which provide the coverage
# hooks too.
function(quillmox_fuzz_instrument)
  foreach(lib IN LISTS ARGN)
    if(NOT TARGET ${lib} OR NOT lib MATCHES "^quillmox_" OR lib STREQUAL "quillmox_options")
      continue()
    endif()
    get_property(done TARGET ${lib} PROPERTY QUILLMOX_FUZZ_INSTRUMENTED)
    if(done)
      continue()
    endif()
    set_property(TARGET ${lib} PROPERTY QUILLMOX_FUZZ_INSTRUMENTED TRUE)
    get_target_property(type ${lib} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${lib} INTERFACE_LINK_LIBRARIES)
    else()
      # clang 14's function sanitizer breaks code generation of coroutine bodies (Asio awaitables).
      target_compile_options(${lib} PRIVATE
        -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function)
      target_link_options(${lib} INTERFACE -fsanitize=address,undefined)
      get_target_property(deps ${lib} LINK_LIBRARIES)
    endif()
    if(deps)
      quillmox_fuzz_instrument(${deps})
    endif()
  endforeach()
endfunction()

# quillmox_fuzz_target(<name> DEPS <library>...)
# One libFuzzer executable from <name>.cpp beside the calling CMakeLists.txt, its libraries
# instrumented as above, and part of the `fuzzers` target that builds them all.
function(quillmox_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize=function)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE quillmox_options ${ARG_DEPS})
  quillmox_fuzz_instrument(${ARG_DEPS})
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers ${name})
endfunction()

# quillmox_node_tests(<prefix> FILES ... [NODE_ARGS ...] [ENVIRONMENT ...] [TIMEOUT s] [PROCESSORS n])
# One ctest entry <prefix>.<stem> per node:test file, so `ctest -j` runs the files side by side
# and schedules each by the processors it takes (a browser file starts its own chromium).
function(quillmox_node_tests prefix)
  cmake_parse_arguments(ARG "" "TIMEOUT;PROCESSORS" "FILES;NODE_ARGS;ENVIRONMENT" ${ARGN})
  find_program(NODE_EXECUTABLE node REQUIRED)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(NOT ARG_PROCESSORS)
    set(ARG_PROCESSORS 1)
  endif()
  foreach(file IN LISTS ARG_FILES)
    get_filename_component(stem ${file} NAME)
    string(REGEX REPLACE "\\.test\\.mjs$" "" stem ${stem})
    add_test(NAME ${prefix}.${stem} COMMAND ${NODE_EXECUTABLE} ${ARG_NODE_ARGS} --test ${file})
    set_tests_properties(${prefix}.${stem} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
      PROCESSORS ${ARG_PROCESSORS} ENVIRONMENT "${ARG_ENVIRONMENT}")
  endforeach()
endfunction()
