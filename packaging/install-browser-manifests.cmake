# Writes the browsers' system-wide native-messaging host manifests for quibex-extension-host
# at install time (component browser-manifests, installed only when asked for: the folders
# are the system's own, outside any prefix). The manifests are made by the host program's
# own `install-manifests` command into a scratch home, so their content has one source.
# Included from the install script with
#   QUIBEX_EXTENSION_HOST           the built host program (run here)
#   QUIBEX_EXTENSION_HOST_BINDIR    the installed program's folder, relative to the prefix
#                                   or absolute
#   QUIBEX_FIREFOX_EXTENSION_IDS    Firefox add-on ids (a list)
#   QUIBEX_CHROMIUM_EXTENSION_IDS   Chromium extension ids (a list)
#   QUIBEX_MANIFESTS_SCRATCH        an empty folder to work in
#   QUIBEX_FIREFOX_MANIFEST_DIR, QUIBEX_CHROMIUM_MANIFEST_DIR   where the browsers look

if(IS_ABSOLUTE "${QUIBEX_EXTENSION_HOST_BINDIR}")
  set(host_path "${QUIBEX_EXTENSION_HOST_BINDIR}/quibex-extension-host")
else()
  set(host_path "${CMAKE_INSTALL_PREFIX}/${QUIBEX_EXTENSION_HOST_BINDIR}/quibex-extension-host")
endif()

set(arguments install-manifests --host-path "${host_path}")
foreach(id IN LISTS QUIBEX_FIREFOX_EXTENSION_IDS)
  list(APPEND arguments --firefox-id "${id}")
endforeach()
foreach(id IN LISTS QUIBEX_CHROMIUM_EXTENSION_IDS)
  list(APPEND arguments --chromium-id "${id}")
endforeach()

file(REMOVE_RECURSE "${QUIBEX_MANIFESTS_SCRATCH}")
file(MAKE_DIRECTORY "${QUIBEX_MANIFESTS_SCRATCH}/home" "${QUIBEX_MANIFESTS_SCRATCH}/config")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "HOME=${QUIBEX_MANIFESTS_SCRATCH}/home"
          "XDG_CONFIG_HOME=${QUIBEX_MANIFESTS_SCRATCH}/config"
          "${QUIBEX_EXTENSION_HOST}" ${arguments}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "quibex-extension-host install-manifests failed (${result}): ${output}")
endif()

set(name ai.quibex.extension_host.json)
set(firefox "${QUIBEX_MANIFESTS_SCRATCH}/home/.mozilla/native-messaging-hosts/${name}")
set(chromium "${QUIBEX_MANIFESTS_SCRATCH}/config/chromium/NativeMessagingHosts/${name}")
if(EXISTS "${firefox}")
  file(INSTALL DESTINATION "${QUIBEX_FIREFOX_MANIFEST_DIR}" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${firefox}")
endif()
if(EXISTS "${chromium}")
  file(INSTALL DESTINATION "${QUIBEX_CHROMIUM_MANIFEST_DIR}" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${chromium}")
endif()
file(REMOVE_RECURSE "${QUIBEX_MANIFESTS_SCRATCH}")
