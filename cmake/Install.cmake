# Installation of the two programs as Debian tools: `cmake --install` (or
# `make install PREFIX=...`) and the packages built by cpack (Package.cmake).
#
# Two components, one Debian package each:
#   benchmark  sarvolin, its manual page, copyright and changelog
#   server     sarvolin-server, its manual page, the systemd unit, the
#              configuration folder with its options file, copyright and
#              changelog
# The server's parts are installed only when this build has the program.

include(GNUInstallDirs)

set(SV_PACKAGING_SOURCE ${PROJECT_SOURCE_DIR}/packaging)
set(SV_PACKAGING_BINARY ${PROJECT_BINARY_DIR}/packaging)
set(SV_HAVE_SERVER_PROGRAM FALSE)
if(TARGET sarvolin-server)
  set(SV_HAVE_SERVER_PROGRAM TRUE)
endif()

# Debian wants manual pages and changelogs compressed with gzip -9, and -n
# leaves out the name and time stamp so that every build gives the same bytes.
find_program(SV_GZIP_PROGRAM gzip REQUIRED)
set(SV_GZIPPED_FILES)
function(sv_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "\"$0\" -9nc \"$1\" > \"$2\"" ${SV_GZIP_PROGRAM} ${source} ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${output}"
    VERBATIM)
  set(SV_GZIPPED_FILES ${SV_GZIPPED_FILES} ${output} PARENT_SCOPE)
endfunction()

sv_gzip(${PROJECT_SOURCE_DIR}/man/sarvolin.1 ${SV_PACKAGING_BINARY}/sarvolin.1.gz)
sv_gzip(${PROJECT_SOURCE_DIR}/man/sarvolin-server.8 ${SV_PACKAGING_BINARY}/sarvolin-server.8.gz)
sv_gzip(${SV_PACKAGING_SOURCE}/changelog ${SV_PACKAGING_BINARY}/changelog.Debian.gz)
add_custom_target(sv_install_files ALL DEPENDS ${SV_GZIPPED_FILES})

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)

# Everything a package of the component needs in /usr/share/doc/<package>.
function(sv_install_package_docs package component)
  install(FILES ${SV_PACKAGING_SOURCE}/copyright ${SV_PACKAGING_BINARY}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    COMPONENT ${component})
endfunction()

install(TARGETS sarvolin
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT benchmark)
install(FILES ${SV_PACKAGING_BINARY}/sarvolin.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  COMPONENT benchmark)
sv_install_package_docs(sarvolin benchmark)

if(SV_HAVE_SERVER_PROGRAM)
  # An administrator's command: sbin, and its manual in section 8.
  install(TARGETS sarvolin-server
    RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR}
    COMPONENT server)
  install(FILES ${SV_PACKAGING_BINARY}/sarvolin-server.8.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    COMPONENT server)
  sv_install_package_docs(sarvolin-server server)

  # The configuration folder and the unit name paths that depend on the
  # prefix given when installing (cmake --install --prefix, or /usr for the
  # packages), not the one given when configuring, so they are worked out
  # by the install script. The prefix /usr keeps its configuration in /etc,
  # any other prefix in <prefix>/etc, as GNUInstallDirs has it.
  install(CODE "
    set(SV_UNIT_TEMPLATE \"${SV_PACKAGING_SOURCE}/sarvolin-server.service.in\")
    set(SV_UNIT_STAGING \"${SV_PACKAGING_BINARY}/installed\")
    set(SV_OPTIONS_FILE \"${SV_PACKAGING_SOURCE}/options\")
    set(SV_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
    " COMPONENT server)
  install(CODE [[
    string(REGEX REPLACE "(.)/+$" "\\1" SV_PREFIX "${CMAKE_INSTALL_PREFIX}")
    if(SV_PREFIX MATCHES "^(.*/)?usr$")
      set(SV_CONFDIR "${CMAKE_MATCH_1}etc/sarvolin-server")
    else()
      set(SV_CONFDIR "${SV_PREFIX}/etc/sarvolin-server")
    endif()
    if(IS_ABSOLUTE "${SV_SBINDIR}")
      set(SV_SERVER_PROGRAM "${SV_SBINDIR}/sarvolin-server")
    else()
      set(SV_SERVER_PROGRAM "${SV_PREFIX}/${SV_SBINDIR}/sarvolin-server")
    endif()
    # One staged unit per destination, so that installs to different
    # prefixes may run at the same time.
    string(MD5 SV_DESTINATION_KEY "$ENV{DESTDIR}${SV_PREFIX}")
    set(SV_UNIT_STAGED "${SV_UNIT_STAGING}/${SV_DESTINATION_KEY}/sarvolin-server.service")
    configure_file("${SV_UNIT_TEMPLATE}" "${SV_UNIT_STAGED}" @ONLY)
    file(INSTALL DESTINATION "${SV_CONFDIR}" TYPE FILE
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
      FILES "${SV_OPTIONS_FILE}")
    file(INSTALL DESTINATION "${SV_PREFIX}/lib/systemd/system" TYPE FILE
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
      FILES "${SV_UNIT_STAGED}")
    ]] COMPONENT server)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/Package.cmake)
