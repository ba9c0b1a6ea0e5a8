# Writes OUTPUT, a C++ file that holds files as arrays: the table kPageAssets of
# {path, content type, bytes, size}, one row a file. LIST is a CMake file that sets FILES, a list
# of PATH|TYPE|FILE. Run as `cmake -DOUTPUT=... -DLIST=... -P embed_files.cmake`
# (tools/CMakeLists.txt).
include("${LIST}")
set(rows "")
set(arrays "")
set(index 0)
foreach(entry IN LISTS FILES)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 url)
  list(GET parts 1 type)
  list(GET parts 2 file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const unsigned char kFile${index}[] = {\n${bytes}0};\n")
  string(APPEND rows "    {\"${url}\", \"${type}\", kFile${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Made by cmake/embed_files.cmake from the page's files; not to be edited.
#include \"services/page_assets.h\"

namespace {
${arrays}}  // namespace

const PageAsset kPageAssets[] = {
${rows}};
const std::size_t kPageAssetCount = ${index};
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
