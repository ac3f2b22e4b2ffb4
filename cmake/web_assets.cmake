# The pages and their asset table: `node web/build.mjs` turns web/ and config/app.json into the built
# page files and a generated source that carries them (Brotli-compressed) inside the core. It runs
# again whenever a page source, the build script or the configuration changes.
find_program(NODE_PROGRAM node REQUIRED)

set(PIMU_WEB_OUT ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(GLOB_RECURSE PIMU_WEB_INPUTS CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/web/src/* ${CMAKE_CURRENT_SOURCE_DIR}/web/styles/*
  ${CMAKE_CURRENT_SOURCE_DIR}/web/pages/* ${CMAKE_CURRENT_SOURCE_DIR}/web/tools/*
  ${CMAKE_CURRENT_SOURCE_DIR}/web/i18n/* ${CMAKE_CURRENT_SOURCE_DIR}/config/*)
add_custom_command(
  OUTPUT ${PIMU_WEB_OUT}/assets_table.cpp ${PIMU_WEB_OUT}/assets_table.bin ${PIMU_WEB_OUT}/assets_manifest.json
  COMMAND ${NODE_PROGRAM} ${CMAKE_CURRENT_SOURCE_DIR}/web/build.mjs --out ${PIMU_WEB_OUT}
  DEPENDS ${PIMU_WEB_INPUTS} ${CMAKE_CURRENT_SOURCE_DIR}/web/build.mjs ${CMAKE_CURRENT_SOURCE_DIR}/web/package-lock.json
  COMMENT "Building the pages and their asset table"
  VERBATIM)
add_custom_target(pimu_web DEPENDS ${PIMU_WEB_OUT}/assets_table.cpp)

target_sources(pimu_core PRIVATE ${PIMU_WEB_OUT}/assets_table.cpp)
set_source_files_properties(${PIMU_WEB_OUT}/assets_table.cpp PROPERTIES
  GENERATED TRUE OBJECT_DEPENDS ${PIMU_WEB_OUT}/assets_table.bin SKIP_PRECOMPILE_HEADERS ON)
