# The diagnostic report names the program's version, which the application
# configuration holds.
file(READ "${CMAKE_SOURCE_DIR}/config/kavro.json" KAVRO_CONFIG_TEXT)
string(JSON KAVRO_APP_VERSION GET "${KAVRO_CONFIG_TEXT}" version)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/config/kavro.json")
set_property(SOURCE "${CMAKE_SOURCE_DIR}/src/diagnostics/report.cpp" APPEND PROPERTY
             COMPILE_DEFINITIONS "KAVRO_APP_VERSION=\"${KAVRO_APP_VERSION}\"")
