# Decoding, resizing and JPEG encoding through libvips; HEIC/HEIF straight
# through libheif so that its error kinds reach the user as distinct messages;
# libjpeg (libvips' own) for the preview road's direct JPEG decode; libde265
# (libheif's HEVC decoder) for the preview's decoder that hands over its planes.
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips)
pkg_check_modules(LIBHEIF REQUIRED IMPORTED_TARGET libheif)
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(LIBDE265 REQUIRED IMPORTED_TARGET libde265)
target_link_libraries(kavro_core PUBLIC PkgConfig::VIPS PkgConfig::LIBHEIF PkgConfig::LIBJPEG PkgConfig::LIBDE265)

# The one list of the file extensions of photos and images,
# src/imaging/extensions.json: the core takes it as two definitions that
# imaging/extensions.h turns into its lists, the interface's file dialog
# imports the same file (ui/src/bridge/events.js).
set(KAVRO_EXTENSIONS_FILE "${CMAKE_SOURCE_DIR}/src/imaging/extensions.json")
file(READ "${KAVRO_EXTENSIONS_FILE}" KAVRO_EXTENSIONS_TEXT)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KAVRO_EXTENSIONS_FILE}")
set(KAVRO_CATALOGUED "")
string(JSON KAVRO_COUNT LENGTH "${KAVRO_EXTENSIONS_TEXT}" catalogued)
math(EXPR KAVRO_LAST "${KAVRO_COUNT} - 1")
foreach(i RANGE ${KAVRO_LAST})
  string(JSON KAVRO_NAME GET "${KAVRO_EXTENSIONS_TEXT}" catalogued ${i})
  list(APPEND KAVRO_CATALOGUED "\"${KAVRO_NAME}\"")
endforeach()
set(KAVRO_FORMATS "")
string(JSON KAVRO_COUNT LENGTH "${KAVRO_EXTENSIONS_TEXT}" formats)
math(EXPR KAVRO_LAST "${KAVRO_COUNT} - 1")
foreach(i RANGE ${KAVRO_LAST})
  string(JSON KAVRO_NAME MEMBER "${KAVRO_EXTENSIONS_TEXT}" formats ${i})
  string(JSON KAVRO_FORMAT GET "${KAVRO_EXTENSIONS_TEXT}" formats ${KAVRO_NAME})
  list(APPEND KAVRO_FORMATS "{\"${KAVRO_NAME}\",\"${KAVRO_FORMAT}\"}")
endforeach()
list(JOIN KAVRO_CATALOGUED "," KAVRO_CATALOGUED)
list(JOIN KAVRO_FORMATS "," KAVRO_FORMATS)
target_compile_definitions(kavro_core PUBLIC "KAVRO_CATALOGUED_EXTENSIONS=${KAVRO_CATALOGUED}"
                                             "KAVRO_IMAGE_EXTENSIONS=${KAVRO_FORMATS}")
