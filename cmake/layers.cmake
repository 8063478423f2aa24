# The layers, bottom up: a package may use packages of its own layer and those below, never
# one above. Each library target has its place here; a target missing from the table fails
# the configuration, so a new package is placed before it builds. Names not listed at all
# among the DEPS (system libraries, PkgConfig:: targets) are not checked.
set(QD_LAYERS
  "core: qarn"
  "readers and helpers: qarnrf gxml parser eventhandler csv ini normalize id strings os sqlite password"
  "documents, risk, charts, sessions: document risk graphs session"
  "store and resolver: divore2 divore divore_index fn svn"
  "web framework: tessim acme"
  "page objects: fa sqlobj html files rel spreadsheet svg context zarvoqd1"
  "server assembly: vantor_tessim assembly"
  "programs: qdserver launcher launcher_program")

# The index of the layer holding the target into out_var; -1 when it has none.
function(qd_layer_of target out_var)
  set(i 0)
  foreach(layer IN LISTS QD_LAYERS)
    string(REGEX REPLACE "^[^:]*: *" "" members "${layer}")
    separate_arguments(members)
    if(target IN_LIST members)
      set(${out_var} ${i} PARENT_SCOPE)
      return()
    endif()
    math(EXPR i "${i} + 1")
  endforeach()
  set(${out_var} -1 PARENT_SCOPE)
endfunction()

# Fails the configuration when the package is in no layer or uses a package of a layer
# above its own.
function(qd_check_layers name)
  qd_layer_of(${name} own)
  if(own EQUAL -1)
    message(FATAL_ERROR "package ${name} has no layer: add it to QD_LAYERS in cmake/layers.cmake")
  endif()
  list(GET QD_LAYERS ${own} own_layer)
  foreach(dep IN LISTS ARGN)
    qd_layer_of(${dep} layer)
    if(layer GREATER own)
      list(GET QD_LAYERS ${layer} dep_layer)
      string(REGEX REPLACE ":.*" "" dep_layer "${dep_layer}")
      string(REGEX REPLACE ":.*" "" own_layer_name "${own_layer}")
      message(FATAL_ERROR "package ${name} (${own_layer_name}) may not use ${dep} (${dep_layer}): "
                          "the layers are listed in QD_LAYERS in cmake/layers.cmake")
    endif()
  endforeach()
endfunction()
