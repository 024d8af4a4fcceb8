# Each module that needs libraries beyond the core's adds a file
# cmake/modules/<module>.cmake that finds them and links them to kavro_core.
file(GLOB KAVRO_MODULE_CMAKE CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/cmake/modules/*.cmake")
foreach(f ${KAVRO_MODULE_CMAKE})
  include(${f})
endforeach()
