#include "sorvane/platform/notification.h"

#include <cstdio>

#include "sorvane/core/utf8.h"
#include "sorvane/platform/jxa.h"

namespace sorvane {
namespace {

// Nothing a notification prints needs more; osascript prints nothing.
constexpr size_t kOutputLimit = 4096;
// Notification centre shows about two lines; longer texts are cut here
// rather than handed whole to a script.
constexpr size_t kTextChars = 400;

void AppendUnit(std::string& out, unsigned unit) {
  char buf[8];
  snprintf(buf, sizeof buf, "\\u%04x", unit);
  out += buf;
}

}  // namespace

std::string JxaString(std::string_view text) {
  std::string valid = text::ToValidUtf8(text);
  std::string out = "\"";
  for (size_t i = 0; i < valid.size();) {
    auto r = text::DecodeRune(valid, i);
    const char32_t cp = r.cp;
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp >= 0x20 && cp < 0x7F) {
      out.push_back(static_cast<char>(cp));
    } else if (cp > 0xFFFF) {
      const unsigned v = static_cast<unsigned>(cp - 0x10000);
      AppendUnit(out, 0xD800 + (v >> 10));
      AppendUnit(out, 0xDC00 + (v & 0x3FF));
    } else {
      AppendUnit(out, static_cast<unsigned>(cp));
    }
    i += r.len;
  }
  return out + "\"";
}

bool PostNotification(const ContextPtr& ctx, const std::string& osascript, std::string_view title,
                      std::string_view subtitle, std::string_view text) {
  std::string script = "var app = Application.currentApplication();\n"
                       "app.includeStandardAdditions = true;\n"
                       "app.displayNotification(" +
                       JxaString(text::CutRunes(text, kTextChars)) + ", {withTitle: " +
                       JxaString(text::CutRunes(title, kTextChars)) + ", subtitle: " +
                       JxaString(text::CutRunes(subtitle, kTextChars)) + "});\n";
  return RunJxa(ctx, osascript, std::move(script), kOutputLimit).has_value();
}

}  // namespace sorvane
