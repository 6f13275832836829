# Build-time staging of the reference sidecar (run with cmake -P). Inputs: SOURCE_DIR,
# DEST_DIR, VERSION, NODE (may be empty), STAMP.

foreach(dir relay ui-dist tools)
  file(REMOVE_RECURSE ${DEST_DIR}/${dir})
endforeach()

file(COPY ${SOURCE_DIR}/relay/ DESTINATION ${DEST_DIR}/relay FILES_MATCHING PATTERN "*.cjs")
file(MAKE_DIRECTORY ${DEST_DIR}/relay/node_modules)
file(COPY ${SOURCE_DIR}/ui/sidepanel.html ${SOURCE_DIR}/ui/sidepanel.js ${SOURCE_DIR}/ui/sidepanel.css
          ${SOURCE_DIR}/ui/assistant.js
     DESTINATION ${DEST_DIR}/ui-dist)
file(COPY ${SOURCE_DIR}/tools/publish-bundle.cjs DESTINATION ${DEST_DIR}/tools
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Admission data. The migration list names the relay-data layout this package reads; every
# over-the-air bundle must provide the same step. The two 64-digit stamps identify that list
# and the exact relay files, for hosts that only compare stamps.
set(migration "relay-data-v1")
string(SHA256 migration_identity "${migration}")
file(GLOB_RECURSE relay_files RELATIVE ${DEST_DIR}/relay ${DEST_DIR}/relay/*.cjs)
list(SORT relay_files)
set(lock_input "")
foreach(rel IN LISTS relay_files)
  file(SHA256 ${DEST_DIR}/relay/${rel} digest)
  string(APPEND lock_input "${rel} ${digest}\n")
endforeach()
string(SHA256 runtime_lock_hash "${lock_input}")
string(TIMESTAMP build_date "%Y-%m-%dT%H:%M:%S.000Z" UTC)

file(WRITE ${DEST_DIR}/ui-dist/build-info.json "{
  \"admission\": 1,
  \"buildDate\": \"${build_date}\",
  \"contractMigrationIds\": [\"${migration}\"],
  \"migrationIdentity\": \"${migration_identity}\",
  \"migrations\": [\"${migration}\"],
  \"protocol\": 1,
  \"runtimeLockHash\": \"${runtime_lock_hash}\",
  \"version\": \"${VERSION}\"
}
")

# The Node.js the package runs on: the one found at build time (the host looks for a system
# Node.js when the package carries none), else the oldest release the sidecar supports.
set(node_version "18.0.0")
if(NODE)
  execute_process(COMMAND ${NODE} --version OUTPUT_VARIABLE out RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND out MATCHES "^v([0-9]+\\.[0-9]+\\.[0-9]+)$")
    set(node_version "${CMAKE_MATCH_1}")
  endif()
endif()
file(WRITE ${DEST_DIR}/ui-dist/host-facts.json "{
  \"externals\": [\"node\"],
  \"node\": \"${node_version}\"
}
")

file(WRITE ${STAMP} "${build_date}\n")
