# cmake -DPACKAGE=<target> -DDEPS=<dep>,<dep> -P cmake/check_layers.cmake: the layer check of
# qd_package on its own, for the tests of the check.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)
string(REPLACE "," ";" deps "${DEPS}")
qd_check_layers(${PACKAGE} ${deps})
message(STATUS "layers ok: ${PACKAGE}")
