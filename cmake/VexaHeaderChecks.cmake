# Checks that the installed headers are usable on their own:
# - every public C++ header compiles alone (it includes what it uses) and
#   twice in a row (it has an include guard);
# - every C header compiles as C11 and as C++, with -Wall -Wextra -Werror
#   -pedantic;
# - a public header includes only public headers (the installed tree holds
#   nothing else), a CTest entry.
# The compilations are part of the normal build of every configuration with
# tests, so a broken header stops the build.
function(vexa_header_checks)
  get_property(headers GLOBAL PROPERTY VEXA_PUBLIC_HEADERS)
  file(GLOB c_headers CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/include/vexa-c/*.h")
  set(dir "${PROJECT_BINARY_DIR}/header-checks")

  set(cxx_sources)
  foreach(header IN LISTS headers)
    file(RELATIVE_PATH path "${PROJECT_SOURCE_DIR}" "${header}")
    string(MAKE_C_IDENTIFIER "${path}" id)
    file(CONFIGURE OUTPUT "${dir}/${id}.cpp"
      CONTENT "#include \"${path}\"\n#include \"${path}\"\n")
    list(APPEND cxx_sources "${dir}/${id}.cpp")
  endforeach()
  add_library(vexa_header_check_cxx OBJECT ${cxx_sources})
  target_link_libraries(vexa_header_check_cxx PRIVATE vexa_build_flags)

  set(c_sources)
  set(c_as_cxx_sources)
  foreach(header IN LISTS c_headers)
    file(RELATIVE_PATH path "${PROJECT_SOURCE_DIR}/include" "${header}")
    string(MAKE_C_IDENTIFIER "${path}" id)
    set(text "#include \"${path}\"\n#include \"${path}\"\n")
    file(CONFIGURE OUTPUT "${dir}/${id}.c" CONTENT "${text}")
    file(CONFIGURE OUTPUT "${dir}/${id}.c.cpp" CONTENT "${text}")
    list(APPEND c_sources "${dir}/${id}.c")
    list(APPEND c_as_cxx_sources "${dir}/${id}.c.cpp")
  endforeach()
  set(strict -Wall -Wextra -Werror -pedantic)
  add_library(vexa_header_check_c OBJECT ${c_sources})
  set_target_properties(vexa_header_check_c PROPERTIES
    C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_include_directories(vexa_header_check_c PRIVATE "${PROJECT_SOURCE_DIR}/include")
  target_compile_options(vexa_header_check_c PRIVATE ${strict})
  add_library(vexa_header_check_c_as_cxx OBJECT ${c_as_cxx_sources})
  target_include_directories(vexa_header_check_c_as_cxx PRIVATE "${PROJECT_SOURCE_DIR}/include")
  target_compile_options(vexa_header_check_c_as_cxx PRIVATE ${strict})

  # The includes of the public headers, checked by a script at test time.
  set(list_file "${dir}/public-headers.txt")
  set(relative)
  foreach(header IN LISTS headers)
    file(RELATIVE_PATH path "${PROJECT_SOURCE_DIR}" "${header}")
    list(APPEND relative "${path}")
  endforeach()
  foreach(header IN LISTS c_headers)
    file(RELATIVE_PATH path "${PROJECT_SOURCE_DIR}" "${header}")
    list(APPEND relative "${path}")
  endforeach()
  list(JOIN relative "\n" text)
  file(CONFIGURE OUTPUT "${list_file}" CONTENT "${text}\n")
  add_test(NAME headers_PublicIncludesArePublic
    COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}"
            "-DHEADERS=${list_file}"
            -P "${PROJECT_SOURCE_DIR}/cmake/CheckPublicIncludes.cmake")
  set_tests_properties(headers_PublicIncludesArePublic PROPERTIES LABELS headers TIMEOUT 60)
endfunction()
