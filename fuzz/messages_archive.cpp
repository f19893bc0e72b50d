// Fuzz target: the typedstream body decoder, and the reaction rules that
// read the same kind of untrusted stored bytes. Seeds: fuzz/corpus/messages_archive/.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sorvane/messages/archive.h"
#include "sorvane/core/utf8.h"

using namespace sorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  auto text = messages::DecodeMessageArchive(body);
  if (text) {
    if (text->empty() || text->size() > messages::kArchiveTextMaxBytes) __builtin_trap();
    if (!text::ValidUtf8(*text) || text->find('\0') != std::string::npos) __builtin_trap();
    if (body.find(*text) == std::string_view::npos) __builtin_trap();
  }

  auto ref = messages::ReactionTarget(body);
  if (ref.guid.empty() != ref.part.empty()) __builtin_trap();
  if (!ref.guid.empty()) {
    if (ref.guid.find_first_of("/:") != std::string::npos) __builtin_trap();
    if (body.size() < ref.guid.size() || body.substr(body.size() - ref.guid.size()) != ref.guid) __builtin_trap();
  }

  if (messages::ValidReactionEmoji(body)) {
    if (body.size() > messages::kReactionEmojiMaxBytes || !text::ValidUtf8(body)) __builtin_trap();
    if (messages::ReactionEmoji(2006, body) != body) __builtin_trap();
  }

  auto bytes = messages::DecodeHex(body);
  if (bytes && bytes->size() * 2 != body.size()) __builtin_trap();
  return 0;
}
