# The description model download: libcurl for HTTPS, OpenSSL's libcrypto for SHA-256.
pkg_check_modules(DESCRIBE_DEPS REQUIRED IMPORTED_TARGET libcurl libcrypto)
target_link_libraries(kavro_core PUBLIC PkgConfig::DESCRIBE_DEPS)
