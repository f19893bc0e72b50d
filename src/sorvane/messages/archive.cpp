#include "sorvane/messages/archive.h"

#include <re2/re2.h>

#include "sorvane/core/lower.h"
#include "sorvane/core/utf8.h"

namespace sorvane::messages {

namespace {

constexpr std::string_view kStreamTyped = "streamtyped";
constexpr std::string_view kAttributedString = "NSAttributedString";
// The class name of the archived string, then the version byte of its class.
constexpr std::string_view kStringClass("NSString\x01", 9);
// How far the string's "+" (its type code) may sit behind the class name.
constexpr size_t kTypeWindow = 8;
constexpr size_t kMagicWindow = 128;

uint64_t LittleEndian(std::string_view bytes) {
  uint64_t v = 0;
  for (size_t i = bytes.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return v;
}

bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> DecodeMessageArchive(std::string_view body) {
  const size_t n = body.size();
  if (n < kArchiveMinBytes || n > kArchiveMaxBytes) return std::nullopt;
  if (body.substr(0, kMagicWindow).find(kStreamTyped) == std::string_view::npos) return std::nullopt;
  size_t attributed = body.find(kAttributedString);
  if (attributed == std::string_view::npos) return std::nullopt;
  size_t cls = body.find(kStringClass, attributed + kAttributedString.size());
  if (cls == std::string_view::npos) return std::nullopt;

  size_t from = cls + kStringClass.size();
  size_t to = std::min(n, from + kTypeWindow);
  size_t plus = std::string_view::npos;
  for (size_t i = from; i < to; i++) {
    if (body[i] == '+') {
      plus = i;
      break;
    }
  }
  if (plus == std::string_view::npos || plus + 1 >= n) return std::nullopt;

  // The length: one byte below 0x81 is the length itself; 0x81, 0x82 and
  // 0x83 announce a little-endian length of 2, 4 and 8 bytes.
  size_t tag_at = plus + 1;
  auto tag = static_cast<unsigned char>(body[tag_at]);
  uint64_t length = 0;
  size_t start = tag_at + 1;
  if (tag < 0x81) {
    length = tag;
  } else if (tag <= 0x83) {
    size_t width = tag == 0x81 ? 2 : tag == 0x82 ? 4 : 8;
    if (n - start >= width) length = LittleEndian(body.substr(start, width));
    start += width;
  }
  if (length < 1 || length > kArchiveTextMaxBytes || start > n || n - start < length) return std::nullopt;
  std::string_view textv = body.substr(start, static_cast<size_t>(length));
  if (textv.find('\0') != std::string_view::npos || !text::ValidUtf8(textv)) return std::nullopt;
  return std::string(textv);
}

std::optional<std::string> DecodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.resize(hex.size() / 2);
  for (size_t i = 0; i < out.size(); i++) {
    int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

ReactionTargetRef ReactionTarget(std::string_view s) {
  if (s.empty() || s.size() > kReactionTargetMaxBytes || !text::ValidUtf8(s)) return {};
  for (size_t i = 0; i < s.size();) {
    text::Rune r = text::DecodeRune(s, i);
    if (IsControl(r.cp)) return {};
    i += r.len;
  }
  ReactionTargetRef ref;
  std::string_view target;
  if (s.substr(0, 2) == "p:") {
    std::string_view rest = s.substr(2);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    std::string_view number = rest.substr(0, slash);
    if (number.empty() || number.size() > 8) return {};
    for (char c : number) {
      if (c < '0' || c > '9') return {};
    }
    ref.part = "p:" + std::string(number);
    target = rest.substr(slash + 1);
  } else if (s.substr(0, 3) == "bp:") {
    ref.part = "bp";
    target = s.substr(3);
  } else {
    ref.part = "message";
    target = s;
  }
  if (target.empty()) return {};
  for (size_t i = 0; i < target.size();) {
    text::Rune r = text::DecodeRune(target, i);
    if (r.cp == '/' || r.cp == ':' || text::IsUnicodeSpace(r.cp)) return {};
    i += r.len;
  }
  ref.guid = std::string(target);
  return ref;
}

bool ValidReactionEmoji(std::string_view s) {
  if (s.size() > kReactionEmojiMaxBytes || !text::ValidUtf8(s) || text::RuneCount(s) > kReactionEmojiMaxRunes)
    return false;
  static const RE2 symbol("\\p{So}");
  static const RE2 joiner("[\\p{Sk}\\p{Mn}]");
  const bool keycap = s.find("\u20E3") != std::string_view::npos;
  bool any_symbol = false;
  for (size_t i = 0; i < s.size();) {
    text::Rune r = text::DecodeRune(s, i);
    std::string_view one = s.substr(i, r.len);
    i += r.len;
    if (RE2::FullMatch(one, symbol)) {
      any_symbol = true;
    } else if (keycap && (r.cp == '#' || r.cp == '*' || (r.cp >= '0' && r.cp <= '9'))) {
      any_symbol = true;  // the base of a keycap such as 1️⃣
    } else if (r.cp == 0x200D || r.cp == 0x20E3 || RE2::FullMatch(one, joiner)) {
      // zero width joiner, enclosing keycap, modifiers and variation selectors
    } else {
      return false;
    }
  }
  return any_symbol;
}

std::string ReactionEmoji(int64_t kind, std::string_view custom) {
  switch (kind) {
    case 2000: return "\u2764\uFE0F";
    case 2001: return "\U0001F44D";
    case 2002: return "\U0001F44E";
    case 2003: return "\U0001F602";
    case 2004: return "\u203C\uFE0F";
    case 2005: return "\u2753";
    case 2006: return ValidReactionEmoji(custom) ? std::string(custom) : std::string();
    default: return "";
  }
}

struct MessageSearch::Impl {
  std::string needle;  // lower-cased
};

MessageSearch::MessageSearch(std::string_view needle) : impl_(std::make_unique<Impl>()) {
  impl_->needle = text::Lower(needle);
}

MessageSearch::~MessageSearch() = default;

bool MessageSearch::Matches(std::string_view hay) const {
  if (impl_->needle.empty()) return true;
  return text::Lower(hay).find(impl_->needle) != std::string::npos;
}

}  // namespace sorvane::messages
