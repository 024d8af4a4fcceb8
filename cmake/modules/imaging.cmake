# Decoding, resizing and JPEG encoding through libvips; HEIC/HEIF straight
# through libheif so that its error kinds reach the user as distinct messages;
# libjpeg (libvips' own) for the preview road's direct JPEG decode; libde265
# (libheif's HEVC decoder) for the preview's decoder that hands over its planes.
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips)
pkg_check_modules(LIBHEIF REQUIRED IMPORTED_TARGET libheif)
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(LIBDE265 REQUIRED IMPORTED_TARGET libde265)
target_link_libraries(kavro_core PUBLIC PkgConfig::VIPS PkgConfig::LIBHEIF PkgConfig::LIBJPEG PkgConfig::LIBDE265)
