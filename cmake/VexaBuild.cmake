# Shared build rules: warnings, sanitizers, and the one-library-per-subsystem
# convention with its platform folder.

add_library(vexa_build_flags INTERFACE)
target_compile_options(vexa_build_flags INTERFACE -Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 at -O3 reports overlapping copies inside its own std::string
  # concatenation ("literal" + string) that cannot happen; the warning is
  # noise there and would make optimised builds with -Werror fail.
  target_compile_options(vexa_build_flags INTERFACE -Wno-restrict)
endif()
if(VEXA_WERROR)
  target_compile_options(vexa_build_flags INTERFACE -Werror)
endif()
target_include_directories(vexa_build_flags INTERFACE
  "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/include")

if(VEXA_SANITIZE STREQUAL "address-undefined")
  set(vexa_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(VEXA_SANITIZE STREQUAL "thread")
  set(vexa_san -fsanitize=thread)
elseif(NOT VEXA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VEXA_SANITIZE must be empty, address-undefined or thread")
endif()
if(vexa_san)
  add_compile_options(${vexa_san})
  add_link_options(${vexa_san})
endif()

if(WIN32)
  # Static runtime: the executables run with nothing beside them.
  add_link_options(-static -static-libgcc -static-libstdc++)
endif()

# vexa_add_library(<subsystem> [DEPENDS <targets>...])
# Builds vexa_<subsystem> from <dir>/*.cpp plus <dir>/<platform>/*.cpp and
# gives it the alias vexa::<subsystem>.
function(vexa_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPENDS;SYSTEM_LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp"
    "${CMAKE_CURRENT_SOURCE_DIR}/${VEXA_PLATFORM}/*.cpp")
  if(sources)
    add_library(vexa_${name} STATIC ${sources})
    target_link_libraries(vexa_${name} PUBLIC vexa_build_flags ${ARG_DEPENDS} ${ARG_SYSTEM_LIBS})
  else()
    add_library(vexa_${name} INTERFACE)
    target_link_libraries(vexa_${name} INTERFACE vexa_build_flags ${ARG_DEPENDS} ${ARG_SYSTEM_LIBS})
  endif()
  add_library(vexa::${name} ALIAS vexa_${name})
endfunction()
