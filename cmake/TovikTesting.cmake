# Helpers that every module uses to declare its library and its tests.
include(GoogleTest)

# tovik_module(<target> SOURCES ... [LIBS ...]): a static library of one concern, linked into tovik.
function(tovik_module target)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS;PUBLIC_LIBS" ${ARGN})
  add_library(${target} STATIC ${M_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${M_PUBLIC_LIBS} PRIVATE ${M_LIBS})
  set_property(GLOBAL APPEND PROPERTY TOVIK_MODULES ${target})
endfunction()

# The libraries that put a display in a binary: compiling against them costs most of the build.
set(TOVIK_GUI_LIBRARIES PkgConfig::GTK PkgConfig::WEBKIT)

# tovik_links_gui(<out> <libs...>): whether linking <libs> reaches GTK or WebKit, through every
# library they link in turn (the private links of static libraries included).
function(tovik_links_gui out)
  set(todo ${ARGN})
  set(seen "")
  set(found FALSE)
  while(todo)
    list(POP_FRONT todo lib)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
    if(lib IN_LIST seen OR lib MATCHES "^\\$<")
      continue()
    endif()
    list(APPEND seen "${lib}")
    if(lib IN_LIST TOVIK_GUI_LIBRARIES)
      set(found TRUE)
      break()
    endif()
    if(NOT TARGET "${lib}")
      continue()
    endif()
    get_target_property(aliased "${lib}" ALIASED_TARGET)
    if(aliased)
      list(APPEND todo "${aliased}")
      continue()
    endif()
    get_target_property(imported "${lib}" IMPORTED)
    get_target_property(type "${lib}" TYPE)
    if(NOT imported AND NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links "${lib}" LINK_LIBRARIES)
      if(links)
        list(APPEND todo ${links})
      endif()
    endif()
    get_target_property(links "${lib}" INTERFACE_LINK_LIBRARIES)
    if(links)
      list(APPEND todo ${links})
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# tovik_gtest(<name> SOURCES ... LIBS ...): a GoogleTest binary; every test runs with its own HOME.
# The sanitizer build leaves out the tests that need a display (they stay as targets, unbuilt).
function(tovik_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(TOVIK_SANITIZE)
    tovik_links_gui(gui ${T_LIBS})
    if(gui OR "gui" IN_LIST T_LABELS)
      add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
      target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
      return()
    endif()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    TOVIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TOVIK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/isolated)
  set(own_display "")
  if("input" IN_LIST T_LABELS)
    set(own_display "TOVIK_OWN_DISPLAY=1")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${name}."
    PROPERTIES LABELS "unit;${T_LABELS}" TIMEOUT 600 ENVIRONMENT "${own_display}")
endfunction()

# tovik_pytest(<name> <file> [DEPENDS targets...] [LABELS ...]): a process-level pytest file.
function(tovik_pytest name file)
  cmake_parse_arguments(P "" "TIMEOUT" "DEPENDS;LABELS" ${ARGN})
  if(NOT P_TIMEOUT)
    set(P_TIMEOUT 600)
  endif()
  add_test(NAME ${name}
    COMMAND ${CMAKE_SOURCE_DIR}/tests/isolated /usr/bin/python3 -m pytest -q -p no:cacheprovider
            ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  set_tests_properties(${name} PROPERTIES
    LABELS "integration;${P_LABELS}" TIMEOUT ${P_TIMEOUT}
    ENVIRONMENT "TOVIK_BIN=${CMAKE_BINARY_DIR}/bin/tovik;TOVIK_BUILD_DIR=${CMAKE_BINARY_DIR};TOVIK_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if("input" IN_LIST P_LABELS)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "TOVIK_OWN_DISPLAY=1")
  endif()
endfunction()

# tovik_fuzzer(fuzz_<name> SOURCES ... LIBS ...): a libFuzzer target of the TOVIK_FUZZ build, built
# as build-fuzz/fuzz/fuzz_<name>; its hand-written seeds live in tests/fuzz/corpus/<name>/ (scripts/fuzz
# adds seeds made from tests/fixtures). Its libraries may not reach GTK or WebKit.
function(tovik_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  tovik_links_gui(gui ${F_LIBS})
  if(gui)
    message(FATAL_ERROR "fuzz target ${name} links a library that needs a display (${F_LIBS})")
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()
