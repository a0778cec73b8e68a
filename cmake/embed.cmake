# bbflash_embed(TARGET_SOURCE_VAR INPUT SYMBOL)
# Turns a file into a C++ source defining
#   extern const std::uint8_t SYMBOL[]; extern const std::size_t SYMBOL_size;
# regenerated whenever the file changes.
set(BBFLASH_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)

function(bbflash_embed out_var input symbol)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${out} -DSYMBOL=${symbol}
            -P ${BBFLASH_EMBED_SCRIPT}
    DEPENDS ${input} ${BBFLASH_EMBED_SCRIPT}
    COMMENT "Embedding ${symbol}"
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
