# One package = one folder under src/ = one static library named after the folder.
# Sources are the folder's *.cpp files; tests beside them are sorted by suffix:
#   *_integration_test.cpp -> label "integration", *_e2e_test.cpp -> "e2e",
#   any other *_test.cpp   -> label "unit".
# Each label gets one test executable per package, registered with CTest.

add_custom_target(unit_tests)

# qd_pkg(NAME module...): a pkg-config dependency as the global target PkgConfig::NAME,
# declared by any package that needs it (once).
function(qd_pkg name)
  if(NOT TARGET PkgConfig::${name})
    pkg_check_modules(${name} REQUIRED IMPORTED_TARGET GLOBAL ${ARGN})
  endif()
endfunction()

function(qd_package name)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources ${all_sources})
  list(FILTER lib_sources EXCLUDE REGEX "_test\\.cpp$")
  if(lib_sources)
    add_library(${name} STATIC ${lib_sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${P_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${P_DEPS})
  endif()

  set(tests ${all_sources})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  set(integration ${tests})
  list(FILTER integration INCLUDE REGEX "_integration_test\\.cpp$")
  set(e2e ${tests})
  list(FILTER e2e INCLUDE REGEX "_e2e_test\\.cpp$")
  set(unit ${tests})
  list(FILTER unit EXCLUDE REGEX "_(integration|e2e)_test\\.cpp$")
  foreach(label unit integration e2e)
    if(${label})
      set(exe ${name}_${label}_test)
      add_executable(${exe} ${${label}})
      target_link_libraries(${exe} PRIVATE ${name} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
      target_compile_definitions(${exe} PRIVATE QD_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                QD_BINARY_DIR="${PROJECT_BINARY_DIR}")
      gtest_discover_tests(${exe} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
      if(label STREQUAL "unit")
        add_dependencies(unit_tests ${exe})
      endif()
    endif()
  endforeach()
endfunction()
