# The pages and their asset table: `node web/build.mjs` turns web/ and config/app.json into the built
# page files and a generated source that carries them (Brotli-compressed) inside the core. It runs
# again whenever a page source, the build script, the configuration or the command list changes.
find_program(NODE_PROGRAM node REQUIRED)

set(PIMU_WEB_OUT ${CMAKE_CURRENT_BINARY_DIR}/generated)

# The pages' bridge takes its command list from the command table: a small program built from the
# table alone writes it as JSON (src/app/command_list.hpp) for the web build and the page tests.
# The table joins the rows each subsystem declares (src/<subsystem>/command_rows.cpp).
file(GLOB PIMU_COMMAND_ROWS CONFIGURE_DEPENDS src/*/command_rows.cpp)
add_executable(pimu_command_list src/app/command_list_main.cpp src/app/command_list.cpp src/app/command_table.cpp
  ${PIMU_COMMAND_ROWS})
target_include_directories(pimu_command_list PRIVATE src)
target_compile_options(pimu_command_list PRIVATE ${PIMU_WARNINGS})
target_link_libraries(pimu_command_list PRIVATE nlohmann_json::nlohmann_json)
add_custom_command(
  OUTPUT ${PIMU_WEB_OUT}/commands.json
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PIMU_WEB_OUT}
  COMMAND pimu_command_list ${PIMU_WEB_OUT}/commands.json
  DEPENDS pimu_command_list
  COMMENT "Writing the command list from the command table"
  VERBATIM)
file(GLOB_RECURSE PIMU_WEB_INPUTS CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/web/src/* ${CMAKE_CURRENT_SOURCE_DIR}/web/styles/*
  ${CMAKE_CURRENT_SOURCE_DIR}/web/pages/* ${CMAKE_CURRENT_SOURCE_DIR}/web/tools/*
  ${CMAKE_CURRENT_SOURCE_DIR}/web/i18n/* ${CMAKE_CURRENT_SOURCE_DIR}/config/*)
add_custom_command(
  OUTPUT ${PIMU_WEB_OUT}/assets_table.cpp ${PIMU_WEB_OUT}/assets_table.bin ${PIMU_WEB_OUT}/assets_manifest.json
  COMMAND ${NODE_PROGRAM} ${CMAKE_CURRENT_SOURCE_DIR}/web/build.mjs --out ${PIMU_WEB_OUT}
          --commands ${PIMU_WEB_OUT}/commands.json
  DEPENDS ${PIMU_WEB_INPUTS} ${CMAKE_CURRENT_SOURCE_DIR}/web/build.mjs ${CMAKE_CURRENT_SOURCE_DIR}/web/package-lock.json
          ${PIMU_WEB_OUT}/commands.json
  COMMENT "Building the pages and their asset table"
  VERBATIM)
add_custom_target(pimu_web DEPENDS ${PIMU_WEB_OUT}/assets_table.cpp)

target_sources(pimu_core_objects PRIVATE ${PIMU_WEB_OUT}/assets_table.cpp)
set_source_files_properties(${PIMU_WEB_OUT}/assets_table.cpp PROPERTIES
  GENERATED TRUE OBJECT_DEPENDS ${PIMU_WEB_OUT}/assets_table.bin SKIP_PRECOMPILE_HEADERS ON)
