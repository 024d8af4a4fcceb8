# The embedded interface is brotli-compressed; the shell decompresses it as it
# serves it. The encoder is for the tests, which build packs of their own.
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
target_link_libraries(kavro_core PUBLIC PkgConfig::BROTLI)
