# The manual page, generated at build time from the command table, and what
# `cmake --install` puts under the prefix: the executable, the pseudo-terminal
# helper it runs from its own folder, and the manual page.
include(GNUInstallDirs)
set(SORVANE_MANUAL ${CMAKE_BINARY_DIR}/orlundy-sorvane.1)
add_custom_command(OUTPUT ${SORVANE_MANUAL}
  COMMAND ${CMAKE_COMMAND} -DBIN=$<TARGET_FILE:orlundy-sorvane> -DOUT=${SORVANE_MANUAL}
    -P ${CMAKE_SOURCE_DIR}/cmake/manual.cmake
  DEPENDS orlundy-sorvane ${CMAKE_SOURCE_DIR}/cmake/manual.cmake
  COMMENT "Writing the manual page orlundy-sorvane.1" VERBATIM)
add_custom_target(manual ALL DEPENDS ${SORVANE_MANUAL})

install(TARGETS orlundy-sorvane orlundy-sorvane-pty RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${SORVANE_MANUAL} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
