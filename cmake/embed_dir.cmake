# cmake -DDIR=<folder> -DROOT=<path inside the tree> -DOUT_S=<file.S> -DOUT_CC=<file.cc> -P embed_dir.cmake
# Writes an assembly file that includes every file of DIR and a C++ table naming them.
if(NOT IS_DIRECTORY "${DIR}")
  message(FATAL_ERROR "embed: ${DIR} does not exist; build the page first (scripts/build-www)")
endif()
file(GLOB_RECURSE files RELATIVE "${DIR}" "${DIR}/*")
list(SORT files)
set(asm "")
set(decls "")
set(rows "")
set(i 0)
foreach(rel IN LISTS files)
  if(rel MATCHES "(^|/)\\.")
    continue()
  endif()
  file(SHA256 "${DIR}/${rel}" digest)
  string(APPEND asm
    "  /* ${rel} ${digest} */\n"
    "  .section .rodata.velmora_www,\"a\"\n"
    "  .balign 16\n"
    "  .global velmora_www_${i}\n"
    "velmora_www_${i}:\n"
    "  .incbin \"${DIR}/${rel}\"\n"
    "  .global velmora_www_${i}_end\n"
    "velmora_www_${i}_end:\n"
    "  .byte 0\n")
  string(APPEND decls "extern \"C\" const char velmora_www_${i}[];\nextern \"C\" const char velmora_www_${i}_end[];\n")
  string(APPEND rows "    {\"${ROOT}/${rel}\", {velmora_www_${i}, static_cast<size_t>(velmora_www_${i}_end - velmora_www_${i})}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND asm "  .section .note.GNU-stack,\"\",@progbits\n")
file(WRITE "${OUT_S}" "${asm}")
file(WRITE "${OUT_CC}" "// Generated from ${DIR}; do not edit.\n#include \"app/file_tree.h\"\n\n${decls}\nnamespace velmora {\n\nconst FileTree& EmbeddedWww() {\n  static const EmbeddedFile kFiles[] = {\n${rows}    {\"\", {}},\n  };\n  static const FileTree tree(std::span<const EmbeddedFile>(kFiles, std::size(kFiles) - 1));\n  return tree;\n}\n\n}  // namespace velmora\n")
