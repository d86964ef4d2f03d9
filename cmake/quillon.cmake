# quillon_module(NAME [DEPS dep...]): a static library quillon_NAME from the
# .cc files of src/NAME (tests and mains live elsewhere).
function(quillon_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_library(quillon_${name} STATIC ${srcs})
  target_include_directories(quillon_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(quillon_${name} PUBLIC ${ARG_DEPS})
endfunction()

# quillon_test(NAME SOURCES... [DEPS dep...] [CONTROLPLANE [ADMISSION]]): a
# GoogleTest executable registered with CTest. CONTROLPLANE tests need the
# local control plane, which the controlplane fixture of tests/ starts once
# per run; with ADMISSION they get a second one whose API server runs the
# ServiceAccount admission plugin (fixture controlplane_admission).
function(quillon_test name)
  cmake_parse_arguments(ARG "CONTROLPLANE;ADMISSION" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # Header-only helpers of every test (tests/testing/*.h).
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(ARG_CONTROLPLANE)
    target_link_libraries(${name} PRIVATE quillon_testing)
    set(fixture controlplane)
    set(dir ${QUILLON_CONTROLPLANE_DIR})
    if(ARG_ADMISSION)
      set(fixture controlplane_admission)
      set(dir ${QUILLON_ADMISSION_CONTROLPLANE_DIR})
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES FIXTURES_REQUIRED ${fixture}
                 ENVIRONMENT "QUILLON_CONTROLPLANE_DIR=${dir}"
                 LABELS integration)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit)
  endif()
endfunction()
