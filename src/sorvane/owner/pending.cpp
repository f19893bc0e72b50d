#include "sorvane/owner/pending.h"

#include <algorithm>

#include "sorvane/core/utf8.h"

namespace sorvane::owner {

std::string FirstLine(std::string_view text, size_t max_chars) {
  // Only the shown line is read, at most a few hundred bytes of it: prompts
  // run to 24000 bytes and the list is made under the engine lock. Line ends
  // are ASCII, never inside a character, so bytes are split before decoding.
  size_t at = 0;
  while (at < text.size()) {  // past white space and empty lines
    auto r = text::DecodeRune(text, at);
    if (!r.valid || !text::IsUnicodeSpace(r.cp)) break;
    at += r.len;
  }
  if (at >= text.size()) return "";
  const size_t limit = std::min(text.size(), at + (max_chars + 1) * 4);
  size_t end = at;
  while (end < limit && text[end] != '\n' && text[end] != '\r') end++;
  // Anything after the part read, on this line or the next, is cut.
  const bool more = end < text.size() && !text::IsBlank(text.substr(end));
  std::string valid = text::ToValidUtf8(text.substr(at, end - at));
  std::string_view line = text::TrimSpace(valid);
  std::string out(text::CutRunes(line, max_chars));
  if (more || out.size() < line.size()) out += "\xe2\x80\xa6";
  return out;
}

void SortOldestFirst(std::vector<PendingItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const PendingItem& a, const PendingItem& b) {
    if (a.requested_at.Before(b.requested_at)) return true;
    if (b.requested_at.Before(a.requested_at)) return false;
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.id < b.id;
  });
}

std::string ItemKey(const PendingItem& item) {
  return item.kind + " " + item.id + " " + item.requested_at.Format();
}

}  // namespace sorvane::owner
