# Included after each project() of the pinned llama.cpp (scripts/build-llama
# passes it as CMAKE_PROJECT_INCLUDE): its libraries compile as unity sources,
# which on a machine without a cached build takes less than half the
# processor time of one compile per source. libmtmd compiles as usual: its
# helper sources refuse to share a unit with its own.
if(PROJECT_NAME STREQUAL "llama.cpp")
  set(CMAKE_UNITY_BUILD ON)
  function(kavro_llama_units_alone)
    foreach(target mtmd)
      if(TARGET ${target})
        set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
      endif()
    endforeach()
  endfunction()
  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL kavro_llama_units_alone)
endif()
