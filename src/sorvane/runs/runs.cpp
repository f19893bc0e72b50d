#include "sorvane/runs/runs.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "sorvane/core/utf8.h"

namespace sorvane::runs {
namespace {

std::string QuoteValue(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

bool SafeAlias(std::string_view alias) {
  size_t count = 0;
  for (size_t i = 0; i < alias.size();) {
    auto [r, w, valid] = text::DecodeRune(alias, i);
    if (r == '/' || r == '\\' || r < 0x20 || r == 0x7F) return false;
    if (++count > 64) return false;
    i += w;
  }
  return count >= 1;
}

bool Blank(std::string_view s) { return text::IsBlank(s); }

bool Pending(std::string_view state) {
  return state == "awaiting_approval" || state == "queued" || state == "active";
}

bool TerminalSafe(std::string_view prompt) {
  size_t line = 0;
  for (char ch : prompt) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return false;
    line = c == '\n' ? 0 : line + 1;
    if (line >= kTerminalLine) return false;
  }
  return true;
}

const char* const kTerminalPromptRefused =
    "interactive prompt must have lines of at most 1000 bytes without control characters";

Status CheckTerminalPrompt(const Provider& provider, bool raw_input, std::string_view prompt) {
  if (provider.interactive && !raw_input && !TerminalSafe(prompt)) return Err(kTerminalPromptRefused);
  return {};
}

namespace {

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Whether s[i..] is the start of a valid sequence that only ends too soon.
bool CutShort(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t need = c >= 0xC2 && c < 0xE0 ? 2 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xF0 && c < 0xF5 ? 4 : 0;
  if (need == 0 || s.size() - i >= need) return false;
  for (size_t k = i + 1; k < s.size(); k++) {
    auto d = static_cast<unsigned char>(s[k]);
    if (!Continuation(d)) return false;
    if (k == i + 1 && ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0) || (c == 0xF0 && d < 0x90) ||
                       (c == 0xF4 && d >= 0x90)))
      return false;
  }
  return true;
}

}  // namespace

std::string ValidOutput(std::string& carry, std::string_view chunk) {
  std::string joined;
  if (!carry.empty()) {
    joined = carry + std::string(chunk);
    chunk = joined;
    carry.clear();
  }
  const auto* p = reinterpret_cast<const unsigned char*>(chunk.data());
  std::string out;
  out.reserve(chunk.size());
  size_t start = 0;
  for (size_t i = 0; i < chunk.size();) {
    size_t len = p[i] < 0x80 ? 1 : text::ValidRuneLen(p, i, chunk.size());
    if (len > 0) {
      i += len;
      continue;
    }
    out.append(chunk.substr(start, i - start));
    if (CutShort(chunk, i)) {
      carry.assign(chunk.substr(i));
      return out;
    }
    out.append("\xef\xbf\xbd");
    start = ++i;
  }
  out.append(chunk.substr(start));
  return out;
}

std::string FlushOutput(std::string& carry) {
  std::string out;
  for (size_t i = 0; i < carry.size(); i++) out.append("\xef\xbf\xbd");
  carry.clear();
  return out;
}

void AppendTail(std::string& output, int64_t& offset, std::string_view chunk) {
  // Drops `n` bytes from the front of `s`, and then the rest of a character
  // the cut fell into.
  auto cut = [&offset](std::string_view s, size_t n) {
    while (n < s.size() && Continuation(static_cast<unsigned char>(s[n]))) n++;
    offset += static_cast<int64_t>(n);
    return n;
  };
  if (chunk.size() >= kOutputTail) {
    offset += static_cast<int64_t>(output.size());
    output.assign(chunk.substr(cut(chunk, chunk.size() - kOutputTail)));
    return;
  }
  size_t total = output.size() + chunk.size();
  if (total > kOutputTail) {
    // Less than output.size(): the chunk is shorter than the tail. A cut
    // that runs on to the end of the old output continues into the chunk.
    size_t drop = cut(output, total - kOutputTail);
    if (drop >= output.size()) {
      output.clear();
      chunk = chunk.substr(cut(chunk, 0));
    } else {
      output.erase(0, drop);
    }
  }
  output.append(chunk);
}

RunOutput Slice(const Run& run, int64_t cursor) {
  const int64_t len = static_cast<int64_t>(run.output.size());
  // Computed without overflow for any cursor.
  int64_t start = cursor <= run.output_offset ? 0 : std::min(cursor - run.output_offset, len);
  int64_t end = std::min(start + static_cast<int64_t>(kOutputSlice), len);
  RunOutput out;
  out.text = run.output.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
  out.cursor = end + run.output_offset;
  out.truncated = cursor < run.output_offset;
  out.state = run.state;
  return out;
}

Result<int64_t> ParseCursor(const std::optional<std::string>& value) {
  if (!value || value->empty()) return int64_t{0};
  const std::string& s = *value;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  bool digits = i < s.size();
  for (size_t k = i; k < s.size(); k++) digits = digits && s[k] >= '0' && s[k] <= '9';
  if (!digits) return Err("strconv.ParseInt: parsing " + QuoteValue(s) + ": invalid syntax");
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return Err("strconv.ParseInt: parsing " + QuoteValue(s) + ": value out of range");
  return static_cast<int64_t>(v);
}

}  // namespace sorvane::runs
