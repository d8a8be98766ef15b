# Writes OUTPUT, a C++ source defining mirlot::torvin::PageFile(name) over
# the files given in FILES (names relative to DIR, separated by commas), so
# the page travels inside the library. Run with cmake -P at build time.
string(REPLACE "," ";" FILES "${FILES}")
set(body "")
set(table "")
set(n 0)
foreach(name ${FILES})
  file(READ "${DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" len)
  math(EXPR size "${len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char f${n}[] = {${bytes}0};\n")
  string(APPEND table "    {\"${name}\", {reinterpret_cast<const char*>(f${n}), ${size}}},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from processor/page/ by embed.cmake.\n#include \"processor/page.h\"\n\nnamespace mirlot::torvin {\nnamespace {\n${body}}  // namespace\n\nstd::optional<std::string_view> PageFile(std::string_view name) {\n  static const std::pair<std::string_view, std::string_view> files[] = {\n${table}  };\n  for (const auto& [n, data] : files)\n    if (n == name) return data;\n  return std::nullopt;\n}\n\n}  // namespace mirlot::torvin\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
