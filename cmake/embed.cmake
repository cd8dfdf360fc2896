# wyrl_embed_file(<target> <input file> <C++ symbol> <namespace>)
# Generates a translation unit holding the file's bytes as
#   namespace <ns> { extern const std::string_view <symbol>; }
# and adds it to <target>. Re-generated whenever the input changes.
function(wyrl_embed_file target input symbol ns)
  if(NOT EXISTS "${input}")
    message(FATAL_ERROR "embedded file not found: ${input}\n"
      "The secret rule file lives in ../shared/gitleaks/gitleaks.toml next to this "
      "repository; set -DWYRL_GITLEAKS_TOML=<path> to point the build at another copy.")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${out} -DSYMBOL=${symbol} -DNS=${ns}
            -P "${CMAKE_SOURCE_DIR}/cmake/embed_generate.cmake"
    DEPENDS "${input}" "${CMAKE_SOURCE_DIR}/cmake/embed_generate.cmake"
    COMMENT "Embedding ${input}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
