#pragma once
// Pure rules of Messages content: the plain text inside a typedstream
// attributed-string body, the target of a reaction and the emoji a reaction
// may carry. No I/O.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sorvane::messages {

constexpr size_t kArchiveMinBytes = 16;
constexpr size_t kArchiveMaxBytes = 65535;
constexpr size_t kArchiveTextMaxBytes = 16384;
constexpr size_t kReactionTargetMaxBytes = 1024;
constexpr size_t kReactionEmojiMaxBytes = 64;
constexpr size_t kReactionEmojiMaxRunes = 16;

// The string of an attributed string archived in Apple's typedstream form
// (the `attributedBody` column), or none when the body is not one this
// reader understands or its text is empty, too long, not UTF-8 or holds NUL.
// Never reads outside `body`.
std::optional<std::string> DecodeMessageArchive(std::string_view body);

// Bytes from upper- or lower-case hexadecimal; none for an odd length or a
// character that is not a hexadecimal digit.
std::optional<std::string> DecodeHex(std::string_view hex);

struct ReactionTargetRef {
  std::string guid;  // the message the reaction names; empty: no target
  std::string part;  // "message", "bp", or "p:" and a part number
  bool operator==(const ReactionTargetRef&) const = default;
};

// Parses a stored associated-message GUID: "p:N/GUID" names part N of a
// message, "bp:GUID" its balloon, a bare GUID the whole message.
ReactionTargetRef ReactionTarget(std::string_view associated);

// True when the text is a short run of emoji: symbols (category So) held
// together by joiners, modifiers and variation selectors, or a keycap
// sequence.
bool ValidReactionEmoji(std::string_view text);

// The emoji a reaction kind (2000-2006, additions only) stands for; for the
// custom kind 2006 it is `custom` when ValidReactionEmoji accepts it. Empty
// when the kind carries no reaction.
std::string ReactionEmoji(int64_t kind, std::string_view custom);

// Containment of the lower-cased needle in the lower-cased text, under the
// one lower-case rule of searches (text::Lower). An empty needle is found
// everywhere.
class MessageSearch {
 public:
  explicit MessageSearch(std::string_view needle);
  ~MessageSearch();
  MessageSearch(const MessageSearch&) = delete;
  MessageSearch& operator=(const MessageSearch&) = delete;
  bool Matches(std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorvane::messages
