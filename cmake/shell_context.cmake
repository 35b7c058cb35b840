# Installation settings compiled into the shell context: the update server and its signing key.
set(TESVANI_UPDATE_HOST "" CACHE STRING "Host name of the update server")
set(TESVANI_UPDATE_PUBKEY "" CACHE STRING "Public key (base64) that checks update signatures")
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/native_bridge/context.cpp PROPERTIES COMPILE_DEFINITIONS
  "TESVANI_UPDATE_HOST=\"${TESVANI_UPDATE_HOST}\";TESVANI_UPDATE_PUBKEY=\"${TESVANI_UPDATE_PUBKEY}\"")
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/utils/upgrade.cpp PROPERTIES COMPILE_DEFINITIONS
  "TESVANI_UPDATE_HOST=\"${TESVANI_UPDATE_HOST}\"")
