# kavro_unity_batches(TARGET SIZE SOURCE...): compiles TARGET's SOURCEs as
# unity sources of our own: one folder's sources per batch, at most SIZE each,
# in name order (a change recompiles only its own batch; a new source shifts
# only its folder's). A source with compile flags, definitions or include
# folders of its own still compiles alone. SIZE 0 turns batching off.
#
# Each batch includes its sources by a path relative to the batch file and
# holds no absolute path, so the same batch in a checkout in another folder is
# the same text and hits the shared compiler cache. The files are rewritten
# only when their text changes, so configuring again rebuilds nothing.
function(kavro_unity_batches target size)
  if(NOT size GREATER 0)
    return()
  endif()
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/unity/${target}")
  set(sources ${ARGN})
  list(SORT sources)
  set(folder "")
  set(batch "")
  set(batches "")
  foreach(src ${sources})
    set(own "")
    foreach(prop COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(value "${src}" ${prop})
      if(value)
        set(own 1)
      endif()
    endforeach()
    if(own)
      continue()
    endif()
    get_filename_component(dir "${src}" DIRECTORY)
    if(NOT dir STREQUAL folder)
      set(folder "${dir}")
      set(count 0)
      set(part 0)
    endif()
    if(count EQUAL size)
      set(count 0)
      math(EXPR part "${part} + 1")
    endif()
    math(EXPR count "${count} + 1")
    file(RELATIVE_PATH group "${CMAKE_SOURCE_DIR}" "${dir}")
    string(MAKE_C_IDENTIFIER "${group}_${part}" batch)
    if(NOT batch IN_LIST batches)
      list(APPEND batches ${batch})
      set(text_${batch} "// Unity batch of ${target}, written by CMake.\n")
    endif()
    file(RELATIVE_PATH rel "${out_dir}" "${src}")
    string(APPEND text_${batch} "#include \"${rel}\"\n")
    # Still listed with the target (and its changes still seen through the
    # batch's dependencies), but compiled only inside the batch.
    set_source_files_properties("${src}" PROPERTIES HEADER_FILE_ONLY ON)
  endforeach()
  foreach(batch ${batches})
    set(file "${out_dir}/${batch}.cpp")
    set(draft "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/unity/${target}/${batch}.cpp")
    file(WRITE "${draft}" "${text_${batch}}")
    configure_file("${draft}" "${file}" COPYONLY)
    target_sources(${target} PRIVATE "${file}")
  endforeach()
endfunction()
