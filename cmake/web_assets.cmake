# The web interface and the tray icon, embedded into tesvani_lib at build time. The interface is
# built from web/ with Vite into the build folder; embed.mjs stores each file as a Brotli stream
# with its content type and SHA-256.
find_program(TESVANI_NODE node REQUIRED)
find_program(TESVANI_NPM npm REQUIRED)
set(TESVANI_WEB_SRC ${CMAKE_SOURCE_DIR}/web)

# The interface's packages, pinned by web/package-lock.json; installed here too so a fresh clone
# builds without a separate step.
if(NOT EXISTS ${TESVANI_WEB_SRC}/node_modules/.package-lock.json OR
   ${TESVANI_WEB_SRC}/package-lock.json IS_NEWER_THAN ${TESVANI_WEB_SRC}/node_modules/.package-lock.json)
  message(STATUS "Installing the web interface's packages")
  execute_process(COMMAND ${TESVANI_NPM} ci --ignore-scripts --no-audit --no-fund
                  WORKING_DIRECTORY ${TESVANI_WEB_SRC} RESULT_VARIABLE npm_result)
  if(NOT npm_result EQUAL 0)
    message(FATAL_ERROR "npm ci failed in web/")
  endif()
endif()

file(GLOB_RECURSE TESVANI_WEB_SOURCES CONFIGURE_DEPENDS ${TESVANI_WEB_SRC}/src/*)
set(TESVANI_WEB_DIST ${CMAKE_BINARY_DIR}/web/dist)
set(TESVANI_WEB_STAMP ${CMAKE_BINARY_DIR}/web/dist.stamp)
add_custom_command(
  OUTPUT ${TESVANI_WEB_STAMP}
  COMMAND ${CMAKE_COMMAND} -E env TESVANI_WEB_OUT=${TESVANI_WEB_DIST} ${TESVANI_NPM} run --silent build
  COMMAND ${CMAKE_COMMAND} -E touch ${TESVANI_WEB_STAMP}
  WORKING_DIRECTORY ${TESVANI_WEB_SRC}
  DEPENDS ${TESVANI_WEB_SOURCES} ${TESVANI_WEB_SRC}/index.html ${TESVANI_WEB_SRC}/share.html
          ${TESVANI_WEB_SRC}/vite.config.ts ${TESVANI_WEB_SRC}/tsconfig.json ${TESVANI_WEB_SRC}/package-lock.json
  COMMENT "Building the web interface"
  VERBATIM)

set(TESVANI_TRAY_ICON ${CMAKE_SOURCE_DIR}/src/native_bridge/resources/tray_icon.png)
set(TESVANI_WEB_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/web_assets.cpp)
add_custom_command(
  OUTPUT ${TESVANI_WEB_ASSETS_CPP}
  COMMAND ${TESVANI_NODE} ${TESVANI_WEB_SRC}/scripts/embed.mjs ${TESVANI_WEB_DIST} ${TESVANI_WEB_ASSETS_CPP}
          ${CMAKE_BINARY_DIR}/generated/web_streams ${TESVANI_TRAY_ICON}
  DEPENDS ${TESVANI_WEB_STAMP} ${TESVANI_WEB_SRC}/scripts/embed.mjs ${TESVANI_TRAY_ICON}
  COMMENT "Embedding the web interface"
  VERBATIM)
add_custom_target(tesvani_web DEPENDS ${TESVANI_WEB_ASSETS_CPP})
target_sources(tesvani_lib PRIVATE ${TESVANI_WEB_ASSETS_CPP})
