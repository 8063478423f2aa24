# cmake -DSRC=<src> -DMAP=<packages.cmake> -DPACKAGE=<target> [-DSTAMP=<file>] -P check_includes.cmake
#
# The layer check of the #include lines of one package, run by the build (qd_package): the
# link check alone lets a header-only include of any package pass, since every target
# exports src/ as its include root. A quoted include of a header below src/ names the
# package whose folder holds it; for a file of PACKAGE, that package must be PACKAGE itself,
# or one of its DEPS (which passed the link check of the layers), or, for a test file
# (*_test.cpp, testing*.h), one of its TEST_DEPS. An internal/ header is for its own
# package only. MAP (written by the configuration) sets QD_PACKAGES and, for each, its
# folder below src/ (QD_PKG_<t>_DIR), DEPS and TEST_DEPS, and QD_DIR_<folder> = target.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)
include(${MAP})

# The package whose folder holds the path below src/ (the nearest one up), or "" for none.
function(qd_owner_of path out_var)
  get_filename_component(dir "${path}" DIRECTORY)
  while(NOT dir STREQUAL "")
    if(DEFINED QD_DIR_${dir})
      set(${out_var} ${QD_DIR_${dir}} PARENT_SCOPE)
      return()
    endif()
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
  set(${out_var} "" PARENT_SCOPE)
endfunction()

set(own_dir ${QD_PKG_${PACKAGE}_DIR})
qd_layer_of(${PACKAGE} own_layer)
file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/${own_dir}/*.h ${SRC}/${own_dir}/*.cpp)
set(problems "")
foreach(file IN LISTS files)
  qd_owner_of(${file} owner)
  if(NOT owner STREQUAL PACKAGE)
    continue() # a package inside this one's folder
  endif()
  get_filename_component(base ${file} NAME)
  set(allowed ${QD_PKG_${PACKAGE}_DEPS})
  if(base MATCHES "_test\\.cpp$" OR base MATCHES "^testing.*\\.h$")
    list(APPEND allowed ${QD_PKG_${PACKAGE}_TEST_DEPS})
  endif()
  file(STRINGS ${SRC}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
    if(NOT EXISTS ${SRC}/${header})
      continue() # not a header of the tree
    endif()
    qd_owner_of(${header} target)
    if(target STREQUAL "" OR target STREQUAL PACKAGE)
      continue()
    endif()
    string(LENGTH "${QD_PKG_${target}_DIR}/" prefix)
    string(SUBSTRING "${header}" ${prefix} -1 inside)
    qd_layer_of(${target} layer)
    if(inside MATCHES "^internal/")
      list(APPEND problems "${file}: includes ${header}, an internal header of ${target}")
    elseif(layer GREATER own_layer AND NOT target IN_LIST allowed)
      list(GET QD_LAYERS ${layer} name)
      string(REGEX REPLACE ":.*" "" name "${name}")
      list(APPEND problems "${file}: includes ${header} of ${target} (${name}), a layer above")
    elseif(NOT target IN_LIST allowed)
      list(APPEND problems "${file}: includes ${header} of ${target}, which is not among its DEPS")
    endif()
  endforeach()
endforeach()
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "package ${PACKAGE}: includes outside its dependencies:\n  ${text}\n"
                      "(list the package in its qd_package DEPS, or TEST_DEPS for tests; "
                      "the layers are listed in cmake/layers.cmake)")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
message(STATUS "includes ok: ${PACKAGE}")
