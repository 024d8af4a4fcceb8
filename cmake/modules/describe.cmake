# The description model download: libcurl for HTTPS, OpenSSL's libcrypto for SHA-256.
pkg_check_modules(DESCRIBE_DEPS REQUIRED IMPORTED_TARGET libcurl libcrypto)
target_link_libraries(kavro_core PUBLIC PkgConfig::DESCRIBE_DEPS)
# Scores are sums of rounded products in index order: never fused into FMAs.
set_source_files_properties("${CMAKE_SOURCE_DIR}/src/describe/scoring.cpp" PROPERTIES COMPILE_OPTIONS "-O3;-ffp-contract=off")
