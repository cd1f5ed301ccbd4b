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
# One GoogleTest binary per component, tests discovered by CTest.
function(lorvane_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_test ${ARG_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} lorvane::testing GTest::gtest GTest::gmock
                                             GTest::gtest_main)
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
endfunction()
