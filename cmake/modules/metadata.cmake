# Photo details: exiv2 parses EXIF blocks; libheif finds the Exif item of HEIF files.
pkg_check_modules(EXIV2 REQUIRED IMPORTED_TARGET exiv2)
pkg_check_modules(LIBHEIF REQUIRED IMPORTED_TARGET libheif)
target_link_libraries(kavro_core PUBLIC PkgConfig::EXIV2 PkgConfig::LIBHEIF)
