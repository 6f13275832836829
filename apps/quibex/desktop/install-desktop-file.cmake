# Writes the desktop file at install time, so that its Exec names the program where this
# installation puts it: `cmake --install --prefix X` gives X/bin/quibex, whatever prefix
# the build was configured with. Included from the install script with
#   QUIBEX_DESKTOP_TEMPLATE   the desktop file template (quibex.desktop.in)
#   QUIBEX_DESKTOP_OUTPUT     where to write the file before it is installed
#   QUIBEX_DESKTOP_BINDIR     the programs' folder, relative to the prefix or absolute
#   QUIBEX_DESKTOP_DESTINATION the desktop file's folder, relative to the prefix or absolute
#   QUIBEX_DESKTOP_MIME_LINE  the MimeType value
# CMAKE_INSTALL_PREFIX is the prefix of this installation; DESTDIR, when set, is prepended
# by file(INSTALL) and never appears in the file.

function(quibex_install_path dir out)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

quibex_install_path("${QUIBEX_DESKTOP_BINDIR}" bindir)
quibex_install_path("${QUIBEX_DESKTOP_DESTINATION}" destination)
file(TO_CMAKE_PATH "${bindir}/quibex" program)

include("${CMAKE_CURRENT_LIST_DIR}/desktop-exec.cmake")
quibex_desktop_exec("${program}" QUIBEX_DESKTOP_EXEC)

configure_file("${QUIBEX_DESKTOP_TEMPLATE}" "${QUIBEX_DESKTOP_OUTPUT}" @ONLY)
file(INSTALL DESTINATION "${destination}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${QUIBEX_DESKTOP_OUTPUT}")
