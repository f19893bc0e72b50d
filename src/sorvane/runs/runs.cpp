#include "sorvane/runs/runs.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace sorvane::runs {
namespace {

// One character of UTF-8 text: its code point and width. A byte that does not
// start a valid sequence counts as one character of width 1 (U+FFFD).
std::pair<uint32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) return {((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    uint32_t r = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    uint32_t r = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {0xFFFD, 1};
}

bool IsSpace(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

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
    auto [r, w] = DecodeRune(alias, i);
    if (r == '/' || r == '\\' || r < 0x20 || r == 0x7F) return false;
    if (++count > 64) return false;
    i += w;
  }
  return count >= 1;
}

bool Blank(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto [r, w] = DecodeRune(text, i);
    if (!IsSpace(r)) return false;
    i += w;
  }
  return true;
}

void AppendTail(std::string& output, int64_t& offset, std::string_view chunk) {
  if (chunk.size() >= kOutputTail) {
    offset += static_cast<int64_t>(output.size() + chunk.size() - kOutputTail);
    output.assign(chunk.substr(chunk.size() - kOutputTail));
    return;
  }
  size_t total = output.size() + chunk.size();
  if (total > kOutputTail) {
    size_t drop = total - kOutputTail;  // less than output.size(): the chunk is shorter than the tail
    output.erase(0, drop);
    offset += static_cast<int64_t>(drop);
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
