# The programs the packages ship (kavro with the core, kavro-describe) are
include_guard(GLOBAL)
# built with Debian's hardening flags, as scripts/hardening-flags reads them
# from dpkg-buildflags. Not the tests' own code (unoptimised, where fortified
# calls do not apply) and not the sanitizer build, which checks the same
# faults its own way.
option(KAVRO_HARDEN "Build the shipped programs with Debian's hardening flags" ON)
set(KAVRO_HARDEN_COMPILE "")
set(KAVRO_HARDEN_LINK "")
if(KAVRO_HARDEN AND NOT KAVRO_SANITIZE AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  foreach(variable CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND "${CMAKE_SOURCE_DIR}/scripts/hardening-flags" ${variable}
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    if(variable STREQUAL "LDFLAGS")
      list(APPEND KAVRO_HARDEN_LINK ${flags})
    else()
      list(APPEND KAVRO_HARDEN_COMPILE ${flags})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES KAVRO_HARDEN_COMPILE)
endif()

function(kavro_harden target)
  target_compile_options(${target} PRIVATE ${KAVRO_HARDEN_COMPILE})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE ${KAVRO_HARDEN_LINK})
  endif()
endfunction()
