# Fails when a source file includes a header of a layer above its own, or an
# internal header of another subsystem. Run as
#   cmake -DSOURCE_DIR=<checkout> -P CheckIncludes.cmake
#
# The layers, lowest first: support < object, ir < jit < loader < engine <
# tools. object and ir sit side by side and do not include each other. The
# stand-in back end in codegen/ builds on ir, support and jit only. The public
# C headers (include/vexa-c) are plain declarations anyone may include.
# Tests and benchmarks may include anything and are not checked.
#
# A header whose name ends in "Internal.h" belongs to its own subsystem, and
# no public header includes one.
cmake_minimum_required(VERSION 3.25)

set(allowed_support support)
set(allowed_object object support)
set(allowed_ir ir support)
set(allowed_jit jit ir object support)
set(allowed_loader loader jit ir object support)
set(allowed_engine engine loader jit ir object support)
set(allowed_codegen codegen jit ir support)
set(allowed_tools tools engine loader jit ir object support codegen)
set(allowed_include)
set(subsystems support object ir jit loader engine codegen tools)

set(violations "")
foreach(subsystem IN LISTS subsystems ITEMS include)
  if(NOT IS_DIRECTORY "${SOURCE_DIR}/${subsystem}")
    continue()
  endif()
  file(GLOB_RECURSE files LIST_DIRECTORIES false
    "${SOURCE_DIR}/${subsystem}/*.h" "${SOURCE_DIR}/${subsystem}/*.hpp"
    "${SOURCE_DIR}/${subsystem}/*.c" "${SOURCE_DIR}/${subsystem}/*.cpp")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    file(RELATIVE_PATH shown "${SOURCE_DIR}" "${file}")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1"
             included "${line}")
      string(REGEX MATCH "^[^/]+" first "${included}")
      if(first STREQUAL "vexa-c")
        continue()
      endif()
      list(FIND subsystems "${first}" known)
      if(known EQUAL -1)
        continue() # a header next to the file, or a system header
      endif()
      list(FIND allowed_${subsystem} "${first}" permitted)
      if(permitted EQUAL -1)
        string(APPEND violations
               "${shown}: includes \"${included}\", above its layer\n")
      elseif(NOT first STREQUAL subsystem AND included MATCHES "Internal\\.h$")
        string(APPEND violations
               "${shown}: includes \"${included}\", internal to ${first}/\n")
      elseif(included MATCHES "Internal\\.h$" AND shown MATCHES "\\.h$" AND
             NOT shown MATCHES "Internal\\.h$")
        # Whoever includes a public header would get the internal one too.
        string(APPEND violations
               "${shown}: a public header includes \"${included}\"\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "Includes that break the layering:\n${violations}")
endif()
message(STATUS "No include runs upward between subsystems")
