#include "sorvane/sources/reader.h"

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "sorvane/core/json.h"
#include "sorvane/core/time.h"
#include "sorvane/platform/jxa.h"
#include "sorvane/platform/process.h"

namespace sorvane::sources {
namespace {

const char* kNoScript = "This native source requires the Mac sorvane on macOS";
const char* kDidNotFinish =
    "The native metadata read did not finish. Check this app and its macOS permissions, then retry on this Mac.";
const char* kUnsupportedFormat = "The native app returned an unsupported metadata format";
const char* kDenied =
    "macOS denied native access. Allow the sorvane or its terminal in Privacy & Security \u2192 Automation and the "
    "source's app permissions, then retry.";
const char* kAppFailed = "The native app could not read metadata. Check the app and its macOS permissions, then retry.";
const char* kNoResult = "The native app returned no metadata result";
const char* kTooManyRecords = "Native metadata exceeds the local record limit";
const char* kBadRecord = "Native metadata returned an unsupported record format";
const char* kBadDate = "Native metadata returned an unsupported date format";

constexpr size_t kIDLimit = 256;
constexpr size_t kTitleLimit = 512;
constexpr size_t kContainerLimit = 200;

// The frame shared by every script. Characters here are the script
// language's (UTF-16 code units); a cut never splits a surrogate pair and a
// lone surrogate becomes U+FFFD, so the output is always valid JSON text for
// a strict decoder.
constexpr std::string_view kFrame = R"js('use strict';
function cut(value, n) {
  if (value === null || value === undefined) return '';
  var s = String(value).slice(0, n + 1);
  var out = '';
  for (var i = 0; i < s.length && i < n; i++) {
    var c = s.charCodeAt(i);
    if (c >= 0xD800 && c <= 0xDBFF) {
      var d = i + 1 < s.length ? s.charCodeAt(i + 1) : 0;
      if (d >= 0xDC00 && d <= 0xDFFF) {
        if (i + 1 >= n) break;
        out += s.charAt(i) + s.charAt(i + 1);
        i++;
        continue;
      }
      out += '\uFFFD';
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      out += '\uFFFD';
    } else {
      out += s.charAt(i);
    }
  }
  return out;
}
function text(value) { return cut(value, 120); }
function container(value) { return cut(value, 50); }
function date(value) {
  if (Object.prototype.toString.call(value) !== '[object Date]' || isNaN(value.getTime())) return '';
  return value.toISOString();
}
function run() {
  var rows = [];
  var truncated = false;
  var limit = 100;
  try {
)js";

constexpr std::string_view kTail = R"js(
  } catch (e) {
    var code = e && typeof e.errorNumber === 'number' && isFinite(e.errorNumber) ? Math.trunc(e.errorNumber) : -1;
    return JSON.stringify({error_code: code});
  }
  return JSON.stringify({records: rows, truncated: truncated});
}
)js";

// Events of the first 32 calendars that start after seven calendar days ago
// and before 31 calendar days from now, on the local clock. Each property is
// read for all matching events of a calendar in one request: Calendar answers
// one request per event far too slowly.
constexpr std::string_view kCalendarBody = R"js(    var app = Application('com.apple.iCal');
    var now = new Date();
    var from = new Date(now.getTime());
    from.setDate(from.getDate() - 7);
    var until = new Date(now.getTime());
    until.setDate(until.getDate() + 31);
    var calendars = app.calendars;
    var count = calendars.length;
    if (count > 32) truncated = true;
    for (var i = 0; i < Math.min(count, 32); i++) {
      if (rows.length >= limit) {
        truncated = true;
        break;
      }
      var calendar = calendars[i];
      var name = container(calendar.name());
      var events = calendar.events.whose({_and: [{startDate: {_greaterThan: from}}, {startDate: {_lessThan: until}}]});
      var uids = events.uid();
      var summaries = events.summary();
      var starts = events.startDate();
      var ends = events.endDate();
      for (var j = 0; j < uids.length; j++) {
        if (rows.length >= limit) {
          truncated = true;
          break;
        }
        rows.push({id: cut(uids[j], 256), title: text(summaries[j]), container: name,
                   start_at: date(starts[j]), end_at: date(ends[j])});
      }
    }
)js";

constexpr std::string_view kRemindersBody = R"js(    var app = Application('com.apple.reminders');
    var open = app.reminders.whose({completed: false});
    var ids = open.id();
    var names = open.name();
    var dues = open.dueDate();
    var modified = open.modificationDate();
    if (ids.length > limit) truncated = true;
    for (var i = 0; i < Math.min(ids.length, limit); i++) {
      rows.push({id: cut(ids[i], 256), title: text(names[i]), due_at: date(dues[i]),
                 modified_at: date(modified[i]), completed: false});
    }
)js";

constexpr std::string_view kNotesBody = R"js(    var app = Application('com.apple.Notes');
    var notes = app.notes;
    var ids = notes.id();
    var names = notes.name();
    var modified = notes.modificationDate();
    if (ids.length > limit) truncated = true;
    for (var i = 0; i < Math.min(ids.length, limit); i++) {
      rows.push({id: cut(ids[i], 256), title: text(names[i]), modified_at: date(modified[i])});
    }
)js";

constexpr std::string_view kContactsBody = R"js(    var app = Application('com.apple.AddressBook');
    var people = app.people;
    var ids = people.id();
    var names = people.name();
    var modified = people.modificationDate();
    if (ids.length > limit) truncated = true;
    for (var i = 0; i < Math.min(ids.length, limit); i++) {
      rows.push({id: cut(ids[i], 256), title: text(names[i]), modified_at: date(modified[i])});
    }
)js";

// What the script prints; members it does not define make the output unusable.
struct ScriptOutput {
  json::List<NativeMetadata> records;
  bool truncated = false;
  std::optional<int64_t> error_code;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("records", s.records);
    v("truncated", s.truncated);
    v("error_code", s.error_code);
  }
};

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

bool ValidTime(const std::string& s) { return s.empty() || Time::Parse(s).has_value(); }

}  // namespace

std::string NativeScript(std::string_view id) {
  std::string_view body;
  if (id == "apple-calendar") body = kCalendarBody;
  else if (id == "apple-reminders") body = kRemindersBody;
  else if (id == "apple-notes") body = kNotesBody;
  else if (id == "apple-contacts") body = kContactsBody;
  else return "";
  std::string script;
  script.reserve(kFrame.size() + body.size() + kTail.size());
  script.append(kFrame).append(body).append(kTail);
  return script;
}

Result<NativeMetadataResult> ReadNativeMetadata(const ContextPtr& ctx, const std::string& osascript,
                                                const std::string& id, const std::string& vault) {
  if (id == "obsidian") return ReadVaultMetadata(ctx, vault);
  std::string script = NativeScript(id);
  if (script.empty()) return NativeReadError(kReadUnavailable, kNoScript);
  auto out = RunJxa(ctx, osascript, std::move(script), kNativeOutputLimit);
  if (!out) return NativeReadError(kReadUnavailable, kDidNotFinish);
  return ParseNativeMetadata(*out);
}

Result<NativeMetadataResult> ParseNativeMetadata(std::string_view output) {
  Error unsupported = NativeReadError(kReadUnavailable, kUnsupportedFormat);
  if (output.size() > kNativeOutputLimit) return unsupported;
  // The library's exact parse, not json::Parse (which reads a lone surrogate
  // escape as U+FFFD, for what browsers and the cloud send): the scripts
  // replace lone surrogates themselves, so an escape of one means the output
  // is not what they wrote.
  auto parsed = json::Json::parse(output.begin(), output.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return unsupported;
  ScriptOutput decoded;
  json::DecodeContext dctx(true);
  if (!json::Decode(parsed, decoded, dctx)) return unsupported;
  if (decoded.error_code) {
    switch (*decoded.error_code) {
      case -25211:  // the application is not allowed assistive access
      case -10004:  // a privilege violation
      case -1743:   // the owner has not allowed Apple events to the application
        return NativeReadError(kReadPermissionRequired, kDenied);
      default:
        return NativeReadError(kReadUnavailable, kAppFailed);
    }
  }
  if (decoded.records.null()) return NativeReadError(kReadUnavailable, kNoResult);
  NativeMetadataResult result;
  result.records = std::move(decoded.records);
  result.truncated = decoded.truncated;
  auto valid = ValidateMetadata(result);
  if (!valid.ok()) return valid.error();
  return result;
}

Status ValidateMetadata(NativeMetadataResult& result) {
  if (result.records.null()) result.records = json::List<NativeMetadata>::Empty();
  if (result.records.size() > kRecordsPerRead) return NativeReadError(kReadUnavailable, kTooManyRecords);
  for (const auto& r : result.records) {
    if (r.id.empty() || r.id.size() > kIDLimit || r.title.size() > kTitleLimit || r.container.size() > kContainerLimit ||
        HasNul(r.id) || HasNul(r.title) || HasNul(r.container))
      return NativeReadError(kReadUnavailable, kBadRecord);
    if (!ValidTime(r.start_at) || !ValidTime(r.end_at) || !ValidTime(r.due_at) || !ValidTime(r.modified_at))
      return NativeReadError(kReadUnavailable, kBadDate);
  }
  return {};
}

}  // namespace sorvane::sources
