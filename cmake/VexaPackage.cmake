# What `cmake --install` puts beside the libraries that vexa_add_library
# installs: the umbrella target Vexa::Vexa, the C headers, the CMake package
# configuration with its version file, and the pkg-config file vexa.pc.
include(CMakePackageConfigHelpers)

# vexa_link_order(<out> <libraries>...): the libraries, each before the
# project libraries it uses (the order a static link line needs).
function(vexa_link_order out)
  set_property(GLOBAL PROPERTY VEXA_LINK_ORDER_DONE)
  foreach(library IN LISTS ARGN)
    vexa_link_order_visit(${library})
  endforeach()
  get_property(order GLOBAL PROPERTY VEXA_LINK_ORDER_DONE)
  list(REVERSE order)
  set(${out} ${order} PARENT_SCOPE)
endfunction()

# Adds the library to VEXA_LINK_ORDER_DONE after the project libraries it
# depends on.
function(vexa_link_order_visit library)
  get_property(done GLOBAL PROPERTY VEXA_LINK_ORDER_DONE)
  get_property(known GLOBAL PROPERTY VEXA_LIBRARIES)
  if(library IN_LIST done OR NOT library IN_LIST known)
    return()
  endif()
  get_property(depends GLOBAL PROPERTY VEXA_DEPENDS_${library})
  foreach(dependency IN LISTS depends)
    string(REGEX REPLACE "^(vexa|Vexa)::" "vexa_" dependency "${dependency}")
    vexa_link_order_visit(${dependency})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY VEXA_LINK_ORDER_DONE ${library})
endfunction()

function(vexa_package)
  get_property(libraries GLOBAL PROPERTY VEXA_LIBRARIES)

  add_library(vexa_umbrella INTERFACE)
  target_link_libraries(vexa_umbrella INTERFACE ${libraries})
  set_target_properties(vexa_umbrella PROPERTIES EXPORT_NAME Vexa)
  add_library(Vexa::Vexa ALIAS vexa_umbrella)
  install(TARGETS vexa_umbrella EXPORT VexaTargets)

  install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/vexa-c"
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")

  set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Vexa)
  install(EXPORT VexaTargets NAMESPACE Vexa:: DESTINATION ${config_dir})
  configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/VexaConfig.cmake.in"
    "${PROJECT_BINARY_DIR}/package/VexaConfig.cmake" INSTALL_DESTINATION ${config_dir})
  # A program written against one release builds against every later
  # release with the same major number.
  write_basic_package_version_file("${PROJECT_BINARY_DIR}/package/VexaConfigVersion.cmake"
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES "${PROJECT_BINARY_DIR}/package/VexaConfig.cmake"
    "${PROJECT_BINARY_DIR}/package/VexaConfigVersion.cmake" DESTINATION ${config_dir})

  # pkg-config: the libraries are static, so the link line names what they
  # use as well (the C++ runtime too, for programs written in C).
  vexa_link_order(ordered ${libraries})
  set(libs)
  set(system_libs)
  foreach(library IN LISTS ordered)
    get_target_property(type ${library} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      string(APPEND libs " -l${library}")
    endif()
    get_property(extra GLOBAL PROPERTY VEXA_SYSTEM_LIBS_${library})
    list(APPEND system_libs ${extra})
    # Link options a library asks of its users (such as keeping a
    # self-registering object in a static link).
    get_target_property(options ${library} INTERFACE_LINK_OPTIONS)
    foreach(option IN LISTS options)
      if(option)
        string(REGEX REPLACE "^LINKER:" "-Wl," option "${option}")
        string(APPEND libs " ${option}")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES system_libs)
  foreach(lib IN LISTS system_libs)
    if(lib STREQUAL "Threads::Threads")
      string(APPEND libs " -pthread")
    elseif(lib MATCHES "^-")
      string(APPEND libs " ${lib}")
    else()
      string(APPEND libs " -l${lib}")
    endif()
  endforeach()
  string(APPEND libs " -lstdc++ -lm")
  string(STRIP "${libs}" VEXA_PC_LIBS)
  # The file finds its prefix from where it lies, so an installed tree can
  # be moved (and installed with --prefix into any folder).
  file(RELATIVE_PATH VEXA_PC_PREFIX "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
  string(REGEX REPLACE "/$" "" VEXA_PC_PREFIX "${VEXA_PC_PREFIX}")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/vexa.pc.in" "${PROJECT_BINARY_DIR}/package/vexa.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/package/vexa.pc"
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

  install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/CHANGELOG.md"
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/docs/" DESTINATION ${CMAKE_INSTALL_DOCDIR})
endfunction()
