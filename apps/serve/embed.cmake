# Writes a C++ source that holds the live page's files as string literals, with the table that
# WebAssets() returns. Run by the build (cmake -P) with OUTPUT and ASSETS (a list of
# "URL-path|content-type|file" items).
set(code "// Generated from apps/serve/web at build time: do not edit.\n#include \"serve/web_assets.h\"\n\nnamespace karvello::serve {\n\nnamespace {\n")
set(table "")
set(i 0)
foreach(item IN LISTS ASSETS)
  string(REPLACE "|" ";" parts "${item}")
  list(GET parts 0 url)
  list(GET parts 1 type)
  list(GET parts 2 file)
  file(READ "${file}" body HEX)
  string(LENGTH "${body}" hex_length)
  math(EXPR bytes "${hex_length} / 2")
  # As an array of bytes: any content is safe, and the length is exact.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${body}")
  string(APPEND code "const char kAsset${i}[] = {${body}'\\0'};\n")
  string(APPEND table "    {\"${url}\", \"${type}; charset=utf-8\", {kAsset${i}, ${bytes}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND code "\nconst WebAsset kAssets[] = {\n${table}};\n\n}  // namespace\n\nstd::span<const WebAsset> WebAssets() {\n    return kAssets;\n}\n\n}  // namespace karvello::serve\n")
file(WRITE "${OUTPUT}.tmp" "${code}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
