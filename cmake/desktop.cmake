# The desktop program: the core, the GTK + WebKitGTK shell, the application
# configuration and the built interface, embedded.
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 libsoup-3.0)
find_program(KAVRO_NODE node REQUIRED)

# --- the interface: esbuild into hashed assets, brotli-compressed into one pack ---
# (it imports the list of image extensions from src/imaging/extensions.json)
set(KAVRO_UI_DIR "${CMAKE_SOURCE_DIR}/ui")
set(KAVRO_UI_OUT "${CMAKE_BINARY_DIR}/ui")
file(GLOB_RECURSE KAVRO_UI_SOURCES CONFIGURE_DEPENDS "${KAVRO_UI_DIR}/src/*")
if(NOT EXISTS "${KAVRO_UI_DIR}/node_modules/esbuild")
  message(FATAL_ERROR "The interface's npm packages are missing: run scripts/setup (npm ci in ui/).")
endif()
# No licence is granted to the program's users.
set(KAVRO_LICENSE "LicenseRef-proprietary" CACHE STRING "SPDX expression of the program's licence (AppStream, Debian)")
# The interface's About section quotes the licences of the works built into
# the program (scripts/notices.mjs).
set(KAVRO_NOTICE_SOURCES "${CMAKE_SOURCE_DIR}/scripts/notices.mjs"
    "${CMAKE_SOURCE_DIR}/models/face_detection_yunet_2023mar.LICENSE" "${CMAKE_SOURCE_DIR}/models/fr_feature.LICENSE"
    "${CMAKE_SOURCE_DIR}/scripts/llama-commit")
add_custom_command(
  OUTPUT "${KAVRO_UI_OUT}/assets.pack"
  COMMAND "${KAVRO_NODE}" "${KAVRO_UI_DIR}/scripts/build.mjs" "${KAVRO_UI_OUT}" --license "${KAVRO_LICENSE}"
  DEPENDS ${KAVRO_UI_SOURCES} "${CMAKE_SOURCE_DIR}/src/imaging/extensions.json" "${KAVRO_UI_DIR}/scripts/build.mjs"
          "${KAVRO_UI_DIR}/package-lock.json" ${KAVRO_NOTICE_SOURCES}
  WORKING_DIRECTORY "${KAVRO_UI_DIR}"
  COMMENT "Building the interface"
  VERBATIM)
add_custom_target(kavro_ui DEPENDS "${KAVRO_UI_OUT}/assets.pack")

# --- the program ---
file(GLOB KAVRO_SHELL_SOURCES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/shell/gtk/*.cpp")
list(FILTER KAVRO_SHELL_SOURCES EXCLUDE REGEX "_test\\.cpp$")
add_executable(kavro "${CMAKE_SOURCE_DIR}/src/main.cpp" ${KAVRO_SHELL_SOURCES})
target_link_libraries(kavro PRIVATE kavro_core PkgConfig::WEBKIT)
add_dependencies(kavro kavro_ui)
include(cmake/hardening.cmake)
kavro_harden(kavro_core)
kavro_harden(kavro)
kavro_embed(kavro kavro_config_json "${CMAKE_SOURCE_DIR}/config/kavro.json")
kavro_embed(kavro kavro_window_icon "${CMAKE_SOURCE_DIR}/config/icons/32x32.rgba")
kavro_embed(kavro kavro_ui_assets "${KAVRO_UI_OUT}/assets.pack")
# Developer tools exist only in debug builds.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  target_compile_definitions(kavro PRIVATE KAVRO_DEVELOPER_TOOLS)
endif()
set_target_properties(kavro PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")

# A drag source for the end-to-end tests (files dropped onto the window).
add_executable(kavro_drag_source "${CMAKE_SOURCE_DIR}/tests/e2e/drag_source.c")
target_link_libraries(kavro_drag_source PRIVATE PkgConfig::WEBKIT)
set_target_properties(kavro_drag_source PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")

# A clipboard reader for the end-to-end tests (what a paste would get).
add_executable(kavro_clipboard_reader "${CMAKE_SOURCE_DIR}/tests/e2e/clipboard_reader.c")
target_link_libraries(kavro_clipboard_reader PRIVATE PkgConfig::WEBKIT)
set_target_properties(kavro_clipboard_reader PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")

# A screen grabber for the end-to-end tests (the shell's own dialogs).
add_executable(kavro_screen_shot "${CMAKE_SOURCE_DIR}/tests/e2e/screen_shot.c")
target_link_libraries(kavro_screen_shot PRIVATE PkgConfig::WEBKIT)
set_target_properties(kavro_screen_shot PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
