# Static recompilation at build time.
#
# zv_add_recompiled_module(NAME ROM rom [ID id] [MANIFESTS file...] [HOOKS file...] [UNITS n]
#                          [OPT level] [BUILTIN] [STYLE exact|fused] [DEPENDS target...])
# runs tools/recomp over ROM (and the manifests) into ${CMAKE_BINARY_DIR}/recomp/NAME and
# compiles the generated tree as the object library NAME; linking it into a program
# registers the module (id ID, default NAME) before main(). BUILTIN makes it the title's
# tree (the built-in dispatch tables). OPT is the optimisation level of the generated
# code (default 1). HOOKS are native-entry hook tables: the bodies of the routines they name
# call those natives first, so the program must link them. STYLE is the cycle accounting
# of the entries the manifests give no style (default exact). DEPENDS names targets that
# produce the ROM.

file(GLOB recomp_srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tools/recomp/*.cpp")
add_executable(recomp ${recomp_srcs} "${CMAKE_SOURCE_DIR}/base/digest.cpp")
target_include_directories(recomp PRIVATE "${CMAKE_SOURCE_DIR}")
set_target_properties(recomp PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tools")

function(zv_add_recompiled_module name)
  cmake_parse_arguments(A "BUILTIN" "ROM;ID;UNITS;OPT;STYLE" "MANIFESTS;HOOKS;DEPENDS" ${ARGN})
  if(NOT A_ROM)
    message(FATAL_ERROR "zv_add_recompiled_module(${name}): ROM is required")
  endif()
  if(NOT A_ID)
    set(A_ID "${name}")
  endif()
  if(NOT A_UNITS)
    set(A_UNITS 4)
  endif()
  if(NOT DEFINED A_OPT)
    set(A_OPT 1)
  endif()
  set(dir "${CMAKE_BINARY_DIR}/recomp/${name}")
  file(MAKE_DIRECTORY "${dir}")
  set(outputs "${dir}/bodies.h" "${dir}/module.cpp")
  math(EXPR last "${A_UNITS} - 1")
  foreach(k RANGE ${last})
    list(APPEND outputs "${dir}/bodies_${k}.cpp")
  endforeach()
  set(args "${A_ROM}" --out "${dir}" --id "${A_ID}" --units ${A_UNITS})
  foreach(m IN LISTS A_MANIFESTS)
    list(APPEND args --manifest "${m}")
  endforeach()
  foreach(h IN LISTS A_HOOKS)
    list(APPEND args --hooks "${h}")
  endforeach()
  if(A_BUILTIN)
    list(APPEND args --builtin)
  endif()
  if(A_STYLE)
    list(APPEND args --style "${A_STYLE}")
  endif()
  add_custom_command(OUTPUT ${outputs}
    COMMAND $<TARGET_FILE:recomp> ${args}
    DEPENDS recomp "${A_ROM}" ${A_MANIFESTS} ${A_HOOKS} ${A_DEPENDS}
    COMMENT "Recompiling ${A_ID}"
    VERBATIM)
  list(FILTER outputs EXCLUDE REGEX "\\.h$")
  add_library(${name} OBJECT ${outputs})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}" "${dir}")
  target_compile_options(${name} PRIVATE -O${A_OPT} -Wno-unused-label -Wno-unused-variable)
  if(A_DEPENDS)
    add_dependencies(${name} ${A_DEPENDS})
  endif()
endfunction()
