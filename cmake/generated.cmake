# Sources generated at build time and added to tesvani_lib.
include(${CMAKE_CURRENT_LIST_DIR}/web_assets.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/shell_context.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/builtin_models.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/ocr_models.cmake)
