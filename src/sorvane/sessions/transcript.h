#pragma once
// The reader of native agent transcripts (Codex and Claude JSON Lines).
//
// It proves that one selected file is a stable, complete snapshot of one
// session of the chosen project and extracts a bounded list of visible user
// and assistant messages, with credentials redacted and injected runtime
// context removed. Tool calls, instructions, reasoning and attachments are
// ignored. The reader keeps no state and writes nothing.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "sorvane/core/context.h"
#include "sorvane/core/json.h"
#include "sorvane/core/result.h"
#include "sorvane/runs/records.h"
#include "sorvane/sessions/records.h"

namespace sorvane::sessions {

constexpr int64_t kTranscriptLimit = 1073741824;  // 1 GiB, read as a stream
constexpr size_t kRecordLimit = 1048576;          // one line; longer ones are skipped
constexpr size_t kRecordsPerFile = 100000;
constexpr size_t kMessageLimit = 49024;
constexpr size_t kMessageTail = 48896;
constexpr size_t kRetainedMessages = 200;
constexpr size_t kRetainedBytes = 49152;
constexpr size_t kRetainedOverhead = 16;  // counted per retained message
constexpr const char* kEarlierOmitted = "[Earlier text omitted.]\n";

// The error of a context that has ended.
Error ContextError(const Context& ctx);

// Reads and checks the selected transcript. Fills the provider, project ID,
// native ID, path, digest, size, title, visible, omitted and skipped counts,
// the truncation flag and the retained events (never absent); nothing else.
// The file is read once as a stream: memory does not grow with its size.
// `seams` lets tests change the file between the reader's steps.
struct ReadSeams {
  std::function<void()> after_examine;  // the path was examined; before the open
  std::function<void()> after_open;     // the open file was checked; before the read
  std::function<void()> after_read;     // the content was read; before the final checks
};
Result<NativeSession> ReadSelectedSession(const ContextPtr& ctx, const std::string& provider, const std::string& path,
                                          const Project& project);
Result<NativeSession> ReadSelectedSessionWithSeams(const ContextPtr& ctx, const std::string& provider,
                                                   const std::string& path, const Project& project,
                                                   const ReadSeams& seams);

// The part of the reader that works on content already read and checked
// (ends with a line feed, valid UTF-8): the records, the identity and project
// rules and the visible messages. `native_id` is the lower-case session UUID.
// The streaming reader feeds the same rules line by line.
Result<NativeSession> ScanSessionContent(const ContextPtr& ctx, const std::string& provider,
                                         const std::string& native_id, const Project& project,
                                         std::string_view content);

// The members of one record that the import uses; a member of the wrong JSON
// type is missing. Codex records carry their members in "payload", Claude
// records in "message"; both are read here.
struct SessionRecord {
  std::string type;
  std::string timestamp;
  std::string session_id;  // Claude "sessionId"
  std::string cwd;         // Claude top-level "cwd"
  // Claude marks of records that are not the person's turns: JSON true only.
  bool is_meta = false, is_compact_summary = false, is_sidechain = false;
  bool has_payload = false;
  std::string payload_id, payload_cwd, payload_type, payload_role;
  std::string payload_text;  // sessionText of payload "content"
  bool has_message = false;
  std::string message_role;
  std::string message_text;  // sessionText of message "content"
  bool operator==(const SessionRecord&) const = default;
};
// Decodes one line: a JSON object, or null (which yields an empty record).
// Any other value, an empty line or trailing text fails.
Result<SessionRecord> DecodeSessionRecord(std::string_view line);
// The same through the general JSON parser alone. DecodeSessionRecord takes
// a fast path for the common shape of records and must agree with this.
Result<SessionRecord> DecodeSessionRecordGeneral(std::string_view line);

// Terminal escape sequences, control and bidirectional formatting characters
// removed, then private headers, bearer tokens, credential assignments and
// token shapes redacted.
std::string CleanSessionText(std::string_view text);
// True when the text is injected runtime context; quoted, indented and
// fenced copies of such blocks do not count.
bool RuntimeSessionEnvelope(std::string_view text);
// True when a user text is something the agent program wrote in the
// person's name: only slash-command and local-command wrappers, or the
// interruption marker.
bool InjectedUserText(std::string_view text);
// True when a Claude working folder belongs to the project: the root itself
// or a folder inside it, compared after resolving symbolic links (a part of
// the path that no longer exists is taken as written).
bool ClaudeFolderInProject(std::string_view cwd, const std::string& root);
// Plain text of a decoded "content" value.
std::string SessionText(const json::Json& content);
// The text when it fits in `limit` bytes, else the omission marker followed
// by at most its last `limit` bytes, starting at a whole character.
std::string TailSessionText(std::string_view text, size_t limit);

// Lexical clean-up of a slash-separated path: no "." or ".." parts, no
// doubled or trailing slash ("" becomes ".").
std::string CleanPath(std::string_view path);
bool ValidUtf8(std::string_view s);
// True when the text is empty or only Unicode white space.
bool IsBlank(std::string_view s);
bool IsNativeSessionUUID(std::string_view s);

}  // namespace sorvane::sessions
