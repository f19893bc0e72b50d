#include "sorvane/sessions/transcript.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "sorvane/core/hex.h"
#include "sorvane/core/ids.h"
#include "sorvane/core/utf8.h"
#include "sorvane/platform/file.h"

namespace sorvane::sessions {
namespace {

const char* kProviderUnsupported = "selected sessions support Codex or Claude JSONL transcripts";
const char* kNotCanonical = "select one absolute, canonical .jsonl transcript path locally";
const char* kSymlinks = "selected session must be available without symlinks";
const char* kNotRegular = "selected session must be a regular JSONL file between 1 byte and 1 GiB";
const char* kBadFilename =
    "selected transcript filename must identify a native session UUID; subagent files are unsupported";
const char* kUnsafeOpen = "selected session cannot be opened safely";
const char* kChangedSelection = "selected session changed during selection; retry locally";
const char* kChangedRead = "selected session changed or could not be read within the limit";
const char* kChangedReading = "selected session changed while reading; choose a stable snapshot";
const char* kIncomplete =
    "selected session has an incomplete record or invalid text; choose a completed JSONL snapshot";
const char* kTooManyRecords = "selected session exceeds the 100000 record import limit";
const char* kMalformed = "selected session contains a malformed JSONL record";
const char* kProjectMismatch = "selected session project does not match the registered local project";
const char* kNoHistory =
    "selected transcript needs a matching native identity, project and visible user/assistant history";
const char* kCodexIdentity = "selected Codex transcript has an invalid native identity";
const char* kClaudeIdentity = "selected Claude transcript contains a different session identity";

// The patterns, written with Go/RE2 syntax: leftmost-first matching over
// UTF-8, "\s" and "\b" in their ASCII meaning.
const RE2& Pattern(const char* source) {
  // Every pattern is compiled once; RE2 objects are safe to share between
  // threads for matching.
  RE2::Options opts;
  opts.set_log_errors(false);
  return *new RE2(source, opts);
}

const RE2& UUIDPattern() {
  static const RE2& re = Pattern(R"re((?i)^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$)re");
  return re;
}
const RE2& PrivateHeaderPattern() {
  static const RE2& re = Pattern(R"re((?im)(\b(?:cookie|set-cookie|authorization)[ \t]*[:=][ \t]*)[^\r\n]*)re");
  return re;
}
const RE2& BearerPattern() {
  static const RE2& re = Pattern(R"re((?i)\bBearer\s+[^\s"',;]+)re");
  return re;
}
const RE2& CredentialPattern() {
  static const RE2& re = Pattern(
      R"re((?i)("?(?:access_token|refresh_token|api_key|apikey|authorization|password|secret|cookie)"?\s*[:=]\s*)(?:"(?:\\.|[^"\\])*"|[^\s,;]+))re");
  return re;
}
// Secret API keys ("sk-"), GitHub tokens (ghp_, gho_, ghu_, ghs_, ghr_) and
// AWS access key IDs.
const RE2& TokenPattern() {
  static const RE2& re = Pattern(R"re(\b(?:sk-[A-Za-z0-9_-]{16,}|gh[pousr]_[A-Za-z0-9]{20,}|AKIA[0-9A-Z]{16})\b)re");
  return re;
}
const RE2& AgentsHeaderPattern() {
  static const RE2& re = Pattern(R"re((?im)^[ \t]{0,3}#{1,6}[ \t]+AGENTS\.md[ \t]+instructions\b)re");
  return re;
}
const RE2& RuntimeEnvelopePattern() {
  static const RE2& re = Pattern(
      R"re((?im)^[ \t]{0,3}<(?:environment_context|system-reminder|user_instructions|developer_instructions|system_instructions|runtime_context)(?:[ \t][^>]*|)>)re");
  return re;
}
const RE2& RuntimeHeaderPattern() {
  static const RE2& re = Pattern(
      R"re((?im)^[ \t]{0,3}#{1,6}[ \t]+(?:environment(?:[ \t]+context)?|runtime(?:[ \t]+context|[ \t]+environment)?)[ \t]*$)re");
  return re;
}
const RE2& RuntimeFieldPattern() {
  static const RE2& re = Pattern(
      R"re((?im)^[ \t]{0,3}(?:(?:cwd|shell|current_date|timezone|working[ \t]+directory|runtime_workspace_roots|workspace_roots)[ \t]*[:=]|<(?:cwd|shell|current_date|timezone|filesystem|runtime_workspace_roots)>))re");
  return re;
}

// A necessary condition: text that holds no runtime block contains none of
// these openings. Matching text takes the full path.
const RE2& RuntimeHintPattern() {
  static const RE2& re = Pattern(
      R"re((?i)agents\.md|<(?:environment_context|system-reminder|user_instructions|developer_instructions|system_instructions|runtime_context)|#[ \t]+(?:environment|runtime))re");
  return re;
}

bool Search(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// ---- sixteen bytes at a time ----

// The scans that look at every byte of a transcript (string bodies, the
// clean-up's first look, the redaction words) test sixteen bytes at once
// with the compilers' vector types (GCC and Clang, SSE2 or NEON); positions
// of interest are then examined one by one.
namespace lanes {
using Bytes = uint8_t __attribute__((vector_size(16)));
static_assert(std::endian::native == std::endian::little, "lane positions are counted from the low byte");

inline Bytes Load(const unsigned char* p) {
  Bytes v;
  std::memcpy(&v, p, 16);
  return v;
}
inline Bytes Splat(uint8_t c) { return Bytes{} + c; }
inline Bytes Eq(Bytes v, uint8_t c) { return reinterpret_cast<Bytes>(v == Splat(c)); }
inline Bytes Below(Bytes v, uint8_t c) { return reinterpret_cast<Bytes>(v < Splat(c)); }
// The lanes set in a mask (each 0x00 or 0xFF) as two words.
struct Words {
  uint64_t lo, hi;
};
inline Words Split(Bytes m) {
  Words w;
  std::memcpy(&w, &m, 16);
  return w;
}
inline bool Any(Bytes m) {
  Words w = Split(m);
  return (w.lo | w.hi) != 0;
}
// The first set lane; `m` has one.
inline unsigned First(Bytes m) {
  Words w = Split(m);
  return w.lo ? static_cast<unsigned>(__builtin_ctzll(w.lo)) / 8 : 8 + static_cast<unsigned>(__builtin_ctzll(w.hi)) / 8;
}
// Calls `f` with the offset of every set lane, in order.
template <class F>
inline void EachSet(Bytes m, F&& f) {
  const Words w = Split(m);
  const uint64_t halves[2] = {w.lo, w.hi};
  for (unsigned h = 0; h < 2; h++) {
    for (uint64_t word = halves[h]; word;) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctzll(word));  // a multiple of 8
      f(h * 8 + bit / 8);
      word &= ~(0xFFULL << bit);
    }
  }
}
}  // namespace lanes

// ---- UTF-8 and white space ----

using text::AppendRune;
using text::kReplacement;
using text::TrimSpace;

inline char32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  text::Rune r = text::DecodeRune(s, i);
  len = r.len;
  return r.cp;
}
inline bool IsSpaceRune(char32_t r) { return text::IsUnicodeSpace(r); }

// Words separated by runs of white space, joined by one space.
std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool pending_space = false;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s, i, len);
    if (IsSpaceRune(r)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// The first `n` characters.
std::string_view FirstRunes(std::string_view s, size_t n) { return text::CutRunes(s, n); }

std::string_view TrimLineFeeds(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == '\n') b++;
  while (e > b && s[e - 1] == '\n') e--;
  return s.substr(b, e - b);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ---- terminal escapes ----

// Terminal escape sequences as ECMA-48 writes them: CSI (ESC [ or U+009B)
// with parameters, intermediates and a final byte; control strings (OSC,
// DCS, SOS, PM, APC, by ESC or their C1 form) up to BEL or the string
// terminator; ESC with intermediates and a final byte (charset selection,
// keypad modes). Agents keep what the shell printed, colours included.
class EscapeSequences {
 public:
  explicit EscapeSequences(std::string_view t) : t_(t) {}

  // The bytes at `i` that form one escape sequence, or 0.
  size_t LengthAt(size_t i) {
    const unsigned char c = At(i);
    char kind = 0;
    if (c == 0x1B) {
      const unsigned next = At(i + 1);
      if (next == '[' || next == ']' || next == 'P' || next == 'X' || next == '^' || next == '_') {
        kind = static_cast<char>(next);
      } else {
        size_t k = i + 1;
        while (At(k) >= 0x20 && At(k) <= 0x2F) k++;
        if (At(k) >= 0x30 && At(k) <= 0x7E) return k + 1 - i;
        return 1;  // a lone ESC
      }
    } else if (c == 0xC2) {
      switch (At(i + 1)) {
        case 0x9B: kind = '['; break;
        case 0x9D: kind = ']'; break;
        case 0x90: kind = 'P'; break;
        case 0x98: kind = 'X'; break;
        case 0x9E: kind = '^'; break;
        case 0x9F: kind = '_'; break;
        default: return 0;
      }
    } else {
      return 0;
    }
    const size_t body = i + 2;
    if (kind == '[') {
      size_t k = body;
      while (At(k) >= 0x30 && At(k) <= 0x3F) k++;
      while (At(k) >= 0x20 && At(k) <= 0x2F) k++;
      if (At(k) >= 0x40 && At(k) <= 0x7E) return k + 1 - i;
      return k - i;  // cut short: its introducer and parameters go
    }
    // A control string. One terminator search serves every introducer
    // before it, so many unterminated ones cost one pass, not one each.
    if (term_ == kUnknown || (term_ != kNone && term_ < body)) term_ = FindTerminator(body);
    if (term_ == kNone) return 2;  // unterminated: only the introducer goes
    if (At(term_) == 0x07) return term_ + 1 - i;
    if (At(term_) == 0x1B) return term_ + (At(term_ + 1) == '\\' ? 2 : 0) - i;  // another ESC starts anew
    return term_ + 2 - i;  // U+009C
  }

 private:
  static constexpr size_t kUnknown = static_cast<size_t>(-1);
  static constexpr size_t kNone = static_cast<size_t>(-2);

  unsigned At(size_t k) const { return k < t_.size() ? static_cast<unsigned char>(t_[k]) : 0x100; }
  size_t FindTerminator(size_t from) const {
    for (size_t k = from; k < t_.size(); k++) {
      const unsigned char b = static_cast<unsigned char>(t_[k]);
      if (b == 0x07 || b == 0x1B || (b == 0xC2 && At(k + 1) == 0x9C)) return k;
    }
    return kNone;
  }

  std::string_view t_;
  size_t term_ = kUnknown;
};

// ---- redaction words ----

// Which redaction patterns can match: each needs one of its words. Words are
// found from an anchor byte that is rare in prose (the pattern's own case
// rule applies to the whole word), so plain text passes in one quick scan.
constexpr unsigned kHeaderWords = 1, kBearerWord = 2, kCredentialWords = 4, kTokenShapes = 8;

struct AnchorTable {
  bool v[256];
  constexpr AnchorTable() : v() {
    for (unsigned char c : {'k', 'z', 'b', '_', 'w', 'c'}) {
      v[c] = true;
      if (c >= 'a' && c <= 'z') v[c - 'a' + 'A'] = true;
    }
    // Lead bytes of the two letters outside ASCII that the patterns' case
    // folding equates with ASCII ones: KELVIN SIGN (k) and LONG S (s).
    v[0xE2] = v[0xC5] = true;
  }
};
constexpr AnchorTable kRedactionAnchors{};

// `word` at `at - anchor`; lower-case letters of `word` match either case
// unless `exact`, and '?' is one of p, o, u, s, r.
inline bool WordAround(std::string_view t, size_t at, size_t anchor, std::string_view word, bool exact) {
  if (at < anchor || at - anchor + word.size() > t.size()) return false;
  const char* p = t.data() + at - anchor;
  for (size_t k = 0; k < word.size(); k++) {
    char c = p[k];
    const char want = word[k];
    if (want == '?') {
      if (c != 'p' && c != 'o' && c != 'u' && c != 's' && c != 'r') return false;
      continue;
    }
    if (!exact && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want) return false;
  }
  return true;
}

constexpr unsigned kAllFamilies = kHeaderWords | kBearerWord | kCredentialWords | kTokenShapes;

// The families of the words whose anchor byte is at `i`.
unsigned WordsAt(std::string_view t, size_t i) {
  unsigned f = 0;
  switch (static_cast<unsigned char>(t[i])) {
    case 'k':
      if (WordAround(t, i, 1, "sk-", true)) f |= kTokenShapes;
      [[fallthrough]];
    case 'K':
      if (WordAround(t, i, 3, "cookie", false)) f |= kHeaderWords | kCredentialWords;
      if (WordAround(t, i, 3, "apikey", false)) f |= kCredentialWords;
      if (WordAround(t, i, 1, "AKIA", true)) f |= kTokenShapes;
      return f;
    case 'z':
    case 'Z':
      return WordAround(t, i, 7, "authorization", false) ? kHeaderWords | kCredentialWords : 0;
    case 'b':
    case 'B':
      return WordAround(t, i, 0, "bearer", false) ? kBearerWord : 0;
    case 'w':
    case 'W':
      return WordAround(t, i, 4, "password", false) ? kCredentialWords : 0;
    case 'c':
    case 'C':
      return WordAround(t, i, 2, "secret", false) ? kCredentialWords : 0;
    case '_':
      if (WordAround(t, i, 6, "access_token", false) || WordAround(t, i, 7, "refresh_token", false) ||
          WordAround(t, i, 3, "api_key", false))
        f |= kCredentialWords;
      if (WordAround(t, i, 3, "gh?_", true)) f |= kTokenShapes;
      return f;
    case 0xE2:  // KELVIN SIGN: rare enough to leave every pattern to run
      return i + 2 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x84 &&
                     static_cast<unsigned char>(t[i + 2]) == 0xAA
                 ? kAllFamilies
                 : 0;
    case 0xC5:  // LONG S
      return i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0xBF ? kAllFamilies : 0;
    default:
      return 0;
  }
}

struct RedactionWords {
  unsigned families = 0;
  // No match of any pattern begins before this offset: the earliest word's
  // anchor less the longest reach back from an anchor to a match's start
  // (7 in "authorization", 4 more for "set-", 1 for a quote).
  size_t from = 0;
};
constexpr size_t kReachBack = 16;

RedactionWords FindRedactionWords(std::string_view text) {
  unsigned found = 0;
  size_t first = text.size();
  auto look = [&](size_t at) {
    if (unsigned f = WordsAt(text, at)) {
      found |= f;
      first = std::min(first, at);
    }
  };
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  if (n && kRedactionAnchors.v[p[0]]) look(0);
  // Sixteen anchors at a time, each with the neighbour its words put beside
  // it, case folded: "ok", "ik", "sk", "ak" (cookie, apikey, sk-, AKIA), "iz"
  // (authorization), "be" (bearer), "sw" (password), "cr" (secret). The
  // letters outside ASCII that fold into these (KELVIN SIGN, LONG S) and "_"
  // pass on their own.
  size_t i = 1;
  for (; i + 17 <= n && found != kAllFamilies; i += 16) {
    const lanes::Bytes v = lanes::Load(p + i);
    const lanes::Bytes f = v | lanes::Splat(0x20);
    const lanes::Bytes before = lanes::Load(p + i - 1) | lanes::Splat(0x20);
    const lanes::Bytes after = lanes::Load(p + i + 1) | lanes::Splat(0x20);
    const lanes::Bytes anchors =
        (lanes::Eq(f, 'k') & (lanes::Eq(before, 'o') | lanes::Eq(before, 'i') | lanes::Eq(before, 's') |
                              lanes::Eq(before, 'a'))) |
        (lanes::Eq(f, 'z') & lanes::Eq(before, 'i')) | (lanes::Eq(f, 'b') & lanes::Eq(after, 'e')) |
        (lanes::Eq(f, 'w') & lanes::Eq(before, 's')) | (lanes::Eq(f, 'c') & lanes::Eq(after, 'r')) |
        lanes::Eq(v, '_') | lanes::Eq(v, 0xE2) | lanes::Eq(v, 0xC5);
    if (lanes::Any(anchors)) lanes::EachSet(anchors, [&](unsigned k) { look(i + k); });
  }
  for (; i < n && found != kAllFamilies; i++)
    if (kRedactionAnchors.v[p[i]]) look(i);
  return {found, first > kReachBack ? first - kReachBack : 0};
}

// RE2::GlobalReplace, searching from `from` on. The text before `from` still
// serves as context for "\b" and "^", so the result is the same whenever no
// match can begin earlier.
void ReplaceFrom(std::string& s, const RE2& re, const char* rewrite, size_t from) {
  const re2::StringPiece text(s);
  re2::StringPiece vec[2];
  const int nvec = std::min(2, 1 + re.NumberOfCapturingGroups());
  std::string out;
  size_t copied = 0;
  size_t p = from;
  int count = 0;
  while (p <= text.size() && re.Match(text, p, text.size(), RE2::UNANCHORED, vec, nvec)) {
    if (vec[0].empty()) {
      // These patterns never match nothing; should one, the library's own
      // loop decides over the whole text.
      RE2::GlobalReplace(&s, re, rewrite);
      return;
    }
    const auto start = static_cast<size_t>(vec[0].data() - text.data());
    if (count++ == 0) out.reserve(s.size());
    out.append(s, copied, start - copied);
    re.Rewrite(&out, rewrite, vec, nvec);
    copied = p = start + vec[0].size();
  }
  if (count == 0) return;
  out.append(s, copied, std::string::npos);
  s.swap(out);
}

// ---- record decoding ----



void ClearRecord(SessionRecord& r) {
  // Keeps the strings' storage: one record is reused for every line.
  for (std::string* s : {&r.type, &r.timestamp, &r.session_id, &r.cwd, &r.payload_id, &r.payload_cwd,
                         &r.payload_type, &r.payload_role, &r.payload_text, &r.message_role, &r.message_text})
    s->clear();
  r.has_payload = false;
  r.has_message = false;
  r.is_meta = r.is_compact_summary = r.is_sidechain = false;
}

// Only the members that the import uses are kept; everything else (tool
// output, instructions, reasoning) is validated by the parser and dropped
// without building a document. Both the general parser (as its event
// handler) and the fast scanner below drive it.
class RecordReader {
 public:
  using Json = nlohmann::json;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  void Begin(SessionRecord& rec) {
    rec_ = &rec;
    ClearRecord(rec);
    stack_.clear();
    slot_ = Slot::None;
    not_object_ = false;
    payload_content_.Reset();
    message_content_.Reset();
    content_ = nullptr;
    has_element_type_ = has_element_text_ = false;
  }
  bool not_object() const { return not_object_; }
  void Finish() {
    payload_content_.TextInto(rec_->payload_text);
    message_content_.TextInto(rec_->message_text);
  }

  // A bare null line yields nothing; any other bare value is no record.
  bool null() { return stack_.empty() ? true : Scalar(nullptr); }
  bool boolean(bool v) {
    if (stack_.empty()) {
      not_object_ = true;
      return false;
    }
    Slot s = TakeSlot();
    if (bool* f = FlagField(s)) *f = v;
    else ClearSlot(s);
    return true;
  }
  bool number_integer(number_integer_t) { return Scalar(nullptr); }
  bool number_unsigned(number_unsigned_t) { return Scalar(nullptr); }
  bool number_float(number_float_t, const string_t&) { return Scalar(nullptr); }
  bool string(string_t& v) {
    std::string_view sv(v);
    return Scalar(&sv);
  }
  bool string_view(std::string_view v) { return Scalar(&v); }
  bool binary(binary_t&) { return Scalar(nullptr); }

  bool start_object(std::size_t) {
    if (stack_.empty()) {
      stack_.push_back(Frame::Top);
      return true;
    }
    Slot s = TakeSlot();
    Frame f = Frame::Skip;
    switch (s) {
      case Slot::Payload:
        ResetPayload();
        rec_->has_payload = true;
        f = Frame::Payload;
        break;
      case Slot::Message:
        ResetMessage();
        rec_->has_message = true;
        f = Frame::Message;
        break;
      case Slot::ContentElement:
        has_element_type_ = has_element_text_ = false;
        f = Frame::Element;
        break;
      default:
        ClearSlot(s);
    }
    stack_.push_back(f);
    return true;
  }
  bool start_array(std::size_t) {
    if (stack_.empty()) {
      not_object_ = true;
      return false;
    }
    Slot s = TakeSlot();
    Frame f = Frame::Skip;
    if (s == Slot::PayloadContent || s == Slot::MessageContent) {
      content_ = s == Slot::PayloadContent ? &payload_content_ : &message_content_;
      content_->Reset();
      content_->kind = Content::Kind::List;
      f = Frame::Content;
    } else {
      ClearSlot(s);
    }
    stack_.push_back(f);
    return true;
  }
  bool key(string_t& k) { return key_view(k); }
  bool key_view(std::string_view k) {
    slot_ = Slot::None;
    switch (stack_.back()) {
      case Frame::Top:
        if (k == "type") slot_ = Slot::Type;
        else if (k == "timestamp") slot_ = Slot::Timestamp;
        else if (k == "sessionId") slot_ = Slot::SessionId;
        else if (k == "cwd") slot_ = Slot::Cwd;
        else if (k == "payload") slot_ = Slot::Payload;
        else if (k == "message") slot_ = Slot::Message;
        else if (k == "isMeta") slot_ = Slot::IsMeta;
        else if (k == "isCompactSummary") slot_ = Slot::IsCompactSummary;
        else if (k == "isSidechain") slot_ = Slot::IsSidechain;
        break;
      case Frame::Payload:
        if (k == "id") slot_ = Slot::PayloadID;
        else if (k == "cwd") slot_ = Slot::PayloadCwd;
        else if (k == "type") slot_ = Slot::PayloadType;
        else if (k == "role") slot_ = Slot::PayloadRole;
        else if (k == "content") slot_ = Slot::PayloadContent;
        break;
      case Frame::Message:
        if (k == "role") slot_ = Slot::MessageRole;
        else if (k == "content") slot_ = Slot::MessageContent;
        break;
      case Frame::Element:
        if (k == "type") slot_ = Slot::ElementType;
        else if (k == "text") slot_ = Slot::ElementText;
        break;
      default:
        break;
    }
    return true;
  }
  bool end_object() {
    if (stack_.back() == Frame::Element && has_element_type_ && has_element_text_) {
      std::string_view t = element_type_;
      if (t == "text" || t == "input_text" || t == "output_text") content_->AddPart(element_text_);
    }
    stack_.pop_back();
    slot_ = Slot::None;
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    slot_ = Slot::None;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // For the fast scanner: whether a key or string value must be decoded at
  // all, and the events of values that need not be.
  bool KeysMatter() const {
    Frame f = stack_.back();
    return f == Frame::Top || f == Frame::Payload || f == Frame::Message || f == Frame::Element;
  }
  bool NextStringMatters() const {
    if (stack_.empty()) return true;
    return stack_.back() != Frame::Content && slot_ != Slot::None;
  }
  void key_skipped() { slot_ = Slot::None; }
  void string_skipped() { TakeSlot(); }

 private:
  enum class Frame : uint8_t { Top, Payload, Message, Content, Element, Skip };
  enum class Slot : uint8_t {
    None, Type, Timestamp, SessionId, Cwd, Payload, Message, IsMeta, IsCompactSummary, IsSidechain,
    PayloadID, PayloadCwd, PayloadType, PayloadRole, PayloadContent,
    MessageRole, MessageContent, ContentElement, ElementType, ElementText,
  };
  // A "content" value: a string, or the joined text parts of a list.
  struct Content {
    enum class Kind { Missing, String, List } kind = Kind::Missing;
    std::string text;
    size_t parts = 0;
    void AddPart(std::string_view part) {
      if (parts++) text.push_back('\n');
      text.append(part);
    }
    // Hands the text over; the two buffers keep their room for later records.
    void TextInto(std::string& out) {
      if (kind == Kind::Missing) out.clear();
      else out.swap(text);
    }
    void Reset() {
      kind = Kind::Missing;
      text.clear();
      parts = 0;
    }
  };

  // The slot the next value fills: the member just named, or an element of
  // a content list.
  Slot TakeSlot() {
    if (stack_.back() == Frame::Content) return Slot::ContentElement;
    Slot s = slot_;
    slot_ = Slot::None;
    return s;
  }

  void ResetPayload() {
    rec_->has_payload = false;
    rec_->payload_id.clear();
    rec_->payload_cwd.clear();
    rec_->payload_type.clear();
    rec_->payload_role.clear();
    payload_content_.Reset();
  }
  void ResetMessage() {
    rec_->has_message = false;
    rec_->message_role.clear();
    message_content_.Reset();
  }

  std::string* StringField(Slot s) {
    switch (s) {
      case Slot::Type: return &rec_->type;
      case Slot::Timestamp: return &rec_->timestamp;
      case Slot::SessionId: return &rec_->session_id;
      case Slot::Cwd: return &rec_->cwd;
      case Slot::PayloadID: return &rec_->payload_id;
      case Slot::PayloadCwd: return &rec_->payload_cwd;
      case Slot::PayloadType: return &rec_->payload_type;
      case Slot::PayloadRole: return &rec_->payload_role;
      case Slot::MessageRole: return &rec_->message_role;
      default: return nullptr;
    }
  }

  bool* FlagField(Slot s) {
    switch (s) {
      case Slot::IsMeta: return &rec_->is_meta;
      case Slot::IsCompactSummary: return &rec_->is_compact_summary;
      case Slot::IsSidechain: return &rec_->is_sidechain;
      default: return nullptr;
    }
  }

  // A later duplicate member replaces an earlier one, whatever its type; a
  // value of the wrong type leaves the member missing.
  void ClearSlot(Slot s) {
    if (auto* f = StringField(s)) f->clear();
    else if (bool* b = FlagField(s)) *b = false;
    else if (s == Slot::Payload) ResetPayload();
    else if (s == Slot::Message) ResetMessage();
    else if (s == Slot::PayloadContent) payload_content_.Reset();
    else if (s == Slot::MessageContent) message_content_.Reset();
    else if (s == Slot::ElementType) has_element_type_ = false;
    else if (s == Slot::ElementText) has_element_text_ = false;
  }

  bool Scalar(const std::string_view* str) {
    if (stack_.empty()) {
      not_object_ = true;
      return false;
    }
    Slot s = TakeSlot();
    if (str == nullptr) {
      ClearSlot(s);
      return true;
    }
    if (auto* f = StringField(s)) {
      f->assign(*str);
    } else if (s == Slot::PayloadContent || s == Slot::MessageContent) {
      Content& c = s == Slot::PayloadContent ? payload_content_ : message_content_;
      c.Reset();
      c.kind = Content::Kind::String;
      c.text.assign(*str);
    } else if (s == Slot::ElementType) {
      element_type_.assign(*str);
      has_element_type_ = true;
    } else if (s == Slot::ElementText) {
      element_text_.assign(*str);
      has_element_text_ = true;
    } else {
      // A string where an object belongs (payload, message): the member is
      // missing, and it still replaces an earlier duplicate.
      ClearSlot(s);
    }
    return true;
  }

  SessionRecord* rec_ = nullptr;
  std::vector<Frame> stack_;
  Slot slot_ = Slot::None;
  bool not_object_ = false;
  Content payload_content_, message_content_;
  Content* content_ = nullptr;
  std::string element_type_, element_text_;
  bool has_element_type_ = false, has_element_text_ = false;
};

// Bytes that stand for themselves inside a JSON string of valid UTF-8.
struct PlainTable {
  bool v[256];
  constexpr PlainTable() : v() {
    for (int c = 0x20; c < 0x100; c++) v[c] = c != '"' && c != '\\';
  }
};
constexpr PlainTable kPlainString{};

// A scanner for the common shape of records: it accepts only text that is
// certainly one valid JSON object (or null), decodes just the strings the
// reader keeps and validates the rest at memory speed. Whatever it does not
// accept (malformed text, exponents, deep nesting) goes to the general
// parser, which has the last word. The line must be valid UTF-8 (the reader
// checks the whole file before a line reaches it).
class FastScanner {
 public:
  FastScanner(std::string_view line, RecordReader& reader, std::string& scratch)
      : p_(reinterpret_cast<const unsigned char*>(line.data())),
        end_(p_ + line.size()),
        r_(reader),
        scratch_(scratch) {}

  bool Run() {
    Ws();
    if (p_ == end_) return false;
    if (*p_ == '{') {
      if (!Object()) return false;
    } else if (!Literal("null", 4)) {
      return false;
    }
    Ws();
    return p_ == end_;
  }

 private:
  static constexpr int kMaxDepth = 128;
  static constexpr ptrdiff_t kMaxNumber = 300;  // longer numbers may overflow a double

  void Ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) p_++;
  }
  bool Literal(const char* word, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }
  static int Hex4(const unsigned char* q) {
    int v = 0;
    for (int k = 0; k < 4; k++) {
      int h = hex::Value(static_cast<char>(q[k]));
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  bool Value() {
    Ws();
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{': return Object();
      case '[': return Array();
      case '"':
        if (r_.NextStringMatters()) {
          if (!String(true)) return false;
          r_.string_view(str_);
        } else {
          if (!String(false)) return false;
          r_.string_skipped();
        }
        return true;
      case 't': return Literal("true", 4) && r_.boolean(true);
      case 'f': return Literal("false", 5) && r_.boolean(false);
      case 'n': return Literal("null", 4) && r_.null();
      default: return Number() && r_.number_integer(0);
    }
  }

  bool Object() {
    if (++depth_ > kMaxDepth) return false;
    p_++;
    r_.start_object(0);
    Ws();
    if (p_ < end_ && *p_ == '}') {
      p_++;
    } else {
      while (true) {
        Ws();
        if (p_ >= end_ || *p_ != '"') return false;
        bool matters = r_.KeysMatter();
        if (!String(matters)) return false;
        if (matters) r_.key_view(str_);
        else r_.key_skipped();
        Ws();
        if (p_ >= end_ || *p_ != ':') return false;
        p_++;
        if (!Value()) return false;
        Ws();
        if (p_ >= end_) return false;
        if (*p_ == ',') {
          p_++;
          continue;
        }
        if (*p_ != '}') return false;
        p_++;
        break;
      }
    }
    r_.end_object();
    depth_--;
    return true;
  }

  bool Array() {
    if (++depth_ > kMaxDepth) return false;
    p_++;
    r_.start_array(0);
    Ws();
    if (p_ < end_ && *p_ == ']') {
      p_++;
    } else {
      while (true) {
        if (!Value()) return false;
        Ws();
        if (p_ >= end_) return false;
        if (*p_ == ',') {
          p_++;
          continue;
        }
        if (*p_ != ']') return false;
        p_++;
        break;
      }
    }
    r_.end_array();
    depth_--;
    return true;
  }

  bool Number() {
    const unsigned char* start = p_;
    if (p_ < end_ && *p_ == '-') p_++;
    if (p_ >= end_) return false;
    if (*p_ == '0') {
      p_++;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') p_++;
    } else {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      p_++;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') p_++;
    }
    // Exponents and very long numbers may leave the range of a double,
    // which the general parser refuses.
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) return false;
    return p_ - start <= kMaxNumber;
  }

  // The string at p_ (its opening quote), validated. When `keep`, str_
  // holds its text: a view of the line when it has no escape, else the
  // decoded copy; lone surrogate escapes stand for U+FFFD as in the general
  // path. Strings nobody reads are only validated, never copied.
  bool String(bool keep) {
    p_++;
    const unsigned char* start = p_;
    const unsigned char* run = p_;
    bool escaped = false;
    while (true) {
      while (end_ - p_ >= 16) {
        const lanes::Bytes v = lanes::Load(p_);
        const lanes::Bytes special = lanes::Eq(v, '"') | lanes::Eq(v, '\\') | lanes::Below(v, 0x20);
        if (lanes::Any(special)) {
          p_ += lanes::First(special);
          break;
        }
        p_ += 16;
      }
      while (p_ < end_ && kPlainString.v[*p_]) p_++;
      if (p_ >= end_) return false;
      unsigned char c = *p_;
      if (c == '"') {
        if (keep) {
          if (!escaped) {
            str_ = std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
          } else {
            scratch_.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
            str_ = scratch_;
          }
        }
        p_++;
        return true;
      }
      if (c != '\\' || end_ - p_ < 2) return false;  // a control character, or a cut escape
      if (keep) {
        if (!escaped) scratch_.clear();
        scratch_.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
      }
      escaped = true;
      char out = 0;
      switch (p_[1]) {
        case '"': out = '"'; break;
        case '\\': out = '\\'; break;
        case '/': out = '/'; break;
        case 'b': out = '\b'; break;
        case 'f': out = '\f'; break;
        case 'n': out = '\n'; break;
        case 'r': out = '\r'; break;
        case 't': out = '\t'; break;
        case 'u': {
          if (end_ - p_ < 6) return false;
          int v = Hex4(p_ + 2);
          if (v < 0) return false;
          p_ += 6;
          if (!keep) {
            run = p_;
            continue;
          }
          char32_t cp = static_cast<char32_t>(v);
          if (v >= 0xD800 && v <= 0xDBFF) {
            int w = end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' ? Hex4(p_ + 2) : -1;
            if (w >= 0xDC00 && w <= 0xDFFF) {
              cp = 0x10000 + ((static_cast<char32_t>(v) - 0xD800) << 10) + (static_cast<char32_t>(w) - 0xDC00);
              p_ += 6;
            } else {
              cp = kReplacement;
            }
          } else if (v >= 0xDC00 && v <= 0xDFFF) {
            cp = kReplacement;
          }
          AppendRune(scratch_, cp);
          run = p_;
          continue;
        }
        default: return false;
      }
      if (keep) scratch_.push_back(out);
      p_ += 2;
      run = p_;
    }
  }

  const unsigned char* p_;
  const unsigned char* end_;
  RecordReader& r_;
  std::string& scratch_;
  std::string_view str_;
  int depth_ = 0;
};

int Escape4(std::string_view s, size_t i) {
  // s[i] is the backslash of a "\uXXXX" escape, or returns -1.
  if (i + 5 >= s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = 2; k < 6; k++) {
    int h = hex::Value(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Agents that write JSON from JavaScript may escape half of a surrogate
// pair on its own. Such a record is still one JSON object; the lone half
// stands for U+FFFD as in other JSON decoders. Returns false when nothing
// was changed.
bool RepairLoneSurrogates(std::string_view line, std::string& out) {
  out.clear();
  bool changed = false;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '\\' || i + 1 >= line.size()) {
      out.push_back(line[i++]);
      continue;
    }
    int v = Escape4(line, i);
    if (v < 0) {
      out.append(line.substr(i, 2));
      i += 2;
      continue;
    }
    if (v >= 0xD800 && v <= 0xDBFF) {
      int next = Escape4(line, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(line.substr(i, 12));
        i += 12;
        continue;
      }
    }
    if (v >= 0xD800 && v <= 0xDFFF) {
      out += "\\ufffd";
      changed = true;
    } else {
      out.append(line.substr(i, 6));
    }
    i += 6;
  }
  return changed;
}

// Decodes lines one after another, reusing its buffers.
class RecordDecoder {
 public:
  // The fast scanner first, then the general parser.
  bool Decode(std::string_view line, SessionRecord& rec) {
    reader_.Begin(rec);
    FastScanner scanner(line, reader_, scratch_);
    if (scanner.Run() && !reader_.not_object()) {
      reader_.Finish();
      return true;
    }
    return DecodeGeneral(line, rec);
  }

  bool DecodeGeneral(std::string_view line, SessionRecord& rec) {
    if (Parse(line, rec)) return true;
    return line.find("\\u") != std::string_view::npos && RepairLoneSurrogates(line, repaired_) &&
           Parse(repaired_, rec);
  }

 private:
  bool Parse(std::string_view line, SessionRecord& rec) {
    reader_.Begin(rec);
    bool ok = false;
    try {
      ok = nlohmann::json::sax_parse(line.data(), line.data() + line.size(), &reader_);
    } catch (const nlohmann::json::exception&) {
      ok = false;
    }
    if (!ok || reader_.not_object()) return false;
    reader_.Finish();
    return true;
  }

  RecordReader reader_;
  std::string scratch_;
  std::string repaired_;
};

// ---- the visible messages of one import ----

class Collector {
 public:
  explicit Collector(NativeSession& s) : s_(s) {}

  void Visible(size_t line_no, const std::string& role, std::string_view raw, const std::string& timestamp) {
    std::string cleaned = CleanSessionText(raw);
    if (TrimSpace(cleaned).empty() || RuntimeSessionEnvelope(cleaned) || (role == "user" && InjectedUserText(cleaned)))
      return;
    std::string_view trimmed = TrimLineFeeds(cleaned);
    std::string text = trimmed.size() == cleaned.size() ? std::move(cleaned) : std::string(trimmed);
    s_.visible_events++;
    if (s_.title.empty() && role == "user") {
      std::string title = CollapseSpace(text);
      if (title.size() > 100) title = std::string(FirstRunes(title, 80));
      s_.title = std::move(title);
    }
    if (text.size() > kMessageLimit) {
      text = TailSessionText(text, kMessageTail);
      s_.truncated = true;
    }
    NativeSessionEvent ev;
    ev.id = std::to_string(line_no);
    ev.role = role;
    ev.text = std::move(text);
    if (!timestamp.empty() && Time::Parse(timestamp)) ev.timestamp = timestamp;
    total_ += ev.text.size() + kRetainedOverhead;
    window_.push_back(std::move(ev));
    while (window_.size() > kRetainedMessages || total_ > kRetainedBytes) {
      total_ -= window_.front().text.size() + kRetainedOverhead;
      window_.pop_front();
      s_.omitted_events++;
      s_.truncated = true;
    }
  }

  bool empty() const { return window_.empty(); }
  void Finish() {
    s_.events = json::List<NativeSessionEvent>::Empty();
    auto& items = s_.events.items();
    items.reserve(window_.size());
    for (auto& e : window_) items.push_back(std::move(e));
    window_.clear();
  }

 private:
  NativeSession& s_;
  std::deque<NativeSessionEvent> window_;
  size_t total_ = 0;
};

// ---- working folders ----

// The path with every symbolic link of its existing part resolved; a tail
// that no longer exists (a build folder removed after the agent left it) is
// appended as written. Nothing when a part cannot be examined, or is a link
// that leads nowhere.
std::optional<std::string> ResolveExisting(const std::string& path) {
  std::string head = path;
  std::string tail;
  while (true) {
    std::unique_ptr<char, decltype(&free)> real(::realpath(head.c_str(), nullptr), &free);
    if (real) {
      std::string out = real.get();
      if (!tail.empty()) {
        if (out != "/") out.push_back('/');
        out += tail;
      }
      return out;
    }
    if ((errno != ENOENT && errno != ENOTDIR) || head == "/") return std::nullopt;
    struct stat st;
    if (::lstat(head.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::nullopt;
    const size_t slash = head.rfind('/');
    std::string last = head.substr(slash + 1);
    tail = tail.empty() ? last : last + "/" + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

// Claude writes the same working folder on every record: the verdict for
// each folder is kept (a few, bounded), so the file system is asked once.
class FolderVerdicts {
 public:
  explicit FolderVerdicts(const std::string& root) : root_(root) {}
  bool InProject(const std::string& cwd) {
    if (cwd == last_) return last_verdict_;
    auto it = seen_.find(cwd);
    bool verdict;
    if (it != seen_.end()) {
      verdict = it->second;
    } else {
      verdict = ClaudeFolderInProject(cwd, root_);
      if (seen_.size() >= kKept) seen_.clear();
      seen_.emplace(cwd, verdict);
    }
    last_ = cwd;
    last_verdict_ = verdict;
    return verdict;
  }

 private:
  static constexpr size_t kKept = 64;
  const std::string& root_;
  std::unordered_map<std::string, bool> seen_;
  std::string last_;
  bool last_verdict_ = false;
};

// ---- the records of one import ----

// The record rules, one line at a time. The first failure ends the scan and
// is kept; the reader reports it once the file has passed its own checks.
class SessionScanner {
 public:
  SessionScanner(const ContextPtr& ctx, const std::string& provider, const std::string& native_id,
                 const Project& project)
      : ctx_(ctx), codex_(provider == "codex"), native_id_(native_id), project_(project), folders_(project.root),
        collector_(session_) {
    session_.provider = provider;
    session_.project_id = project.id;
    session_.native_id = native_id;
  }

  bool failed() const { return failure_.has_value(); }

  // One line without its line feed. False once the scan has failed (a
  // context that ended among them).
  bool Line(std::string_view line) {
    if (failure_) return false;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line_no_++;
    if (ctx_ && ctx_->Done()) return Fail(ContextError(*ctx_));
    if (line_no_ > kRecordsPerFile) return Fail(Err(kTooManyRecords));
    if (line.size() > kRecordLimit) {
      session_.skipped_records++;
      return true;
    }
    return Record(line);
  }
  // A line known to be above the limit, which the reader did not keep.
  bool SkippedLine() {
    if (failure_) return false;
    line_no_++;
    if (ctx_ && ctx_->Done()) return Fail(ContextError(*ctx_));
    if (line_no_ > kRecordsPerFile) return Fail(Err(kTooManyRecords));
    session_.skipped_records++;
    return true;
  }

  Result<NativeSession> Finish() {
    if (failure_) return *failure_;
    if (!identity_ || !project_match_ || collector_.empty()) return Err(kNoHistory);
    collector_.Finish();
    if (session_.title.empty()) session_.title = session_.provider + " session " + native_id_;
    return std::move(session_);
  }

 private:
  bool Fail(Error e) {
    failure_ = std::move(e);
    return false;
  }

  bool Record(std::string_view line) {
    if (!decoder_.Decode(line, rec_)) return Fail(Err(kMalformed));
    const SessionRecord& rec = rec_;
    const std::string* cwd = nullptr;
    const std::string* role = nullptr;
    const std::string* text = nullptr;
    if (codex_) {
      if (rec.type == "session_meta") {
        if (!IsNativeSessionUUID(rec.payload_id)) return Fail(Err(kCodexIdentity));
        current_ = Lower(rec.payload_id);
        if (current_ == native_id_) {
          identity_ = true;
          cwd = &rec.payload_cwd;
        }
      }
      // Records of another identity (and those before the first
      // session_meta) belong to another session.
      if (current_ != native_id_) return true;
      if (rec.type == "turn_context") {
        cwd = &rec.payload_cwd;
      } else if (rec.type == "response_item" && rec.payload_type == "message") {
        role = &rec.payload_role;
        text = &rec.payload_text;
      }
      if (cwd && !cwd->empty()) {
        if ((*cwd)[0] != '/' || CleanPath(*cwd) != project_.root) return Fail(Err(kProjectMismatch));
        project_match_ = true;
      }
    } else {
      if (!rec.session_id.empty()) {
        if (!IsNativeSessionUUID(rec.session_id) || Lower(rec.session_id) != native_id_)
          return Fail(Err(kClaudeIdentity));
        identity_ = true;
      }
      // The shell's folder follows the agent into the project's subfolders.
      if (!rec.cwd.empty()) {
        if (!folders_.InProject(rec.cwd)) return Fail(Err(kProjectMismatch));
        project_match_ = true;
      }
      // Meta records (command caveats, skill texts), compaction summaries and
      // the records of sub-agents are written by the program, not the person.
      if ((rec.type == "user" || rec.type == "assistant") && !rec.session_id.empty() && !rec.is_meta &&
          !rec.is_compact_summary && !rec.is_sidechain) {
        role = rec.message_role.empty() ? &rec.type : &rec.message_role;
        text = &rec.message_text;
      }
    }
    if (role && text && (*role == "user" || *role == "assistant"))
      collector_.Visible(line_no_, *role, *text, rec.timestamp);
    return true;
  }

  const ContextPtr& ctx_;
  const bool codex_;
  const std::string& native_id_;
  const Project& project_;
  FolderVerdicts folders_;
  NativeSession session_;
  Collector collector_;
  RecordDecoder decoder_;
  SessionRecord rec_;
  std::string current_;  // Codex: the identity of the records that follow
  size_t line_no_ = 0;
  bool identity_ = false;
  bool project_match_ = false;
  std::optional<Error> failure_;
};

// ---- the file as a stream ----

class Sha256Stream {
 public:
  Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) std::abort();
  }
  ~Sha256Stream() { EVP_MD_CTX_free(ctx_); }
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(const char* p, size_t n) {
    if (EVP_DigestUpdate(ctx_, p, n) != 1) std::abort();
  }
  std::string Hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, d, &len) != 1) std::abort();
    return hex::Encode(d, len);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// UTF-8 validity of a text that arrives in pieces: a character cut at the
// end of one piece is completed from the next.
class Utf8Stream {
 public:
  void Feed(std::string_view piece) {
    if (!ok_) return;
    size_t i = 0;
    if (held_) {
      while (held_ < need_ && i < piece.size()) buf_[held_++] = piece[i++];
      if (held_ < need_) return;
      ok_ = ValidUtf8(std::string_view(buf_, held_));
      held_ = 0;
      if (!ok_) return;
    }
    // Hold back a final character that the piece cuts short.
    size_t end = piece.size();
    for (size_t back = 1; back <= 3 && back <= end - i; back++) {
      const auto c = static_cast<unsigned char>(piece[end - back]);
      if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (len > back) {
        need_ = len;
        end -= back;
      }
      break;
    }
    ok_ = ValidUtf8(piece.substr(i, end - i));
    for (size_t k = end; k < piece.size(); k++) buf_[held_++] = piece[k];
  }
  bool ok() const { return ok_; }
  bool Finish() const { return ok_ && held_ == 0; }

 private:
  bool ok_ = true;
  char buf_[4] = {};
  size_t held_ = 0, need_ = 0;
};

// One pass over the open file: every byte is hashed and checked as UTF-8,
// and complete lines go to the scanner from a buffer that holds one record
// at most. A line that outgrows the record limit is passed over without
// being kept.
enum class StreamOutcome { Ok, Ended, Changed };
constexpr size_t kReadPiece = 256 * 1024;

StreamOutcome StreamFile(const ContextPtr& ctx, int fd, size_t size, Sha256Stream& hash, Utf8Stream& utf8,
                         SessionScanner& scanner, char& last_byte) {
  // Room for a line up to the limit plus a carriage return, and a piece.
  constexpr size_t kLineRoom = kRecordLimit + 1;
  std::unique_ptr<char[]> buf(new char[kLineRoom + kReadPiece]);
  size_t held = 0;        // the start of a line that continues in the next piece
  bool passing = false;   // inside a line above the limit
  size_t total = 0;
  while (true) {
    if (ctx && ctx->Done()) return StreamOutcome::Ended;
    // Never more than one byte past the examined size: enough to see growth.
    const size_t want = std::min(kReadPiece, size + 1 - total);
    ssize_t n = ::read(fd, buf.get() + held, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return StreamOutcome::Changed;
    }
    if (n == 0) break;
    const auto got = static_cast<size_t>(n);
    total += got;
    if (total > size) return StreamOutcome::Changed;
    char* piece = buf.get() + held;
    hash.Update(piece, got);
    utf8.Feed(std::string_view(piece, got));
    last_byte = piece[got - 1];
    // Records are read only while every byte so far is text: the outcome is
    // the text error otherwise, whatever the records hold.
    const bool scan = utf8.ok() && !scanner.failed();
    char* line = buf.get();
    char* end = piece + got;
    char* from = piece;
    while (char* nl = static_cast<char*>(std::memchr(from, '\n', static_cast<size_t>(end - from)))) {
      if (passing) {
        passing = false;
        if (scan) scanner.SkippedLine();
      } else if (scan) {
        scanner.Line(std::string_view(line, static_cast<size_t>(nl - line)));
      }
      line = nl + 1;
      from = line;
    }
    const auto rest = static_cast<size_t>(end - line);
    if (passing || rest > kLineRoom) {
      passing = true;
      held = 0;
    } else {
      std::memmove(buf.get(), line, rest);
      held = rest;
    }
  }
  return total == size ? StreamOutcome::Ok : StreamOutcome::Changed;
}

}  // namespace

Error ContextError(const Context& ctx) {
  return Err(ctx.Cancelled() ? "context canceled" : "context deadline exceeded");
}

bool IsBlank(std::string_view s) { return text::IsBlank(s); }

bool IsNativeSessionUUID(std::string_view s) { return Search(UUIDPattern(), s); }

bool ValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    // Thirty-two ASCII bytes at a time.
    if (i + 32 <= n) {
      uint64_t w[4];
      std::memcpy(w, p + i, 32);
      if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) == 0) {
        i += 32;
        continue;
      }
    }
    if (p[i] < 0x80) {
      i++;
      continue;
    }
    size_t len;
    char32_t r = DecodeRune(s, i, len);
    if (r == kReplacement && len == 1) return false;
    i += len;
  }
  return true;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string CleanSessionText(std::string_view text) {
  // Terminal escape sequences, control characters (tab and line feed stay),
  // C1 controls and the bidirectional formatting characters go. Most text
  // has none of them: the bytes that can start one are checked first.
  struct StartTable {
    bool v[256];
    // Controls, and the lead bytes of U+0080 to U+009F (0xC2) and of U+202A
    // to U+2069 (0xE2).
    constexpr StartTable() : v() {
      for (int c = 0; c < 0x20; c++) v[c] = c != '\t' && c != '\n';
      v[0x7F] = v[0xC2] = v[0xE2] = true;
    }
  };
  static constexpr StartTable kStarts{};
  bool needs_map = false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t at = 0;
  for (; at + 16 <= text.size(); at += 16) {
    const lanes::Bytes v = lanes::Load(bytes + at);
    const lanes::Bytes starts = (lanes::Below(v, 0x20) & ~(lanes::Eq(v, '\t') | lanes::Eq(v, '\n'))) |
                                lanes::Eq(v, 0x7F) | lanes::Eq(v, 0xC2) | lanes::Eq(v, 0xE2);
    if (lanes::Any(starts)) {
      needs_map = true;
      break;
    }
  }
  for (; !needs_map && at < text.size(); at++) needs_map = kStarts.v[bytes[at]];
  std::string out;
  if (needs_map || !ValidUtf8(text)) {
    out.reserve(text.size());
    EscapeSequences escapes(text);
    for (size_t i = 0; i < text.size();) {
      if (size_t skip = escapes.LengthAt(i)) {
        i += skip;
        continue;
      }
      size_t len;
      char32_t r = DecodeRune(text, i, len);
      bool drop = (r < 0x20 && r != '\t' && r != '\n') || (r >= 0x7F && r <= 0x9F) || (r >= 0x202A && r <= 0x202E) ||
                  (r >= 0x2066 && r <= 0x2069);
      if (!drop) {
        if (r == kReplacement && len == 1) AppendRune(out, kReplacement);
        else out.append(text.substr(i, len));
      }
      i += len;
    }
  } else {
    out.assign(text);
  }
  // Each pattern runs only where its words occur; replacements bring in no
  // new words ("[redacted]" separates what they join), so the words found
  // here stay a necessary condition through every step.
  // Nor can a match begin before the first word, and text before the first
  // replacement never changes.
  const RedactionWords words = FindRedactionWords(out);
  if (words.families & kHeaderWords) ReplaceFrom(out, PrivateHeaderPattern(), R"(\1[redacted])", words.from);
  if (words.families & kBearerWord) ReplaceFrom(out, BearerPattern(), "Bearer [redacted]", words.from);
  if (words.families & kCredentialWords) ReplaceFrom(out, CredentialPattern(), R"(\1[redacted])", words.from);
  if (words.families & kTokenShapes) ReplaceFrom(out, TokenPattern(), "[redacted]", words.from);
  return out;
}

bool RuntimeSessionEnvelope(std::string_view text) {
  // Every runtime block opens with "<" or "#".
  if (!std::memchr(text.data(), '<', text.size()) && !std::memchr(text.data(), '#', text.size())) return false;
  if (!Search(RuntimeHintPattern(), text)) return false;
  std::string prose;
  prose.reserve(text.size() + 1);
  bool in_fence = false;
  char fence_char = 0;
  size_t fence_len = 0;
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    std::string_view trimmed = TrimSpace(line);
    if (in_fence) {
      size_t run = 0;
      while (run < trimmed.size() && trimmed[run] == fence_char) run++;
      if (run >= fence_len && run > 0 && TrimSpace(trimmed.substr(run)).empty()) in_fence = false;
    } else if (!trimmed.empty() && trimmed[0] == '>') {
      // a quotation
    } else if ((!line.empty() && line[0] == '\t') || line.substr(0, 4) == "    ") {
      // indented code
    } else if (trimmed.size() > 2 && (trimmed[0] == '`' || trimmed[0] == '~') &&
               trimmed[1] == trimmed[0] && trimmed[2] == trimmed[0]) {
      fence_char = trimmed[0];
      fence_len = 0;
      while (fence_len < trimmed.size() && trimmed[fence_len] == fence_char) fence_len++;
      in_fence = true;
    } else {
      prose.append(line);
      prose.push_back('\n');
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return Search(AgentsHeaderPattern(), prose) || Search(RuntimeEnvelopePattern(), prose) ||
         (Search(RuntimeHeaderPattern(), prose) && Search(RuntimeFieldPattern(), prose));
}

std::string SessionText(const json::Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& item : content) {
    if (!item.is_object()) continue;
    auto type = item.find("type");
    if (type == item.end() || !type->is_string()) continue;
    const auto& t = type->get_ref<const std::string&>();
    if (t != "text" && t != "input_text" && t != "output_text") continue;
    auto text = item.find("text");
    if (text == item.end() || !text->is_string()) continue;
    if (!first) out.push_back('\n');
    first = false;
    out += text->get_ref<const std::string&>();
  }
  return out;
}

std::string TailSessionText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string_view tail = text.substr(text.size() - limit);
  // A character cut in half at the start disappears; the rest of valid text
  // is then valid. Anything else loses bytes until it is.
  size_t skip = 0;
  while (skip < 3 && skip < tail.size() && (static_cast<unsigned char>(tail[skip]) & 0xC0) == 0x80) skip++;
  tail.remove_prefix(skip);
  while (!tail.empty() && !ValidUtf8(tail)) tail.remove_prefix(1);
  std::string out = kEarlierOmitted;
  out.append(tail);
  return out;
}

bool InjectedUserText(std::string_view text) {
  // The wrappers Claude Code writes around slash commands, their local
  // output and background task notices, and its interruption markers.
  static constexpr std::string_view kWrappers[] = {
      "command-name", "command-message", "command-args", "local-command-stdout", "local-command-stderr",
      "local-command-caveat", "task-notification",
  };
  std::string_view rest = TrimSpace(text);
  if (rest == "[Request interrupted by user]" || rest == "[Request interrupted by user for tool use]") return true;
  if (rest.empty()) return false;
  while (!rest.empty()) {
    if (rest[0] != '<') return false;
    bool matched = false;
    for (std::string_view tag : kWrappers) {
      if (rest.size() < tag.size() + 2 || rest.compare(1, tag.size(), tag) != 0 || rest[tag.size() + 1] != '>')
        continue;
      std::string close = "</" + std::string(tag) + ">";
      size_t at = rest.find(close, tag.size() + 2);
      if (at == std::string_view::npos) return false;
      rest = TrimSpace(rest.substr(at + close.size()));
      matched = true;
      break;
    }
    if (!matched) return false;
  }
  return true;
}

bool ClaudeFolderInProject(std::string_view cwd, const std::string& root) {
  // A NUL would end the path early for the file system, and a relative
  // folder is no folder of this Mac's.
  if (cwd.empty() || cwd[0] != '/' || cwd.find('\0') != std::string_view::npos) return false;
  auto resolved = ResolveExisting(CleanPath(cwd));
  if (!resolved) return false;
  const std::string& r = *resolved;
  return r == root || (r.size() > root.size() && r.compare(0, root.size(), root) == 0 && r[root.size()] == '/');
}

Result<SessionRecord> DecodeSessionRecord(std::string_view line) {
  RecordDecoder decoder;
  SessionRecord rec;
  // The fast scanner reads valid text only; anything else is the general
  // parser's to refuse.
  bool ok = ValidUtf8(line) ? decoder.Decode(line, rec) : decoder.DecodeGeneral(line, rec);
  if (!ok) return Err(kMalformed);
  return rec;
}

Result<SessionRecord> DecodeSessionRecordGeneral(std::string_view line) {
  RecordDecoder decoder;
  SessionRecord rec;
  if (!decoder.DecodeGeneral(line, rec)) return Err(kMalformed);
  return rec;
}

Result<NativeSession> ScanSessionContent(const ContextPtr& ctx, const std::string& provider,
                                         const std::string& native_id, const Project& project,
                                         std::string_view content) {
  SessionScanner scanner(ctx, provider, native_id, project);
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    if (nl == std::string_view::npos) nl = content.size();
    if (!scanner.Line(content.substr(pos, nl - pos))) break;
    pos = nl + 1;
  }
  return scanner.Finish();
}

Result<NativeSession> ReadSelectedSession(const ContextPtr& ctx, const std::string& provider, const std::string& path,
                                          const Project& project) {
  return ReadSelectedSessionWithSeams(ctx, provider, path, project, ReadSeams{});
}

Result<NativeSession> ReadSelectedSessionWithSeams(const ContextPtr& ctx, const std::string& provider,
                                                   const std::string& path, const Project& project,
                                                   const ReadSeams& seams) {
  auto seam = [&seams](std::function<void()> ReadSeams::*which) {
    if (seams.*which) (seams.*which)();
  };
  if (ctx && ctx->Done()) return ContextError(*ctx);
  if (provider != "codex" && provider != "claude") return Err(kProviderUnsupported);

  // Absolute, already clean, and a .jsonl file name.
  std::string_view base = std::string_view(path).substr(path.rfind('/') + 1);
  size_t dot = base.rfind('.');
  if (path.empty() || path[0] != '/' || CleanPath(path) != path || dot == std::string_view::npos ||
      base.substr(dot) != ".jsonl")
    return Err(kNotCanonical);

  {
    std::unique_ptr<char, decltype(&free)> real(::realpath(path.c_str(), nullptr), &free);
    if (!real || path != real.get()) return Err(kSymlinks);
  }

  struct stat selected;
  if (::lstat(path.c_str(), &selected) != 0 || !S_ISREG(selected.st_mode) || selected.st_size < 1 ||
      selected.st_size > kTranscriptLimit)
    return Err(kNotRegular);

  std::string_view stem = base.substr(0, base.size() - 6);
  if (provider == "codex" && stem.size() > 36) stem = stem.substr(stem.size() - 36);
  if (!IsNativeSessionUUID(stem)) return Err(kBadFilename);
  std::string native_id = Lower(stem);

  seam(&ReadSeams::after_examine);
  UniqueFd file = OpenNoFollow(path);
  if (!file) return Err(kUnsafeOpen);
  struct stat opened;
  if (::fstat(file.get(), &opened) != 0 || !SameFile(opened, selected) || !S_ISREG(opened.st_mode) ||
      opened.st_size != selected.st_size)
    return Err(kChangedSelection);

  seam(&ReadSeams::after_open);
  // One pass: digest, text check and records together. A record's failure
  // waits until the file has proved stable and complete, so the outcome is
  // the one a whole read followed by a scan would give.
  const auto size = static_cast<size_t>(selected.st_size);
  Sha256Stream hash;
  Utf8Stream utf8;
  SessionScanner scanner(ctx, provider, native_id, project);
  char last_byte = 0;
  switch (StreamFile(ctx, file.get(), size, hash, utf8, scanner, last_byte)) {
    case StreamOutcome::Ended: return ContextError(*ctx);
    case StreamOutcome::Changed: return Err(kChangedRead);
    case StreamOutcome::Ok: break;
  }
  seam(&ReadSeams::after_read);

  struct stat after_open, after_path;
  if (::fstat(file.get(), &after_open) != 0 || ::lstat(path.c_str(), &after_path) != 0 ||
      !SameFile(after_path, selected) || after_open.st_size != selected.st_size || !SameMtime(after_open, selected) ||
      !SameMtime(after_path, selected))
    return Err(kChangedReading);
  file.reset();

  if (last_byte != '\n' || !utf8.Finish()) return Err(kIncomplete);
  // The records were scanned as the bytes came; a request that ended since
  // still ends the import.
  if (ctx && ctx->Done()) return ContextError(*ctx);

  auto scanned = scanner.Finish();
  if (!scanned.ok()) return scanned.error();
  NativeSession s = std::move(scanned.value());
  s.path = path;
  s.digest = hash.Hex();
  s.bytes = static_cast<int64_t>(size);
  return s;
}

}  // namespace sorvane::sessions
