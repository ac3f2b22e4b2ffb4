# What `make install` puts where, and the Debian package that `make package` makes of it with CPack:
#   bin/pimu                                   the program
#   lib/pimu/pimu-hook                         the hook program; Pimu copies it into the data folder,
#                                              whose copy the agents run (src/island/hook_install.cpp)
#   share/applications/<id>.desktop            the menu entry
#   share/metainfo/<id>.metainfo.xml           the software centres' description
#   share/icons/hicolor/<size>/apps/<id>.png   the icons of the application configuration
#   share/doc/pimu/{copyright,changelog.gz}, share/man/man1/pimu.1.gz
# The identity (name, identifier, version, authors) and the icon list come from config/app.json,
# the same record the program is built with.
#
# The package is made from the binaries of this build: `cpack` installs into a staging folder of its
# own and builds nothing else (CMAKE_SKIP_INSTALL_ALL_DEPENDENCY), so a test can package the build it
# runs in. The installed pimu is the tested program's archives linked with a main.cpp that leaves the
# tests' settings out; the compile options are the build's own.

set(PIMU_PACKAGING_DIR ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(PIMU_PACKAGING_OUT ${CMAKE_CURRENT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${PIMU_PACKAGING_OUT})

file(READ ${CMAKE_CURRENT_SOURCE_DIR}/config/app.json PIMU_APP_CONFIG)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/config/app.json)
string(JSON PIMU_APP_NAME GET "${PIMU_APP_CONFIG}" identity productName)
string(JSON PIMU_APP_ID GET "${PIMU_APP_CONFIG}" identity identifier)
string(JSON PIMU_APP_VERSION GET "${PIMU_APP_CONFIG}" identity version)
string(JSON PIMU_APP_AUTHOR GET "${PIMU_APP_CONFIG}" identity authors 0)
if(NOT PIMU_APP_VERSION STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "config/app.json names version ${PIMU_APP_VERSION}, the project ${PROJECT_VERSION}")
endif()
# Who answers for the package; the address is the maker's to fill in when it publishes one.
set(PIMU_PACKAGE_MAINTAINER "${PIMU_APP_AUTHOR} <pimu@ostreldevs.invalid>" CACHE STRING
  "Maintainer field of the Debian package: name <address>")
# The windows' WM_CLASS: GTK's default from the program's name, with its first letter upper-cased.
set(PIMU_WM_CLASS Pimu)

# The program as installed: without the tests' settings when this build has them.
if(PIMU_TESTS)
  add_executable(pimu_shipped src/app/main.cpp)
  target_compile_options(pimu_shipped PRIVATE ${PIMU_WARNINGS})
  target_link_libraries(pimu_shipped PRIVATE ${PIMU_SHELL_LIB})
  set_target_properties(pimu_shipped PROPERTIES OUTPUT_NAME pimu RUNTIME_OUTPUT_DIRECTORY ${PIMU_PACKAGING_OUT})
  set(PIMU_INSTALLED_PROGRAM pimu_shipped)
else()
  set(PIMU_INSTALLED_PROGRAM pimu)
endif()

configure_file(${PIMU_PACKAGING_DIR}/pimu.desktop.in ${PIMU_PACKAGING_OUT}/${PIMU_APP_ID}.desktop @ONLY)
configure_file(${PIMU_PACKAGING_DIR}/pimu.metainfo.xml.in ${PIMU_PACKAGING_OUT}/${PIMU_APP_ID}.metainfo.xml @ONLY)
configure_file(${PIMU_PACKAGING_DIR}/changelog.in ${PIMU_PACKAGING_OUT}/changelog @ONLY)
# Debian wants the change log and the manual page compressed to the full, without gzip's time stamp.
execute_process(COMMAND gzip -9nc INPUT_FILE ${PIMU_PACKAGING_OUT}/changelog
                OUTPUT_FILE ${PIMU_PACKAGING_OUT}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND gzip -9nc INPUT_FILE ${PIMU_PACKAGING_DIR}/pimu.1
                OUTPUT_FILE ${PIMU_PACKAGING_OUT}/pimu.1.gz COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PIMU_PACKAGING_DIR}/pimu.1 ${PIMU_PACKAGING_DIR}/copyright)

install(TARGETS ${PIMU_INSTALLED_PROGRAM} RUNTIME DESTINATION bin)
install(TARGETS pimu-hook RUNTIME DESTINATION ${PIMU_HOOK_INSTALL_DIR})
install(FILES ${PIMU_PACKAGING_OUT}/${PIMU_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${PIMU_PACKAGING_OUT}/${PIMU_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${PIMU_PACKAGING_DIR}/copyright ${PIMU_PACKAGING_OUT}/changelog.gz DESTINATION share/doc/pimu)
install(FILES ${PIMU_PACKAGING_OUT}/pimu.1.gz DESTINATION share/man/man1)

# The configuration's icons, "icons/<w>x<h>[@<s>x].png" as the page build writes them: each goes to
# the theme folder of its size in pixels (128x128@2x is 256 by 256).
string(JSON icon_count LENGTH "${PIMU_APP_CONFIG}" bundle icons)
math(EXPR last_icon "${icon_count} - 1")
foreach(i RANGE ${last_icon})
  string(JSON icon GET "${PIMU_APP_CONFIG}" bundle icons ${i})
  if(NOT icon MATCHES "^icons/([0-9]+)x([0-9]+)(@([0-9]+)x)?\\.png$")
    continue()
  endif()
  set(scale 1)
  if(CMAKE_MATCH_4)
    set(scale ${CMAKE_MATCH_4})
  endif()
  math(EXPR width "${CMAKE_MATCH_1} * ${scale}")
  math(EXPR height "${CMAKE_MATCH_2} * ${scale}")
  install(FILES ${PIMU_WEB_OUT}/${icon} DESTINATION share/icons/hicolor/${width}x${height}/apps
          RENAME ${PIMU_APP_ID}.png)
endforeach()

# `cpack` packages what is built; it builds nothing itself.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
add_custom_target(pimu_package_parts DEPENDS ${PIMU_INSTALLED_PROGRAM} pimu-hook)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pimu)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "${PIMU_APP_AUTHOR}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PIMU_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop assistant at the top of the screen")
# CPack puts the summary first and indents these lines as Debian wants them.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Pimu lives at the top of the screen. Its island watches your coding agents
(Claude Code, Codex, Gemini CLI and others report every hook call to it):
you allow or deny their tool uses and answer their questions from there.
It also chats with language models, acts on the computer through a table
of tools (offered to other programs over a local MCP server), listens and
speaks, pairs with a phone, watches developer services and keeps a small
desktop pet.")
# The libraries the binaries link, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Programs and services of features that are simply off without them: opening links and files,
# the keyring, speech and the volume, the screen reader's bus, the phone link's announcement, the
# pages' sounds (WebKit plays them through GStreamer); then the calendar, the clipboard tools and
# switching the screen off.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "xdg-utils, gnome-keyring, espeak-ng, pulseaudio-utils, at-spi2-core, avahi-daemon, gstreamer1.0-plugins-good")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "evolution-data-server, xclip, x11-xserver-utils")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/package)
include(CPack)
