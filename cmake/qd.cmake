# One package = one folder under src/ = one static library named after the folder.
# Sources are the folder's *.cpp files; tests beside them are sorted by suffix:
#   *_integration_test.cpp -> label "integration", *_e2e_test.cpp -> "e2e",
#   any other *_test.cpp   -> label "unit".
# INTEGRATION_FIXTURES names CTest fixtures (servers started once) the integration tests need.
# INTEGRATION_LOCKS names resources the integration tests hold one at a time (a server port).
# Each label gets one test executable per package, registered with CTest (each case a test of
# its own, except the e2e executable: one test, so that its cases share one browser).

add_custom_target(unit_tests)
add_custom_target(integration_tests)

# qd_pkg(NAME module...): a pkg-config dependency as the global target PkgConfig::NAME,
# declared by any package that needs it (once).
function(qd_pkg name)
  if(NOT TARGET PkgConfig::${name})
    pkg_check_modules(${name} REQUIRED IMPORTED_TARGET GLOBAL ${ARGN})
  endif()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)

# qd_check_includes(target DEPS ... TEST_DEPS ...): the build checks the #include lines of the
# files in the current folder against the target's layer and dependencies
# (cmake/check_includes.cmake); the folder is recorded for the map of packages that
# qd_write_package_map writes once every package is known.
function(qd_check_includes name)
  cmake_parse_arguments(C "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY QD_PACKAGES ${name})
  set_property(GLOBAL PROPERTY QD_PKG_${name}_DIR ${dir})
  set_property(GLOBAL PROPERTY QD_PKG_${name}_DEPS ${C_DEPS})
  set_property(GLOBAL PROPERTY QD_PKG_${name}_TEST_DEPS ${C_TEST_DEPS})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(map ${PROJECT_BINARY_DIR}/packages.cmake)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}_includes.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSRC=${PROJECT_SOURCE_DIR}/src -DMAP=${map} -DPACKAGE=${name}
            -DSTAMP=${stamp} -P ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake
    DEPENDS ${files} ${map} ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake
            ${PROJECT_SOURCE_DIR}/cmake/layers.cmake
    COMMENT "Checking the includes of ${name}"
    VERBATIM)
  add_custom_target(${name}_includes ALL DEPENDS ${stamp})
  add_dependencies(${name} ${name}_includes)
endfunction()

# Writes the map of packages that the include checks read (rewritten only when it changes).
function(qd_write_package_map)
  get_property(packages GLOBAL PROPERTY QD_PACKAGES)
  set(text "set(QD_PACKAGES ${packages})\n")
  foreach(p IN LISTS packages)
    foreach(field DIR DEPS TEST_DEPS)
      get_property(value GLOBAL PROPERTY QD_PKG_${p}_${field})
      string(APPEND text "set(QD_PKG_${p}_${field} ${value})\n")
    endforeach()
    get_property(dir GLOBAL PROPERTY QD_PKG_${p}_DIR)
    string(APPEND text "set(QD_DIR_${dir} ${p})\n")
  endforeach()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/packages.cmake CONTENT "${text}" @ONLY)
endfunction()

function(qd_package name)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS;INTEGRATION_FIXTURES;INTEGRATION_LOCKS" ${ARGN})
  qd_check_layers(${name} ${P_DEPS})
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
      target_link_libraries(${exe} PRIVATE ${name} ${P_TEST_DEPS} testing_paths GTest::gmock GTest::gtest_main)
      target_compile_options(${exe} PRIVATE ${QD_TEST_COMPILE_OPTIONS})
      set(fixtures "")
      if(label STREQUAL "integration" AND P_INTEGRATION_FIXTURES)
        set(fixtures FIXTURES_REQUIRED "${P_INTEGRATION_FIXTURES}")
      endif()
      if(label STREQUAL "integration" AND P_INTEGRATION_LOCKS)
        list(APPEND fixtures RESOURCE_LOCK "${P_INTEGRATION_LOCKS}")
      endif()
      if(label STREQUAL "e2e")
        # One test process for all cases of a package: they share one browser.
        add_test(NAME ${exe} COMMAND ${exe})
        set_tests_properties(${exe} PROPERTIES LABELS e2e TIMEOUT 900)
      else()
        gtest_discover_tests(${exe} PROPERTIES LABELS ${label} ${fixtures} DISCOVERY_TIMEOUT 60)
      endif()
      if(label STREQUAL "unit" OR label STREQUAL "integration")
        add_dependencies(${label}_tests ${exe})
      endif()
    endif()
  endforeach()
  qd_check_includes(${name} DEPS ${P_DEPS} TEST_DEPS ${P_TEST_DEPS})
endfunction()

# qd_embed_tree(target dir symbol): packs the directory (hidden files included) into an
# uncompressed tar at build time and links it into the target with the assembler's .incbin,
# between the symbols <symbol> and <symbol>_end (see vantor/fn/tree.h). A generated C array
# would be too slow to compile for trees of several MB. A directory the build makes names what
# it is made from with DEPENDS (a stamp file written when it is complete).
function(qd_embed_tree target dir symbol)
  cmake_parse_arguments(E "" "" "DEPENDS" ${ARGN})
  get_filename_component(dir ${dir} ABSOLUTE)
  if(E_DEPENDS)
    set(files ${E_DEPENDS})
  else()
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*)
  endif()
  set(tar ${CMAKE_CURRENT_BINARY_DIR}/${symbol}.tar)
  add_custom_command(OUTPUT ${tar}
    COMMAND ${CMAKE_COMMAND} -E tar cf ${tar} --format=pax -- .
    WORKING_DIRECTORY ${dir}
    DEPENDS ${files}
    COMMENT "Packing ${dir} into ${symbol}.tar"
    VERBATIM)
  set(src ${CMAKE_CURRENT_BINARY_DIR}/${symbol}_tree.c)
  # ccache does not cache sources holding .incbin, so a changed tar is always relinked.
  file(CONFIGURE OUTPUT ${src} CONTENT [=[
__asm__(".section .rodata\n"
        ".global @symbol@\n"
        ".type @symbol@, %object\n"
        ".balign 16\n"
        "@symbol@:\n"
        ".incbin \"@tar@\"\n"
        ".global @symbol@_end\n"
        "@symbol@_end:\n"
        ".byte 0\n"
        ".previous\n");
]=] @ONLY)
  # Alone, so that the dependency on the tar holds in unity builds too.
  set_source_files_properties(${src} PROPERTIES OBJECT_DEPENDS ${tar} SKIP_UNITY_BUILD_INCLUSION ON)
  target_sources(${target} PRIVATE ${src})
endfunction()
