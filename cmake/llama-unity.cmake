# Included after each project() of the pinned llama.cpp (scripts/build-llama
# passes it as CMAKE_PROJECT_INCLUDE): its libraries compile as unity sources,
# which on a machine without a cached build takes far less processor time
# than one compile per source. libmtmd's helper sources compile alone: they
# refuse to share a unit with libmtmd's own headers.
if(PROJECT_NAME STREQUAL "llama.cpp")
  set(CMAKE_UNITY_BUILD ON)
  function(kavro_llama_units_alone)
    if(NOT TARGET mtmd)
      return()
    endif()
    get_target_property(dir mtmd SOURCE_DIR)
    get_target_property(sources mtmd SOURCES)
    foreach(src ${sources})
      if(NOT IS_ABSOLUTE "${src}")
        set(src "${dir}/${src}")
      endif()
      if(src MATCHES "mtmd-helper[^/]*\\.cpp$")
        set_source_files_properties("${src}" TARGET_DIRECTORY mtmd PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endfunction()
  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL kavro_llama_units_alone)
endif()
