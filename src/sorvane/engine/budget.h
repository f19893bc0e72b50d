#pragma once
// What the state file may hold. Its limit counts encoded bytes, and a text
// can take six times its length there ("<", ">", "&" and control bytes are
// written as \u escapes), so limits that count raw bytes cannot keep the file
// loadable. Growth is judged by encoded size instead, at every save (the
// engine's Locked::Save), with room kept for the output that queued and live
// runs may still print (which is never refused), and the oldest finished
// runs make way first.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sorvane/engine/state.h"

namespace sorvane {

// The most one run's output can take in the file: every byte escaped.
constexpr int64_t kOutputRoom = 6 * 65536 + 2;
// Kept free for changes made in place (state words, times, exit codes, error
// texts), which a full file still takes.
constexpr int64_t kStateSlack = 64 << 10;
// The most one save may grow the file in place, without adding a record, and
// still use the slack.
constexpr int64_t kInPlaceGrowth = 4 << 10;

// The room kept for output still to come: all that a queued run may print,
// and what a run with a live process may still add to what it printed.
int64_t OutputRoom(const State& s, const std::vector<std::string>& live);

// The size the budget judges: the encoded size, the output room and the slack.
int64_t Judged(const State& s, int64_t encoded_size, const std::vector<std::string>& live);

// Records of every kind, nested ones included (list, map and record-valued
// members): a save that adds one is growth, whatever its size.
size_t RecordCount(const State& s);

// Makes room for `need` more bytes in a state whose encoded size is `size`
// (`need` includes the reserved room the caller wants kept), removing the
// oldest finished runs as far as needed. Returns the encoded size after the
// removals, or nothing, with nothing removed, when even removing every
// finished run would not make `size + need` fit within `limit`.
std::optional<int64_t> MakeRoom(State& s, int64_t size, int64_t need, int64_t limit);

}  // namespace sorvane
