# The Windows build's timing of the loader benchmark's program as a MinGW
# COFF object (Google Benchmark is not available for the cross build): the
# object_walk generator's C source compiled by the MinGW GCC at build time,
# loaded by bench_loader_coff under Wine.
if(NOT WIN32 OR NOT CMAKE_C_COMPILER_ID STREQUAL "GNU")
  return()
endif()
add_executable(bench_loader_coff "${CMAKE_CURRENT_SOURCE_DIR}/loader/coff_timing.cpp")
target_link_libraries(bench_loader_coff PRIVATE vexa_build_flags vexa::loader vexa::jit
                      vexa::object vexa::support)
set(dir "${CMAKE_CURRENT_BINARY_DIR}/loader")
set(script "${CMAKE_CURRENT_SOURCE_DIR}/object_walk/generate.sh")
add_custom_command(OUTPUT "${dir}/generated-coff.o"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${dir}"
  COMMAND bash "${script}" "${dir}/generated-coff.c"
  COMMAND "${CMAKE_C_COMPILER}" -O1 -c "${dir}/generated-coff.c" -o "${dir}/generated-coff.o"
  DEPENDS "${script}"
  COMMENT "Generating the COFF loader benchmark input" VERBATIM)
add_custom_target(bench_loader_coff_input DEPENDS "${dir}/generated-coff.o")
add_dependencies(bench_loader_coff bench_loader_coff_input)
