// The double-quoted script string literal in which the shell fixes a text
// into the globals prelude of its windows.
#pragma once

#include <string>
#include <string_view>

namespace tovek::shell {

// `utf8` between double quotes. Every character stands as it is, except: NUL
// "\0", tab "\t", line feed "\n", carriage return "\r", '"' as \", backslash
// as \\, and a character that extends a grapheme or is not printable (control,
// format, surrogate, private use, unassigned, line and paragraph separators,
// and every space separator but U+0020) as \u{hex}, lower case without
// leading zeros. The single quote stays. Ill-formed UTF-8 is read with
// U+FFFD for each maximal ill-formed subsequence, which then stands as it is.
std::string quoted_literal(std::string_view utf8);

}  // namespace tovek::shell
