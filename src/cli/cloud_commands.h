#pragma once
#include <cstdint>
#include <string>

namespace sorvane::cli {

// A double-quoted string with backslash escapes for quotes, backslashes and
// non-printable characters (the %q form used in the pairing prompt).
std::string QuoteLabel(const std::string& s);

// False for what a terminal shows as nothing or as something else: control
// and format characters (the bidirectional ones among them), separators
// other than the space, private use and noncharacters.
bool Printable(int32_t rune);

}  // namespace sorvane::cli
