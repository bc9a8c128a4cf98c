# Run as `cmake -P`: writes a C++ source holding every file under ROOT as a
# table of UiFile entries, sorted by path in byte order so that it can be
# binary-searched. Arguments: ROOT (folder), OUT (the .cc), FUNC (the name of
# the function that returns the table).
foreach(arg ROOT OUT FUNC)
  if(NOT DEFINED ${arg})
    message(FATAL_ERROR "EmbedFiles: ${arg} is not set")
  endif()
endforeach()

file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/*")
# Byte order, as the lookup compares.
list(SORT files COMPARE STRING CASE SENSITIVE)

set(body "")
set(entries "")
set(i 0)
foreach(rel IN LISTS files)
  file(READ "${ROOT}/${rel}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "// ${rel}\nconst unsigned char k${i}[] = {${bytes}0x00};\n")
  string(REPLACE "\\" "\\\\" cpath "${rel}")
  string(REPLACE "\"" "\\\"" cpath "${cpath}")
  string(APPEND entries "    {\"${cpath}\", std::string_view(reinterpret_cast<const char*>(k${i}), ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(text "// Generated from ${ROOT} at build time; do not edit.
#include \"api/static_files.h\"

namespace fenndb::api {
namespace {
${body}
const UiFile kTable[] = {
${entries}};
}  // namespace

std::span<const UiFile> ${FUNC}() { return kTable; }

}  // namespace fenndb::api
")
if(i EQUAL 0)
  message(FATAL_ERROR "EmbedFiles: no files under ${ROOT}")
endif()

file(WRITE "${OUT}" "${text}")
