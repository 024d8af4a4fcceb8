# kavro_embed(TARGET SYMBOL FILE): links FILE's bytes into TARGET through an
# assembler .incbin stub. The bytes are reachable from C++ as
#   extern "C" const unsigned char SYMBOL[]; extern "C" const unsigned char SYMBOL_end[];
# Changing FILE rebuilds the stub.
function(kavro_embed target symbol file)
  set(stub "${CMAKE_CURRENT_BINARY_DIR}/embed/${symbol}.S")
  file(MAKE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/embed")
  file(WRITE "${stub}.in"
"    .section .rodata.${symbol},\"a\",@progbits
    .global ${symbol}
    .global ${symbol}_end
    .balign 64
${symbol}:
    .incbin \"${file}\"
${symbol}_end:
    .byte 0
    .section .note.GNU-stack,\"\",@progbits
")
  configure_file("${stub}.in" "${stub}" COPYONLY)
  set_source_files_properties("${stub}" PROPERTIES OBJECT_DEPENDS "${file}")
  target_sources(${target} PRIVATE "${stub}")
endfunction()
