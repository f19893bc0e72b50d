#pragma once
// The one lower-case rule of every search and sort key: Contacts' filter,
// sort and email keys, and the Messages history search.
#include <string>
#include <string_view>

namespace sorvane::text {

// Every character in its lower-case form (Unicode's complete mapping of each
// character, from utf8proc: İ gives i, Ș gives ș, Ά gives ά, and so on for
// every script with case), then composed to Normalization Form C, so that a
// name typed composed and one stored decomposed give the same text. The
// final sigma ς is written σ: Σ lowers to either depending on where it
// stands in a word, so a rule that looks at one character at a time must
// give one form to both, or "σας" would never be found in "ΣΑΣ". Invalid
// bytes become U+FFFD first.
std::string Lower(std::string_view s);

}  // namespace sorvane::text
