#include "sorvane/contacts/native.h"

#include <signal.h>

#include <chrono>
#include <optional>
#include <set>

#include "sorvane/contacts/rules.h"
#include "sorvane/core/json.h"
#include "sorvane/platform/jxa.h"
#include "sorvane/sources/native_error.h"

namespace sorvane::contacts {
namespace {

const char* kOnlyBounded = "native Contacts reader accepts only a bounded directory request";
const char* kDidNotFinish = "native Contacts read did not finish";
const char* kDenied = "macOS denied Contacts access";
const char* kCouldNotRead = "native Contacts could not read the directory";
const char* kUnsupported = "native Contacts returned an unsupported format";
const char* kExceeds = "native Contacts directory exceeds its bound";
const char* kInvalidRecord = "native Contacts returned an invalid record";
const char* kInvalidAddress = "native Contacts returned an invalid address";

// Every property is read for all people in one Apple Event (the address
// values come back as one list per person): Contacts answers one request per
// person far too slowly for a directory of thousands. Texts are cut to a
// number of UTF-8 bytes, the measure the service checks, at a character
// boundary: the script language counts UTF-16 code units, so a surrogate
// pair is one character of four bytes and is kept or cut whole, and a lone
// surrogate becomes U+FFFD (three bytes), which keeps the output valid JSON
// text for a strict decoder.
constexpr std::string_view kScript = R"js('use strict';
function text(value, max) {
  if (value === null || value === undefined) return '';
  var s = String(value);
  var out = '';
  var bytes = 0;
  for (var i = 0; i < s.length; i++) {
    var c = s.charCodeAt(i);
    var piece = s.charAt(i);
    var size = c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    if (c >= 0xD800 && c <= 0xDFFF) {
      var d = i + 1 < s.length ? s.charCodeAt(i + 1) : 0;
      if (c <= 0xDBFF && d >= 0xDC00 && d <= 0xDFFF) {
        piece = s.substring(i, i + 2);
        size = 4;
      } else {
        piece = '\uFFFD';
      }
    }
    if (bytes + size > max) break;
    out += piece;
    bytes += size;
    i += piece.length - 1;
  }
  return out;
}
function values(list, i) {
  var row = list && list[i] ? list[i] : [];
  var out = [];
  for (var j = 0; j < row.length && j < 16; j++) out.push(text(row[j], 254));
  return out;
}
function run() {
  try {
    var people = Application('com.apple.AddressBook').people;
    var ids = people.id();
    var names = people.name();
    var phones = people.phones.value();
    var emails = people.emails.value();
    var total = ids.length;
    var limit = 5000;
    var complete = total <= limit;
    var rows = [];
    for (var i = 0; i < Math.min(total, limit); i++) {
      if ((phones[i] && phones[i].length > 16) || (emails[i] && emails[i].length > 16)) complete = false;
      rows.push({id: 'native:' + text(ids[i], 240), name: text(names[i], 512), phones: values(phones, i),
                 emails: values(emails, i), source: 'native'});
    }
    return JSON.stringify({contacts: rows, complete: complete});
  } catch (e) {
    var code = e && typeof e.errorNumber === 'number' && isFinite(e.errorNumber) ? Math.trunc(e.errorNumber) : -1;
    return JSON.stringify({error_code: code});
  }
}
)js";

// What the script prints; members it does not define make the output unusable.
struct ScriptOutput {
  json::List<ContactRecord> contacts;
  bool complete = false;
  std::optional<int64_t> error_code;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("contacts", s.contacts);
    v("complete", s.complete);
    v("error_code", s.error_code);
  }
};

}  // namespace

std::string DirectoryScript() { return std::string(kScript); }

Result<ContactsPage> ReadContactsNative(const ContextPtr& ctx, const std::string& osascript, const std::string& query,
                                        const std::string& id, int64_t offset, int64_t limit) {
  if (!query.empty() || !id.empty() || offset != 0 || limit != kNativePeople) return Err(kOnlyBounded);
  Error unfinished = NativeReadError(kReadUnavailable, kDidNotFinish);
  if (ctx && ctx->Done()) return unfinished;

  auto out = RunJxa(ctx, osascript, DirectoryScript(), kNativeOutputLimit);
  if (!out) return unfinished;
  return ParseNativeContacts(*out);
}

Result<ContactsPage> ParseNativeContacts(std::string_view output) {
  if (output.size() > kNativeOutputLimit) return Err(kUnsupported);
  auto parsed = json::Parse(output);
  if (!parsed.ok() || !parsed.value().is_object()) return Err(kUnsupported);
  const json::Json& j = parsed.value();
  ScriptOutput decoded;
  json::DecodeContext dctx(true);
  if (!json::Decode(j, decoded, dctx)) return Err(kUnsupported);
  if (decoded.error_code) {
    switch (*decoded.error_code) {
      case -25211:  // the application is not allowed assistive access
      case -10004:  // a privilege violation
      case -1743:   // the owner has not allowed Apple events to Contacts
        return NativeReadError(kReadPermissionRequired, kDenied);
      default:
        return NativeReadError(kReadUnavailable, kCouldNotRead);
    }
  }
  ContactsPage page;
  page.contacts = std::move(decoded.contacts);
  page.complete = decoded.complete;
  page.native_state = "connected";
  SORVANE_TRY(ValidateNativeContacts(page));
  return page;
}

Status ValidateNativeContacts(const ContactsPage& page) {
  if (page.contacts.null() || page.contacts.size() > static_cast<size_t>(kNativePeople)) return Err(kExceeds);
  std::set<std::string_view> ids;
  for (const auto& r : page.contacts) {
    if (r.id.size() <= 7 || r.id.compare(0, 7, "native:") != 0 || !ContactText(r.id, kNativeIDLimit) ||
        !ids.insert(r.id).second || !ContactText(r.name, kNativeNameLimit) || r.source != "native" ||
        !r.native_id.empty() || !r.updated_at.empty() || r.phones.null() || r.emails.null() ||
        r.phones.size() > kAddressesPerKind || r.emails.size() > kAddressesPerKind)
      return Err(kInvalidRecord);
    for (const auto* list : {&r.phones, &r.emails})
      for (const auto& a : *list)
        if (!ContactText(a, kAddressTextLimit)) return Err(kInvalidAddress);
  }
  return {};
}

}  // namespace sorvane::contacts
