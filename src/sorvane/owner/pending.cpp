#include "sorvane/owner/pending.h"

#include <algorithm>

#include "sorvane/core/utf8.h"

namespace sorvane::owner {

std::string FirstLine(std::string_view text, size_t max_chars) {
  std::string valid = text::ToValidUtf8(text);
  std::string_view rest(valid);
  std::string_view line;
  bool more = false;
  while (!rest.empty()) {
    size_t end = rest.find_first_of("\r\n");
    std::string_view candidate = text::TrimSpace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (candidate.empty()) continue;
    line = candidate;
    more = !text::IsBlank(rest);
    break;
  }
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
