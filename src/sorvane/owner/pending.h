#pragma once
// Pure rules of the pending list, shared by every subsystem that reports
// what waits for the owner: no lock, no engine.
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/owner/records.h"

namespace sorvane::owner {

// The kinds `pending` shows and `reject` takes, in the order of the help text.
inline constexpr const char* kKinds[] = {"run",    "settings", "worktree", "recipe",         "session",
                                         "source", "health",   "contacts", "contact-profile"};
// How a review command begins.
inline constexpr const char* kProgram = "orlundy-sorvane ";

// The first line of a text that holds anything but white space, trimmed and
// cut to `max_chars` characters ("…" marks a cut or further lines); invalid
// bytes become U+FFFD.
std::string FirstLine(std::string_view text, size_t max_chars = 80);

// Oldest first; items of the same moment by kind, then identifier.
void SortOldestFirst(std::vector<PendingItem>& items);

// What tells two waiting items apart, including a request made again after
// the first was ended.
std::string ItemKey(const PendingItem& item);

}  // namespace sorvane::owner
