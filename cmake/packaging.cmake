# Installation and packages: a Debian package per executable on POSIX
# (scripts/package.sh), a zip on Windows. Versions follow project().
include(GNUInstallDirs)
# Installing copies what was built; it does not build everything first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(packaging ${CMAKE_CURRENT_SOURCE_DIR}/packaging)

set(CPACK_PACKAGE_VENDOR "tarnwick")
set(CPACK_PACKAGE_CONTACT "tarnwick maintainers <tarnwick@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)

if(WIN32)
  install(TARGETS tarnwick RUNTIME DESTINATION . COMPONENT agent)
  configure_file(${packaging}/windows-readme.txt ${CMAKE_CURRENT_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt DESTINATION . COMPONENT agent)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME tarnwick-${PROJECT_VERSION}-windows-x64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  include(CPack)
  return()
endif()

install(TARGETS tarnwick RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT agent)
install(FILES ${packaging}/tarnwick.service DESTINATION lib/systemd/user COMPONENT agent)
# The README and the pages it links, as in the source tree.
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarnwick COMPONENT agent)
install(DIRECTORY docs DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarnwick COMPONENT agent)
if(TARGET tarnwick-hub)
  install(TARGETS tarnwick-hub RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT hub)
  install(FILES ${packaging}/tarnwick-hub.service DESTINATION lib/systemd/system COMPONENT hub)
  # Owner only: the file may hold the database URL with its password.
  install(FILES ${packaging}/tarnwick-hub.default DESTINATION /etc/default RENAME tarnwick-hub COMPONENT hub
          PERMISSIONS OWNER_READ OWNER_WRITE)
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarnwick-hub COMPONENT hub)
  install(DIRECTORY docs DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarnwick-hub COMPONENT hub)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends: from the libraries the executables load (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_AGENT_PACKAGE_NAME tarnwick)
set(CPACK_DEBIAN_AGENT_DESCRIPTION "remote terminals for your phone and other desktops
 The tarnwick agent serves this machine's shell and tmux sessions over
 WebSocket to a paired phone, browser or desktop, directly or through a hub.
 Sessions outlive network drops; a returning client gets exactly the output
 it missed.")
set(CPACK_DEBIAN_AGENT_PACKAGE_RECOMMENDS "tmux")
set(CPACK_DEBIAN_HUB_PACKAGE_NAME tarnwick-hub)
set(CPACK_DEBIAN_HUB_DESCRIPTION "self-hosted backend for tarnwick agents
 Accounts, device-code login, the relay that carries phones and desktops to
 their machines, and bell pushes (Web Push and webhooks), on SQLite or
 PostgreSQL.")
set(CPACK_DEBIAN_HUB_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_HUB_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_BINARY_DIR}/packaging/postinst ${CMAKE_CURRENT_BINARY_DIR}/packaging/prerm
  ${CMAKE_CURRENT_BINARY_DIR}/packaging/postrm ${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_HUB_PACKAGE_CONTROL_STRICT_PERMISSION ON)
foreach(script postinst prerm postrm)
  file(COPY ${packaging}/tarnwick-hub.${script} DESTINATION ${CMAKE_CURRENT_BINARY_DIR}/packaging/tmp
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  file(RENAME ${CMAKE_CURRENT_BINARY_DIR}/packaging/tmp/tarnwick-hub.${script} ${CMAKE_CURRENT_BINARY_DIR}/packaging/${script})
endforeach()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles "/etc/default/tarnwick-hub\n")
set(CPACK_COMPONENTS_ALL agent)
if(TARGET tarnwick-hub)
  list(APPEND CPACK_COMPONENTS_ALL hub)
endif()
include(CPack)
