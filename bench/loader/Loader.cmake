# Inputs of the loader benchmark: the object_walk benchmark's generated
# object (1.4 MB, 24,000 relocations), the same program as a MinGW COFF
# object, and one small object with 1,000 copies of it as a shared library.
# TinyCC's libtcc, when installed, is the in-process loader compared
# against.
find_program(VEXA_BENCH_GCC NAMES gcc)
if(TARGET bench_loader AND VEXA_BENCH_GCC AND TARGET bench_object_walk_input)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/loader")
  set(script "${CMAKE_CURRENT_SOURCE_DIR}/loader/make-small.sh")
  set(source "${CMAKE_CURRENT_SOURCE_DIR}/loader/small.c")
  add_custom_command(OUTPUT "${dir}/small.o" "${dir}/libs/small999.so"
    COMMAND bash "${script}" "${VEXA_BENCH_GCC}" "${source}" "${dir}"
    DEPENDS "${script}" "${source}"
    COMMENT "Building the loader benchmark's small objects" VERBATIM)
  add_custom_target(bench_loader_input DEPENDS "${dir}/small.o" "${dir}/libs/small999.so")
  add_dependencies(bench_loader bench_loader_input bench_object_walk_input)
  target_compile_definitions(bench_loader PRIVATE
    VEXA_LOADER_BENCH_DIR="${dir}"
    VEXA_LOADER_BENCH_LARGE="${CMAKE_CURRENT_BINARY_DIR}/object_walk/generated.o")
  target_link_libraries(bench_loader PRIVATE ${CMAKE_DL_LIBS})
  # The same generated program as a MinGW COFF object, when that compiler
  # is installed.
  find_program(VEXA_MINGW_GCC NAMES x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-gcc)
  if(VEXA_MINGW_GCC)
    set(generated "${CMAKE_CURRENT_BINARY_DIR}/object_walk/generated.c")
    add_custom_command(OUTPUT "${dir}/generated-coff.o"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${dir}"
      COMMAND "${VEXA_MINGW_GCC}" -O1 -c "${generated}" -o "${dir}/generated-coff.o"
      DEPENDS bench_object_walk_input "${CMAKE_CURRENT_BINARY_DIR}/object_walk/generated.o"
      COMMENT "Compiling the loader benchmark's COFF object" VERBATIM)
    add_custom_target(bench_loader_coff_input DEPENDS "${dir}/generated-coff.o")
    add_dependencies(bench_loader bench_loader_coff_input)
    target_compile_definitions(bench_loader PRIVATE
      VEXA_LOADER_BENCH_COFF="${dir}/generated-coff.o")
  endif()
  find_library(VEXA_LIBTCC NAMES tcc)
  find_path(VEXA_LIBTCC_INCLUDE NAMES libtcc.h)
  if(VEXA_LIBTCC AND VEXA_LIBTCC_INCLUDE)
    target_include_directories(bench_loader SYSTEM PRIVATE "${VEXA_LIBTCC_INCLUDE}")
    target_link_libraries(bench_loader PRIVATE "${VEXA_LIBTCC}" ${CMAKE_DL_LIBS})
    target_compile_definitions(bench_loader PRIVATE VEXA_HAVE_LIBTCC=1)
  else()
    message(STATUS "libtcc not found: the loader benchmark runs without its comparison")
  endif()
endif()
