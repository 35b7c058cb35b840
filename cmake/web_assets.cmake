# The web interface and the tray icon, embedded into tesvani_lib at build time. The built web
# interface (web/dist) is used when present, else the placeholder page.
if(EXISTS ${CMAKE_SOURCE_DIR}/web/dist/index.html)
  set(TESVANI_WEB_DIR ${CMAKE_SOURCE_DIR}/web/dist)
else()
  set(TESVANI_WEB_DIR ${CMAKE_SOURCE_DIR}/web/placeholder)
endif()
set(TESVANI_TRAY_ICON ${CMAKE_SOURCE_DIR}/src/native_bridge/resources/tray_icon.png)
file(GLOB_RECURSE TESVANI_WEB_FILES CONFIGURE_DEPENDS ${TESVANI_WEB_DIR}/*)
set(TESVANI_WEB_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/web_assets.cpp)
add_custom_command(
  OUTPUT ${TESVANI_WEB_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -DOUT=${TESVANI_WEB_ASSETS_CPP} -DWEB_DIR=${TESVANI_WEB_DIR}
          -DICON=${TESVANI_TRAY_ICON} -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
  DEPENDS ${TESVANI_WEB_FILES} ${TESVANI_TRAY_ICON} ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
  COMMENT "Embedding the web interface"
  VERBATIM)
target_sources(tesvani_lib PRIVATE ${TESVANI_WEB_ASSETS_CPP})
set_source_files_properties(${TESVANI_WEB_ASSETS_CPP} PROPERTIES OBJECT_DEPENDS "${TESVANI_WEB_FILES};${TESVANI_TRAY_ICON}")
