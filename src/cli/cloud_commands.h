#pragma once
#include <string>

namespace sorvane::cli {

// A double-quoted string with backslash escapes for quotes, backslashes and
// non-printable characters (the %q form used in the pairing prompt).
std::string QuoteLabel(const std::string& s);

}  // namespace sorvane::cli
