# Runs the program's "--version" and compares it with the expected text,
# in which the host facts (the default target and the CPU name, which
# differ between machines) are filled in from what the same program reports
# through its test-only option.
cmake_minimum_required(VERSION 3.25)
set(command)
if(EMULATOR)
  list(APPEND command "${EMULATOR}")
endif()
list(APPEND command "${PROGRAM}")
execute_process(COMMAND ${command} -test-host-facts
  OUTPUT_VARIABLE facts RESULT_VARIABLE facts_exit)
if(NOT facts_exit STREQUAL "0")
  message(FATAL_ERROR "host facts: exit ${facts_exit}")
endif()
string(REPLACE "\r" "" facts "${facts}")
string(REPLACE "\n" ";" facts "${facts}")
list(GET facts 0 DEFAULT_TARGET)
list(GET facts 1 HOST_CPU)
file(READ "${EXPECTED}" expected)
string(REPLACE "@WEB_ADDRESS@" "${WEB_ADDRESS}" expected "${expected}")
string(REPLACE "@VERSION@" "${VERSION}" expected "${expected}")
string(REPLACE "@DEFAULT_TARGET@" "${DEFAULT_TARGET}" expected "${expected}")
string(REPLACE "@HOST_CPU@" "${HOST_CPU}" expected "${expected}")
foreach(flag --version -version)
  execute_process(COMMAND ${command} ${flag}
    OUTPUT_VARIABLE actual ERROR_VARIABLE errors RESULT_VARIABLE exit_code)
  if(NOT exit_code STREQUAL "0" OR NOT errors STREQUAL "" OR
     NOT actual STREQUAL expected)
    message(FATAL_ERROR "${flag}: exit ${exit_code}\n--- expected ---\n"
      "${expected}--- actual ---\n${actual}--- standard error ---\n${errors}")
  endif()
endforeach()
