#include "sorvane/sessions/transcript.h"

#include <errno.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "sorvane/core/hex.h"
#include "sorvane/core/ids.h"
#include "sorvane/platform/file.h"
#include "sorvane/core/utf8.h"

namespace sorvane::sessions {
namespace {

const char* kProviderUnsupported = "selected sessions support Codex or Claude JSONL transcripts";
const char* kNotCanonical = "select one absolute, canonical .jsonl transcript path locally";
const char* kSymlinks = "selected session must be available without symlinks";
const char* kNotRegular = "selected session must be a regular JSONL file between 1 byte and 32 MiB";
const char* kBadFilename =
    "selected transcript filename must identify a native session UUID; subagent files are unsupported";
const char* kUnsafeOpen = "selected session cannot be opened safely";
const char* kChangedSelection = "selected session changed during selection; retry locally";
const char* kChangedRead = "selected session changed or could not be read within the limit";
const char* kChangedReading = "selected session changed while reading; choose a stable snapshot";
const char* kIncomplete =
    "selected session has an incomplete record or invalid text; choose a completed JSONL snapshot";
const char* kRecordTooLong = "selected session contains a record above the 1 MiB import limit";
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

// Necessary conditions, one pass each: text in which no redaction pattern
// can match contains none of these words, and text that holds no runtime
// block contains none of these openings. Matching text takes the full path.
const RE2& RedactionHintPattern() {
  static const RE2& re = Pattern(
      R"re((?i:cookie|authorization|bearer|access_token|refresh_token|api_key|apikey|password|secret)|sk-|gh[pousr]_|AKIA)re");
  return re;
}
const RE2& RuntimeHintPattern() {
  static const RE2& re = Pattern(
      R"re((?i)agents\.md|<(?:environment_context|system-reminder|user_instructions|developer_instructions|system_instructions|runtime_context)|#[ \t]+(?:environment|runtime))re");
  return re;
}

bool Search(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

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

// ---- record decoding ----



void ClearRecord(SessionRecord& r) {
  // Keeps the strings' storage: one record is reused for every line.
  for (std::string* s : {&r.type, &r.timestamp, &r.session_id, &r.cwd, &r.payload_id, &r.payload_cwd,
                         &r.payload_type, &r.payload_role, &r.payload_text, &r.message_role, &r.message_text})
    s->clear();
  r.has_payload = false;
  r.has_message = false;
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
  bool boolean(bool) { return Scalar(nullptr); }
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
    None, Type, Timestamp, SessionId, Cwd, Payload, Message,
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
    void TextInto(std::string& out) const {
      if (kind == Kind::Missing) out.clear();
      else out.assign(text);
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

  // A later duplicate member replaces an earlier one, whatever its type; a
  // value of the wrong type leaves the member missing.
  void ClearSlot(Slot s) {
    if (auto* f = StringField(s)) f->clear();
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

// Bytes that stand for themselves inside a JSON string.
struct PlainTable {
  bool v[256];
  constexpr PlainTable() : v() {
    for (int c = 0x20; c < 0x80; c++) v[c] = c != '"' && c != '\\';
  }
};
constexpr PlainTable kPlainString{};

// A scanner for the common shape of records: it accepts only text that is
// certainly one valid JSON object (or null), decodes just the strings the
// reader keeps and validates the rest at memory speed. Whatever it does not
// accept (malformed text, exponents, deep nesting) goes to the general
// parser, which has the last word.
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
          if (!String()) return false;
          r_.string_view(str_);
        } else {
          if (!String()) return false;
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
        if (!String()) return false;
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

  // The string at p_ (its opening quote), validated; str_ holds its text:
  // a view of the line when it has no escape, else the decoded copy. Lone
  // surrogate escapes stand for U+FFFD as in the general path.
  bool String() {
    p_++;
    const unsigned char* start = p_;
    const unsigned char* run = p_;
    bool escaped = false;
    while (true) {
      while (p_ < end_ && kPlainString.v[*p_]) p_++;
      if (p_ >= end_) return false;
      unsigned char c = *p_;
      if (c >= 0x80) {
        size_t len;
        std::string_view rest(reinterpret_cast<const char*>(p_), static_cast<size_t>(end_ - p_));
        char32_t r = DecodeRune(rest, 0, len);
        if (r == kReplacement && len == 1) return false;
        p_ += len;
        continue;
      }
      if (c == '"') {
        if (!escaped) {
          str_ = std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
        } else {
          scratch_.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
          str_ = scratch_;
        }
        p_++;
        return true;
      }
      if (c != '\\' || end_ - p_ < 2) return false;  // a control character, or a cut escape
      if (!escaped) {
        escaped = true;
        scratch_.clear();
      }
      scratch_.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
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
      scratch_.push_back(out);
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
    if (TrimSpace(cleaned).empty() || RuntimeSessionEnvelope(cleaned)) return;
    std::string text(TrimLineFeeds(cleaned));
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

// ---- file access ----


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
    // Eight ASCII bytes at a time.
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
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
  // Control characters (tab and line feed stay), C1 controls and the
  // bidirectional formatting characters go. Most text has none of them:
  // the bytes that can start one are checked first.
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
  for (unsigned char c : text) {
    if (kStarts.v[c]) {
      needs_map = true;
      break;
    }
  }
  std::string out;
  if (needs_map || !ValidUtf8(text)) {
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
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
  if (!Search(RedactionHintPattern(), out)) return out;
  RE2::GlobalReplace(&out, PrivateHeaderPattern(), R"(\1[redacted])");
  RE2::GlobalReplace(&out, BearerPattern(), "Bearer [redacted]");
  RE2::GlobalReplace(&out, CredentialPattern(), R"(\1[redacted])");
  RE2::GlobalReplace(&out, TokenPattern(), "[redacted]");
  return out;
}

bool RuntimeSessionEnvelope(std::string_view text) {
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

Result<SessionRecord> DecodeSessionRecord(std::string_view line) {
  RecordDecoder decoder;
  SessionRecord rec;
  if (!decoder.Decode(line, rec)) return Err(kMalformed);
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
  NativeSession s;
  s.provider = provider;
  s.project_id = project.id;
  s.native_id = native_id;
  const bool codex = provider == "codex";
  bool identity = false;
  bool project_match = false;
  std::string current;  // Codex: the identity of the records that follow
  Collector collector(s);
  RecordDecoder decoder;
  SessionRecord rec;
  size_t pos = 0;
  size_t line_no = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    if (nl == std::string_view::npos) nl = content.size();
    std::string_view line = content.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line_no++;
    if (line.size() > kRecordLimit) return Err(kRecordTooLong);
    if (ctx && ctx->Done()) return ContextError(*ctx);
    if (line_no > kRecordsPerFile) return Err(kTooManyRecords);
    if (!decoder.Decode(line, rec)) return Err(kMalformed);

    const std::string* cwd = nullptr;
    const std::string* role = nullptr;
    const std::string* text = nullptr;
    if (codex) {
      if (rec.type == "session_meta") {
        if (!IsNativeSessionUUID(rec.payload_id)) return Err(kCodexIdentity);
        current = Lower(rec.payload_id);
        if (current == native_id) {
          identity = true;
          cwd = &rec.payload_cwd;
        }
      }
      // Records of another identity (and those before the first
      // session_meta) belong to another session.
      if (current != native_id) continue;
      if (rec.type == "turn_context") {
        cwd = &rec.payload_cwd;
      } else if (rec.type == "response_item" && rec.payload_type == "message") {
        role = &rec.payload_role;
        text = &rec.payload_text;
      }
    } else {
      if (!rec.session_id.empty()) {
        if (!IsNativeSessionUUID(rec.session_id) || Lower(rec.session_id) != native_id) return Err(kClaudeIdentity);
        identity = true;
      }
      cwd = &rec.cwd;
      if ((rec.type == "user" || rec.type == "assistant") && !rec.session_id.empty()) {
        role = rec.message_role.empty() ? &rec.type : &rec.message_role;
        text = &rec.message_text;
      }
    }
    if (cwd && !cwd->empty()) {
      if ((*cwd)[0] != '/' || CleanPath(*cwd) != project.root) return Err(kProjectMismatch);
      project_match = true;
    }
    if (role && text && (*role == "user" || *role == "assistant")) collector.Visible(line_no, *role, *text, rec.timestamp);
  }
  if (!identity || !project_match || collector.empty()) return Err(kNoHistory);
  collector.Finish();
  if (s.title.empty()) s.title = provider + " session " + native_id;
  return s;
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
  // One byte more than the examined size shows a file that grew.
  const auto size = static_cast<size_t>(selected.st_size);
  std::string content;
  switch (ReadCapped(ctx, file.get(), size + 1, content, size + 1)) {
    case ReadOutcome::Ended: return ContextError(*ctx);
    case ReadOutcome::Failed: return Err(kChangedRead);
    case ReadOutcome::Ok: break;
  }
  if (content.size() != size) return Err(kChangedRead);
  seam(&ReadSeams::after_read);

  struct stat after_open, after_path;
  if (::fstat(file.get(), &after_open) != 0 || ::lstat(path.c_str(), &after_path) != 0 ||
      !SameFile(after_path, selected) || after_open.st_size != selected.st_size || !SameMtime(after_open, selected) ||
      !SameMtime(after_path, selected))
    return Err(kChangedReading);
  file.reset();

  if (content.back() != '\n' || !ValidUtf8(content)) return Err(kIncomplete);
  std::string digest = Sha256Hex(content);

  auto scanned = ScanSessionContent(ctx, provider, native_id, project, content);
  if (!scanned.ok()) return scanned.error();
  NativeSession s = std::move(scanned.value());
  s.path = path;
  s.digest = std::move(digest);
  s.bytes = static_cast<int64_t>(size);
  return s;
}

}  // namespace sorvane::sessions
