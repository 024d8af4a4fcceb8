# The pinned llama.cpp that the helper program kavro-describe links against,
# built as a step of this build: scripts/build-llama builds it once per
# release into the user's cache folder (nothing to do when it is there) and
# this step only records that it ran. It is included before the core's
# targets so that Ninja starts it first; nothing of the core waits for it, so
# on a cold machine llama.cpp compiles beside the program instead of before it.
# KAVRO_LLAMA_PREFIX names a prefix built elsewhere instead.
if(KAVRO_LLAMA_PREFIX)
  set(KAVRO_LLAMA_PREFIX_USED "${KAVRO_LLAMA_PREFIX}")
else()
  execute_process(
    COMMAND "${CMAKE_SOURCE_DIR}/scripts/build-llama" --where
    OUTPUT_VARIABLE KAVRO_LLAMA_PREFIX_USED
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE KAVRO_LLAMA_RESULT)
  if(NOT KAVRO_LLAMA_RESULT EQUAL 0)
    message(FATAL_ERROR "scripts/build-llama --where failed")
  endif()
endif()

set(KAVRO_LLAMA_LIBS mtmd vendor-hash llama ggml ggml-cpu ggml-base)
set(KAVRO_LLAMA_ARCHIVES "")
foreach(lib ${KAVRO_LLAMA_LIBS})
  list(APPEND KAVRO_LLAMA_ARCHIVES "${KAVRO_LLAMA_PREFIX_USED}/lib/lib${lib}.a")
endforeach()

if(KAVRO_LLAMA_PREFIX)
  add_custom_target(kavro_llama)
  return()
endif()

# The stamp is written once the prefix is complete; a changed pin or option
# names another prefix, so configuring again gives a new step.
string(SHA1 KAVRO_LLAMA_KEY "${KAVRO_LLAMA_PREFIX_USED}")
set(KAVRO_LLAMA_STAMP "${CMAKE_BINARY_DIR}/llama.${KAVRO_LLAMA_KEY}.stamp")
add_custom_command(
  OUTPUT "${KAVRO_LLAMA_STAMP}"
  BYPRODUCTS ${KAVRO_LLAMA_ARCHIVES}
  COMMAND "${CMAKE_SOURCE_DIR}/scripts/build-llama"
  COMMAND "${CMAKE_COMMAND}" -E touch "${KAVRO_LLAMA_STAMP}"
  DEPENDS "${CMAKE_SOURCE_DIR}/scripts/build-llama" "${CMAKE_SOURCE_DIR}/scripts/llama-commit"
  COMMENT "Building llama.cpp (once per release, into the user's cache folder)")
add_custom_target(kavro_llama DEPENDS "${KAVRO_LLAMA_STAMP}")
