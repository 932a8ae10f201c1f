# Writes the first 100 bytes of INPUT to OUTPUT (a truncated object).
execute_process(COMMAND head -c 100 "${INPUT}" OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot truncate ${INPUT}")
endif()
