# The self-update: manifest and package over HTTPS with libcurl, minisign
# signatures through libsodium, the gzip tar package through zlib.
pkg_check_modules(UPDATES_DEPS REQUIRED IMPORTED_TARGET libcurl libsodium zlib)
target_link_libraries(kavro_core PUBLIC PkgConfig::UPDATES_DEPS)

# The maker's update endpoint; the manifest is fetched from
# https://<host>/updates/v<major>.json.
set(KAVRO_UPDATE_HOST "updates.kavro.app" CACHE STRING "Host of the update endpoint")
if(NOT DEFINED KAVRO_APP_VERSION)
  file(READ "${CMAKE_SOURCE_DIR}/config/kavro.json" KAVRO_UPDATES_CONFIG_TEXT)
  string(JSON KAVRO_APP_VERSION GET "${KAVRO_UPDATES_CONFIG_TEXT}" version)
endif()
set_property(SOURCE "${CMAKE_SOURCE_DIR}/src/updates/commands.cpp" APPEND PROPERTY
             COMPILE_DEFINITIONS "KAVRO_APP_VERSION=\"${KAVRO_APP_VERSION}\""
                                 "KAVRO_UPDATE_ENDPOINT=\"https://${KAVRO_UPDATE_HOST}/updates\"")

# Two copies of a small program that runs the update commands, one a version
# older than the other, for the end-to-end test of an installation and its
# restart.
function(kavro_update_harnesses)
  if(TARGET kavro_tests)
    foreach(pair "kavro_update_harness;0.13.1" "kavro_update_harness_next;0.14.0")
      list(GET pair 0 name)
      list(GET pair 1 version)
      add_executable(${name} "${CMAKE_SOURCE_DIR}/tests/updates/harness.cpp")
      target_link_libraries(${name} PRIVATE kavro_core)
      # Stripped: the test packs one into an update package.
      target_link_options(${name} PRIVATE -s)
      target_compile_definitions(${name} PRIVATE KAVRO_HARNESS_VERSION="${version}")
      set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
      # Wanted before the test program is linked, not before its sources
      # compile (a target dependency would hold every test batch back until
      # the core is built).
      set_property(TARGET kavro_tests APPEND PROPERTY LINK_DEPENDS "$<TARGET_FILE:${name}>")
    endforeach()
    set_property(SOURCE "${KAVRO_TEST_PATHS_SOURCE}" APPEND PROPERTY COMPILE_DEFINITIONS
      KAVRO_UPDATE_HARNESS="$<TARGET_FILE:kavro_update_harness>"
      KAVRO_UPDATE_HARNESS_NEXT="$<TARGET_FILE:kavro_update_harness_next>")
  endif()
endfunction()
cmake_language(DEFER CALL kavro_update_harnesses)
