# The object the object_walk benchmark reads: generated C compiled by the
# host gcc at build time into the build folder.
find_program(VEXA_BENCH_GCC NAMES gcc)
if(TARGET bench_object_walk AND VEXA_BENCH_GCC)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/object_walk")
  set(script "${CMAKE_CURRENT_SOURCE_DIR}/object_walk/generate.sh")
  add_custom_command(OUTPUT "${dir}/generated.o"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${dir}"
    COMMAND bash "${script}" "${dir}/generated.c"
    COMMAND "${VEXA_BENCH_GCC}" -O1 -c "${dir}/generated.c" -o "${dir}/generated.o"
    DEPENDS "${script}"
    COMMENT "Generating the object_walk benchmark input" VERBATIM)
  add_custom_target(bench_object_walk_input DEPENDS "${dir}/generated.o")
  add_dependencies(bench_object_walk bench_object_walk_input)
  target_compile_definitions(bench_object_walk PRIVATE
    VEXA_OBJECT_WALK_INPUT="${dir}/generated.o")
endif()
