# Shared build rules: warnings, sanitizers, and the one-library-per-subsystem
# convention with its platform folder.

# The project's own compile settings: warnings (as errors with VEXA_WERROR)
# and the source tree as include root. Only the project's own targets link
# it, and the libraries link it privately and at build time only, so none of
# it reaches a program that links the libraries.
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

# vexa_add_library(<subsystem> [DEPENDS <targets>...] [SYSTEM_LIBS <libs>...])
# Builds vexa_<subsystem> from <dir>/*.cpp plus <dir>/<platform>/*.cpp and
# gives it the alias vexa::<subsystem>. What a user of the library needs (the
# header roots, the libraries it depends on) is its usage requirement; the
# warning flags are not.
#
# The library is installed with its public headers: every <dir>/*.h except
# those named *Internal.h (headers users must not include); the platform
# folders are never installed. Installed, it is Vexa::<subsystem> in the
# package configuration and part of the umbrella Vexa::Vexa (see
# VexaPackage.cmake).
function(vexa_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPENDS;SYSTEM_LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp"
    "${CMAKE_CURRENT_SOURCE_DIR}/${VEXA_PLATFORM}/*.cpp")
  if(sources)
    add_library(vexa_${name} STATIC ${sources})
    target_link_libraries(vexa_${name} PRIVATE $<BUILD_INTERFACE:vexa_build_flags>)
    set(usage PUBLIC)
  else()
    add_library(vexa_${name} INTERFACE)
    set(usage INTERFACE)
  endif()
  target_link_libraries(vexa_${name} ${usage} ${ARG_DEPENDS} ${ARG_SYSTEM_LIBS})
  # The headers are C++20: a program that includes them needs it too.
  target_compile_features(vexa_${name} ${usage} cxx_std_20)
  target_include_directories(vexa_${name} ${usage}
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/vexa>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  add_library(vexa::${name} ALIAS vexa_${name})
  # The installed package's names, for projects that add this tree as a
  # subdirectory instead.
  add_library(Vexa::${name} ALIAS vexa_${name})

  # Headers keep their path below the source root, so the installed ones
  # include each other exactly as they do in the tree.
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  file(GLOB headers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  list(FILTER headers EXCLUDE REGEX "Internal\\.h$")
  set_target_properties(vexa_${name} PROPERTIES EXPORT_NAME ${name})
  install(TARGETS vexa_${name} EXPORT VexaTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vexa/${folder})
  set_property(GLOBAL APPEND PROPERTY VEXA_LIBRARIES vexa_${name})
  set_property(GLOBAL APPEND PROPERTY VEXA_PUBLIC_HEADERS ${headers})
  set_property(GLOBAL PROPERTY VEXA_DEPENDS_vexa_${name} ${ARG_DEPENDS})
  set_property(GLOBAL PROPERTY VEXA_SYSTEM_LIBS_vexa_${name} ${ARG_SYSTEM_LIBS})
endfunction()
