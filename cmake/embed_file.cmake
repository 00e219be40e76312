# Script mode: writes CPP and HDR holding the bytes of IN (see embed.cmake).
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the initializer into lines of 32 bytes to keep compilers and editors happy.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${HDR}" "// Generated from ${IN}; do not edit.
#pragma once
#include <span>
#include <string_view>
namespace ${NS} {
extern const std::span<const unsigned char> ${SYM};
extern const std::string_view ${SYM}_text;
}  // namespace ${NS}
")
file(WRITE "${CPP}" "// Generated from ${IN}; do not edit.
#include \"embedded/${SYM}.h\"
namespace ${NS} {
namespace {
alignas(16) const unsigned char data[${size} + 1] = {
${bytes}0x00};
}  // namespace
const std::span<const unsigned char> ${SYM}(data, ${size});
const std::string_view ${SYM}_text(reinterpret_cast<const char*>(data), ${size});
}  // namespace ${NS}
")
