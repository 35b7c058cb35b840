# Script mode: writes a C++ file that embeds files into the program with .incbin.
# Inputs: OUT (the .cpp to write), WEB_DIR (folder whose files become the web asset table),
# ICON (the tray icon PNG).
file(GLOB_RECURSE web_files RELATIVE ${WEB_DIR} ${WEB_DIR}/*)
list(SORT web_files)

set(asm "")
set(decls "")
set(entries "")
set(hashes "")
set(index 0)
foreach(rel ${web_files} "@tray_icon")
  if(rel STREQUAL "@tray_icon")
    set(path ${ICON})
    set(symbol tesvani_embedded_tray_icon)
  else()
    set(path ${WEB_DIR}/${rel})
    set(symbol tesvani_embedded_web_${index})
    string(APPEND entries "    {\"/${rel}\", {${symbol}, static_cast<std::size_t>(${symbol}_end - ${symbol})}},\n")
    math(EXPR index "${index} + 1")
  endif()
  # The content hash makes the generated text change with the file, so compiler caches notice.
  file(SHA256 ${path} digest)
  string(APPEND hashes "// ${digest} ${rel}\n")
  string(APPEND asm "    \".global ${symbol}\\n.balign 16\\n${symbol}:\\n.incbin \\\"${path}\\\"\\n\"\n")
  string(APPEND asm "    \".global ${symbol}_end\\n${symbol}_end:\\n.byte 0\\n\"\n")
  string(APPEND decls "extern \"C\" const char ${symbol}[];\nextern \"C\" const char ${symbol}_end[];\n")
endforeach()

file(WRITE ${OUT}.tmp "// Generated at build time from the web folder; do not edit.
${hashes}
#include \"native_bridge/assets.h\"

#include <cstddef>

__asm__(\".section .rodata\\n\"
${asm}    \".previous\\n\");

${decls}
namespace tesvani::native_bridge::assets {

const std::vector<Entry>& table() {
    static const std::vector<Entry> entries = {
${entries}    };
    return entries;
}

std::string_view tray_icon() {
    return {tesvani_embedded_tray_icon, static_cast<std::size_t>(tesvani_embedded_tray_icon_end - tesvani_embedded_tray_icon)};
}

}  // namespace tesvani::native_bridge::assets
")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
file(REMOVE ${OUT}.tmp)
