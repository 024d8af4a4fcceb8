# The description model download: libcurl for HTTPS, OpenSSL's libcrypto for SHA-256.
pkg_check_modules(DESCRIBE_DEPS REQUIRED IMPORTED_TARGET libcurl libcrypto)
target_link_libraries(kavro_core PUBLIC PkgConfig::DESCRIBE_DEPS)
# Scores are sums of rounded products in index order: never fused into FMAs.
set_source_files_properties("${CMAKE_SOURCE_DIR}/src/describe/scoring.cpp" PROPERTIES COMPILE_OPTIONS "-O3;-ffp-contract=off")

# Where the two description model files are downloaded from, and what they
# must be: the https address of the model folder on the download server
# (its path ends in /models/embeddinggemma-2/q8-1) and the SHA-256 of each
# file as served there. Empty by default: such a build has no download
# address, and the files are placed in the model folder by hand.
set(KAVRO_DESCRIBE_MODEL_BASE "" CACHE STRING
    "https address of the description model folder, ending in /models/embeddinggemma-2/q8-1")
set(KAVRO_DESCRIBE_TEXT_SHA256 "" CACHE STRING "SHA-256 of embeddinggemma-2-Q8_0.gguf as the server serves it")
set(KAVRO_DESCRIBE_VISION_SHA256 "" CACHE STRING
    "SHA-256 of embeddinggemma-2-vision-Q8_0.gguf as the server serves it")
if(KAVRO_DESCRIBE_MODEL_BASE OR KAVRO_DESCRIBE_TEXT_SHA256 OR KAVRO_DESCRIBE_VISION_SHA256)
  if(NOT KAVRO_DESCRIBE_MODEL_BASE MATCHES "^https://[^/?#]+/models/embeddinggemma-2/q8-1$")
    message(FATAL_ERROR "KAVRO_DESCRIBE_MODEL_BASE must be an https address whose path is "
                        "/models/embeddinggemma-2/q8-1, not \"${KAVRO_DESCRIBE_MODEL_BASE}\"")
  endif()
  foreach(digest KAVRO_DESCRIBE_TEXT_SHA256 KAVRO_DESCRIBE_VISION_SHA256)
    string(LENGTH "${${digest}}" digits)
    if(NOT ${digest} MATCHES "^[0-9a-f]+$" OR NOT digits EQUAL 64)
      message(FATAL_ERROR "${digest} must be 64 lowercase hexadecimal digits, not \"${${digest}}\"")
    endif()
  endforeach()
endif()
set_property(SOURCE "${CMAKE_SOURCE_DIR}/src/describe/model.cpp" APPEND PROPERTY COMPILE_DEFINITIONS
             "KAVRO_DESCRIBE_MODEL_BASE=\"${KAVRO_DESCRIBE_MODEL_BASE}\""
             "KAVRO_DESCRIBE_TEXT_SHA256=\"${KAVRO_DESCRIBE_TEXT_SHA256}\""
             "KAVRO_DESCRIBE_VISION_SHA256=\"${KAVRO_DESCRIBE_VISION_SHA256}\"")
