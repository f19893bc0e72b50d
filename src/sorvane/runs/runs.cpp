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
