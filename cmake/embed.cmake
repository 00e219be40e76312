# tovek_embed(TARGET target NAMESPACE ns SYMBOL name FILE path [HEADER_NAME h])
# Turns a file into a C++ source defining
#   namespace ns { extern const std::span<const unsigned char> name; }   (bytes)
#   namespace ns { extern const std::string_view name_text; }            (same bytes as text)
# and adds it to `target`. The declaration header is generated too:
#   #include "embedded/<name>.h"
function(tovek_embed)
  cmake_parse_arguments(E "" "TARGET;NAMESPACE;SYMBOL;FILE" "" ${ARGN})
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/embedded")
  set(cpp "${out_dir}/${E_SYMBOL}.cpp")
  set(hdr "${out_dir}/embedded/${E_SYMBOL}.h")
  add_custom_command(
    OUTPUT "${cpp}" "${hdr}"
    COMMAND "${CMAKE_COMMAND}" -DIN=${E_FILE} -DCPP=${cpp} -DHDR=${hdr}
            -DNS=${E_NAMESPACE} -DSYM=${E_SYMBOL} -P "${TOVEK_EMBED_SCRIPT}"
    DEPENDS "${E_FILE}" "${TOVEK_EMBED_SCRIPT}"
    COMMENT "Embedding ${E_FILE}"
    VERBATIM)
  target_sources(${E_TARGET} PRIVATE "${cpp}" "${hdr}")
  target_include_directories(${E_TARGET} PUBLIC "${out_dir}")
endfunction()
set(TOVEK_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake" CACHE INTERNAL "")
