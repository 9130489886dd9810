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

# tovik_gtest(<name> SOURCES ... LIBS ...): a GoogleTest binary; every test runs with its own HOME.
function(tovik_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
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
