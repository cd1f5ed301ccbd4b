# lorvane_component(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# Declares the library lorvane_<name> (alias lorvane::<name>) for one folder under src/.
# Includes start at src/, so every header is reached as "<name>/<file>.h".
function(lorvane_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(lorvane_${name} STATIC ${ARG_SOURCES})
  add_library(lorvane::${name} ALIAS lorvane_${name})
  target_include_directories(lorvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(lorvane_${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# lorvane_test(<component> SOURCES ... [DEPS ...])
# One GoogleTest binary per component, tests discovered by CTest; `unit_tests` builds them all.
function(lorvane_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_test ${ARG_SOURCES})
  add_dependencies(unit_tests ${name}_test)
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} lorvane::testing GTest::gtest GTest::gmock
                                             GTest::gtest_main)
  set(properties LABELS unit)
  if(LORVANE_TEST_ENV_MODIFICATION)
    list(APPEND properties ENVIRONMENT_MODIFICATION "${LORVANE_TEST_ENV_MODIFICATION}")
  endif()
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# lorvane_program_test(<test>...)
# Tests that start our programs get the tree's sanitizer settings, as the unit tests do, and their
# deadlines grow by LORVANE_TEST_TIME_FACTOR in trees whose programs run slowly.
function(lorvane_program_test)
  set(changes LORVANE_E2E_TIME_FACTOR=set:${LORVANE_TEST_TIME_FACTOR})
  if(LORVANE_TEST_ENV_MODIFICATION)
    list(APPEND changes "${LORVANE_TEST_ENV_MODIFICATION}")
  endif()
  foreach(test IN LISTS ARGN)
    set_tests_properties(${test} PROPERTIES ENVIRONMENT_MODIFICATION "${changes}")
    get_test_property(${test} TIMEOUT timeout)
    if(timeout)
      math(EXPR timeout "${timeout} * ${LORVANE_TEST_TIME_FACTOR}")
      set_tests_properties(${test} PROPERTIES TIMEOUT ${timeout})
    endif()
  endforeach()
endfunction()
