# The installed kit: the public headers and the kit's own beneath them, the libraries a
# door links, find_package(Velkan) and velkan.pc, the command processor and the template.
include(CMakePackageConfigHelpers)
set(VELKAN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Velkan)
set(VELKAN_COMMAND_COM_DIR ${CMAKE_INSTALL_DATADIR}/velkan)
set(VELKAN_INTERNAL_INCLUDE ${CMAKE_INSTALL_INCLUDEDIR}/velkan/internal)

install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/velkan
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
# The public headers are a thin face: the kit's own headers they include come along, out
# of the way of other packages' names. pc/ includes nothing above itself, the kit nothing
# but rt/, pc/ and itself, so these folders hold every header the face reaches.
foreach(layer kit comm shell rt pc)
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${layer} DESTINATION ${VELKAN_INTERNAL_INCLUDE}
          COMPONENT dev FILES_MATCHING PATTERN "*.h")
endforeach()
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/host/boot.h DESTINATION ${VELKAN_INTERNAL_INCLUDE}/host
        COMPONENT dev)

install(TARGETS velkan velkan_door vpc_host vpc_rt vpc_pc EXPORT VelkanTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
# A stripping install (the package's) takes the debugging sections and the compilers'
# notes out of the libraries as Debian strips its static libraries; the symbols stay.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    file(GLOB libs \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/libvelkan*.a\")
    foreach(lib \${libs})
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --enable-deterministic-archives
                              --remove-section=.comment \${lib} COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()" COMPONENT dev)
install(EXPORT VelkanTargets NAMESPACE Velkan:: DESTINATION ${VELKAN_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/VelkanConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/VelkanConfig.cmake INSTALL_DESTINATION ${VELKAN_CMAKE_DIR}
  PATH_VARS VELKAN_COMMAND_COM_DIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/VelkanConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/VelkanConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/VelkanConfigVersion.cmake
        DESTINATION ${VELKAN_CMAKE_DIR} COMPONENT dev)

# velkan.pc names the prefix the kit is installed to, which `cmake --install --prefix`
# may change after the configure: written at install time.
set(VELKAN_PC_LIBS)
foreach(lib ${NCURSESW_LIBRARIES} util)
  string(APPEND VELKAN_PC_LIBS " -l${lib}")
endforeach()
string(APPEND VELKAN_PC_LIBS " -pthread")
string(STRIP "${VELKAN_PC_LIBS}" VELKAN_PC_LIBS)
install(CODE "
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(VELKAN_PC_LIBS \"${VELKAN_PC_LIBS}\")
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/velkan.pc.in\"
                 \"${CMAKE_CURRENT_BINARY_DIR}/velkan.pc\" @ONLY)"
  COMPONENT dev)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/velkan.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The command processor the sysop's jump to DOS opens, for every door on the machine.
install(PROGRAMS ${CMAKE_CURRENT_SOURCE_DIR}/dos/COMMAND.COM DESTINATION ${VELKAN_COMMAND_COM_DIR}
        COMPONENT common)
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/doors/template/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/velkan/door-template COMPONENT dev)
# The author's manual page and guide.
set(VELKAN_MAN7 ${CMAKE_CURRENT_BINARY_DIR}/gz/velkan.7.gz)
add_custom_command(OUTPUT ${VELKAN_MAN7}
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/gz
                   COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${CMAKE_CURRENT_SOURCE_DIR}/docs/velkan.7
                           ${VELKAN_MAN7}
                   DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/velkan.7 VERBATIM)
add_custom_target(velkan_man7 ALL DEPENDS ${VELKAN_MAN7})
install(FILES ${VELKAN_MAN7} DESTINATION ${CMAKE_INSTALL_MANDIR}/man7 COMPONENT dev)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/docs/writing-a-door.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libvelkan-dev COMPONENT dev)

# Each package's changelog (gzipped as Debian keeps it) and the copyright.
foreach(package libvelkan-dev velkan-common)
  set(gz ${CMAKE_CURRENT_BINARY_DIR}/gz/${package}/changelog.gz)
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/packaging/${package}.changelog)
  add_custom_command(OUTPUT ${gz}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/gz/${package}
                     COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${source} ${gz}
                     DEPENDS ${source} VERBATIM)
  add_custom_target(changelog_${package} ALL DEPENDS ${gz})
  if(package STREQUAL "libvelkan-dev")
    set(component dev)
  else()
    set(component common)
  endif()
  install(FILES ${gz} ${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/velkan-common.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME velkan-common
        COMPONENT common)
