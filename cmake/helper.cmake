# The helper program kavro-describe, built beside kavro against the pinned
# llama.cpp of cmake/llama.cmake.
include(cmake/hardening.cmake)
find_package(OpenMP REQUIRED)

add_executable(kavro-describe "${CMAKE_SOURCE_DIR}/helper/main.cpp")
target_include_directories(kavro-describe SYSTEM PRIVATE "${KAVRO_LLAMA_PREFIX_USED}/include")
target_link_libraries(kavro-describe PRIVATE
  "$<LINK_GROUP:RESCAN,${KAVRO_LLAMA_ARCHIVES}>" OpenMP::OpenMP_CXX Threads::Threads ${CMAKE_DL_LIBS} m)
set_target_properties(kavro-describe PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
add_dependencies(kavro-describe kavro_llama)
kavro_harden(kavro-describe)

# Tiny GGUF models for the tests, written with llama.cpp's own gguf-py from
# fixed seeds (Debian's numpy; the checkout's python3 may be another one).
set(KAVRO_TEST_MODELS_DIR "${CMAKE_BINARY_DIR}/test-models")
set(KAVRO_TEST_MODEL_FILES
  "${KAVRO_TEST_MODELS_DIR}/tiny-text.gguf"
  "${KAVRO_TEST_MODELS_DIR}/tiny-vision.gguf"
  "${KAVRO_TEST_MODELS_DIR}/tiny-vision-narrow.gguf")
add_custom_command(
  OUTPUT ${KAVRO_TEST_MODEL_FILES}
  COMMAND "${CMAKE_COMMAND}" -E env "PYTHONPATH=${CMAKE_SOURCE_DIR}/third_party/llama.cpp/gguf-py"
          /usr/bin/python3 "${CMAKE_SOURCE_DIR}/tests/describe/make_tiny_models.py" "${KAVRO_TEST_MODELS_DIR}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/describe/make_tiny_models.py" "${CMAKE_SOURCE_DIR}/scripts/llama-commit"
  COMMENT "Writing the tiny description models for the tests"
  VERBATIM)
add_custom_target(kavro_test_models ALL DEPENDS ${KAVRO_TEST_MODEL_FILES})

if(TARGET kavro_tests)
  # Before the test program is linked, not before its sources compile.
  set_property(TARGET kavro_tests APPEND PROPERTY LINK_DEPENDS
               "$<TARGET_FILE:kavro-describe>" ${KAVRO_TEST_MODEL_FILES})
  set_property(SOURCE "${KAVRO_TEST_PATHS_SOURCE}" APPEND PROPERTY COMPILE_DEFINITIONS
    KAVRO_HELPER_PROGRAM="$<TARGET_FILE:kavro-describe>"
    KAVRO_TEST_MODELS="${KAVRO_TEST_MODELS_DIR}")
endif()
