#pragma once
// Desktop notifications through osascript (macOS's notification centre).
#include <string>
#include <string_view>

#include "sorvane/core/context.h"

namespace sorvane {

// `text` as a JavaScript string literal, quotes included, in ASCII only:
// every quote, backslash, control character and non-ASCII character is an
// escape, so no byte of it can end the literal or change the script.
// Invalid UTF-8 becomes U+FFFD.
std::string JxaString(std::string_view text);

// Posts one notification with `display notification` of the standard
// additions, through RunJxa (no shell, own process group, ended with the
// context). False when osascript failed or did not finish in time.
bool PostNotification(const ContextPtr& ctx, const std::string& osascript, std::string_view title,
                      std::string_view subtitle, std::string_view text);

}  // namespace sorvane
