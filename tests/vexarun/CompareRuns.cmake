# Runs the reference executable (the objects linked by GCC) and vexarun on
# the same objects, both with PROGRAM_ARGS (through EMULATOR when set), and
# requires the same standard output, standard error and exit status, byte
# for byte.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" PROGRAM_ARGS "${PROGRAM_ARGS}")
string(REPLACE "|" ";" VEXARUN_ARGS "${VEXARUN_ARGS}")
set(prefix)
if(EMULATOR)
  set(prefix "${EMULATOR}")
endif()
string(RANDOM LENGTH 12 capture)
set(capture "${CMAKE_CURRENT_BINARY_DIR}/corpus-capture-${capture}")
execute_process(COMMAND ${prefix} "${REFERENCE}" ${PROGRAM_ARGS}
  WORKING_DIRECTORY "${WORKING_DIRECTORY}" INPUT_FILE /dev/null
  OUTPUT_FILE "${capture}.linked.out" ERROR_FILE "${capture}.linked.err"
  RESULT_VARIABLE linked_exit)
execute_process(COMMAND ${prefix} "${VEXARUN}" ${VEXARUN_ARGS} -- ${PROGRAM_ARGS}
  WORKING_DIRECTORY "${WORKING_DIRECTORY}" INPUT_FILE /dev/null
  OUTPUT_FILE "${capture}.run.out" ERROR_FILE "${capture}.run.err"
  RESULT_VARIABLE run_exit)

set(failed FALSE)
foreach(stream out err)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files
    "${capture}.linked.${stream}" "${capture}.run.${stream}"
    RESULT_VARIABLE different OUTPUT_QUIET ERROR_QUIET)
  if(different)
    file(READ "${capture}.linked.${stream}" linked)
    file(READ "${capture}.run.${stream}" run)
    message("standard ${stream} differs\n--- linked ---\n${linked}\n--- vexarun ---\n${run}\n---")
    set(failed TRUE)
  endif()
endforeach()
if(NOT linked_exit STREQUAL run_exit)
  message("exit status: linked ${linked_exit}, vexarun ${run_exit}")
  set(failed TRUE)
endif()
file(REMOVE "${capture}.linked.out" "${capture}.linked.err" "${capture}.run.out"
  "${capture}.run.err")
if(failed)
  message(FATAL_ERROR "vexarun and the linked program differ")
endif()
