# The zip export: zlib's CRC-32 finishes what the carry-less-multiply path of
# our own checksum does not cover, and serves machines without that path.
find_package(ZLIB REQUIRED)
target_link_libraries(kavro_core PUBLIC ZLIB::ZLIB)
