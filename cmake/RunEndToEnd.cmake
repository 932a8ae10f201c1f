# Runs PROGRAM (through EMULATOR when set) with INPUT as standard input and
# compares standard output, standard error and the exit code exactly.
set(command)
if(EMULATOR)
  list(APPEND command "${EMULATOR}")
endif()
list(APPEND command "${PROGRAM}")
if(ARGS)
  list(APPEND command ${ARGS})
endif()
if(NOT INPUT)
  set(INPUT /dev/null)
endif()
# The comparison is done on files, byte for byte: CMake's output variables
# and file(READ) both drop the carriage return of every CR LF pair, which
# would hide exactly the bytes a Windows test must check.
string(RANDOM LENGTH 12 capture)
set(capture "${CMAKE_CURRENT_BINARY_DIR}/e2e-capture-${capture}")
execute_process(COMMAND ${command}
  INPUT_FILE "${INPUT}"
  OUTPUT_FILE "${capture}.stdout"
  ERROR_FILE "${capture}.stderr"
  RESULT_VARIABLE actual_exit)

set(failed FALSE)
function(expect_text what expected_file actual_file)
  if(expected_file)
    file(READ "${expected_file}" expected)
  else()
    set(expected "")
  endif()
  if(CRLF)
    string(REPLACE "\n" "\r\n" expected "${expected}")
  endif()
  file(WRITE "${actual_file}.expected" "${expected}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${actual_file}.expected" "${actual_file}"
    RESULT_VARIABLE different OUTPUT_QUIET ERROR_QUIET)
  if(different)
    file(READ "${actual_file}" actual)
    file(SIZE "${actual_file}.expected" expected_size)
    file(SIZE "${actual_file}" actual_size)
    message("${what} differs (expected ${expected_size} bytes, got ${actual_size}; carriage returns are not shown).\n--- expected (${expected_file}) ---\n${expected}\n--- actual ---\n${actual}\n---")
    set(failed TRUE PARENT_SCOPE)
  endif()
  file(REMOVE "${actual_file}" "${actual_file}.expected")
endfunction()
expect_text("standard output" "${EXPECT_STDOUT}" "${capture}.stdout")
expect_text("standard error" "${EXPECT_STDERR}" "${capture}.stderr")
if(NOT actual_exit STREQUAL EXPECT_EXIT)
  message("exit code: expected ${EXPECT_EXIT}, got ${actual_exit}")
  set(failed TRUE)
endif()
if(failed)
  message(FATAL_ERROR "end-to-end test failed: ${PROGRAM}")
endif()
