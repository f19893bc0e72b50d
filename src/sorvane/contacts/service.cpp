// The contacts connection, the merged search and the profile reviews.
//
// A search reads the native directory without the engine lock: the binding
// is noted first and compared afterwards, and the read's cancel handle stays
// registered while it runs, so a request, disconnection, clearing or close
// ends the osascript child and discards whatever it still produced.
#include "sorvane/contacts/service.h"

#include <algorithm>
#include <set>

#include "sorvane/contacts/native.h"
#include "sorvane/contacts/rules.h"
#include "sorvane/core/ids.h"
#include "sorvane/core/utf8.h"
#include "sorvane/sources/native_error.h"

namespace sorvane {
namespace {

const char* kCallerChanged = "Health request binding changed; reconnect the paired Mac";
const char* kPairFirst = "pair this Mac before requesting Contacts";
const char* kRequestFirst = "request Contacts in Orlundy before approving locally";
const char* kReviewChanged = "Contacts permission review changed; review it locally again";
const char* kBadSearch = "use a bounded Contacts query and a page size from 1 to 100";
const char* kNotConnected = "approve the Contacts permission on this Mac before reading details";
const char* kBusy = "finish the current Contacts read before starting another";
const char* kChangedDuringRead = "Contacts permission changed during the read; reconnect and review it again";
const char* kNoReader = "native Contacts reader unavailable";
const char* kNativeFailed =
    "Native Contacts could not be read. Check Contacts and macOS Automation permissions, then retry. Local profiles "
    "remain available.";
const char* kApprovalScope =
    "read contact names, phone numbers and email addresses on this Mac; create, edit and delete local display "
    "profiles after individual review; never modify macOS Contacts, send messages, or upload addresses";

const char* kProposeFirst = "approve Contacts on this Mac before requesting profile changes";
const char* kLocalOnly = "choose a local profile operation; native Contacts are read only";
const char* kGone = "the selected local contact no longer exists";
const char* kNoDetails = "provide contact details within the local profile limit";
const char* kAddressTaken = "this address already belongs to another local profile; edit that profile instead";
const char* kDeleteDetails = "a delete review cannot contain replacement contact details";
const char* kTooManyReviews = "finish an outstanding Contacts review before requesting another";
const char* kReviewLapsed = "Contacts review expired, was consumed, or changed; request a new review";
const char* kProfileReviewChanged = "Contacts review changed; request and review it locally again";
const char* kProfileSaveFailed = "local profile save failed; read current profiles before requesting a fresh review";
const char* kProfileScope = "local display profile only; macOS Contacts and message destinations remain unchanged";

constexpr int64_t kMaxOffset = 7000;
constexpr int64_t kMaxLimit = 100;
constexpr size_t kQueryLimit = 160;
constexpr size_t kIDFilterLimit = 256;
constexpr size_t kReadsAtOnce = 2;
constexpr size_t kMaxProfiles = 2000;
constexpr size_t kMaxReviews = 20;

Time UTC(Time t) { return Time::FromUnix(t.UnixSec(), t.Nanos(), 0); }

ContactRecord* FindProfile(ContactsState& c, const std::string& id) {
  for (auto& p : c.profiles)
    if (p.id == id) return &p;
  return nullptr;
}

std::string ProfilesHash(const Engine::Locked& l) {
  const auto& c = l.state().contacts;
  return HashWorkflow(c ? c->profiles : json::List<ContactRecord>::Empty());
}

// A disconnected connection: a new generation, no request, no approval.
void Revoke(ContactsState& c) {
  c.generation = NewID();
  c.requested_at = Time();
  c.approved_at.reset();
  c.approval_binding.clear();
}

}  // namespace

ContactsService::ContactsService(Engine& engine, ContactsDeps deps)
    : engine_(engine),
      read_(deps.read ? std::move(deps.read)
                      : ContactsReadFn([osascript = engine.platform().osascript](
                                           const ContextPtr& ctx, const std::string& q, const std::string& id,
                                           int64_t offset, int64_t limit) {
                          return contacts::ReadContactsNative(ctx, osascript, q, id, offset, limit);
                        })),
      read_timeout_(deps.read_timeout) {}

std::string ContactsService::Binding(const Engine::Locked& l) const {
  const auto& s = l.state();
  if (!s.pairing || !s.contacts || s.contacts->owner_id != s.pairing->user_id || l.closing()) return "";
  const Pairing& p = *s.pairing;
  return HashWorkflow(std::vector<std::string>{s.contacts->owner_id, s.contacts->generation, p.device_id, p.origin,
                                               p.device_token, p.bridge_key});
}

ContactsStatus ContactsService::Status(const Engine::Locked& l) const {
  ContactsStatus st;
  st.state = "disconnected";
  const auto& s = l.state();
  if (!s.contacts || !s.pairing || s.contacts->owner_id != s.pairing->user_id) return st;
  st.profiles = static_cast<int64_t>(s.contacts->profiles.size());
  if (s.contacts->requested_at.IsZero()) return st;
  std::string binding = Binding(l);
  if (s.contacts->approved_at && !s.contacts->approval_binding.empty() && s.contacts->approval_binding == binding) {
    st.state = "connected";
    st.enabled = true;
    return st;
  }
  st.state = "awaiting_approval";
  st.approval_command = "orlundy-sorvane contacts approve";
  return st;
}

void ContactsService::CancelReads(Engine::Locked&) {
  // A read whose handle is gone was ended here: it learns that from the
  // missing registration when it comes back.
  for (auto& [key, ctx] : active_) ctx->Cancel();
  active_.clear();
}

Result<ContactsStatus> ContactsService::ContactStatus(const Callers& callers) {
  auto l = engine_.Lock();
  if (!engine_.CheckCaller(l, callers).ok()) return Err(kCallerChanged);
  return Status(l);
}

Result<ContactsStatus> ContactsService::RequestContacts(const Callers& callers) {
  auto l = engine_.Lock();
  if (!engine_.CheckCaller(l, callers).ok()) return Err(kCallerChanged);
  auto& s = l.state();
  if (!s.pairing) return Err(kPairFirst);
  std::optional<ContactsState> saved = s.contacts ? std::optional(json::Clone(*s.contacts)) : std::nullopt;
  if (!s.contacts || s.contacts->owner_id != s.pairing->user_id) {
    // Profiles of another owner are not carried over.
    ContactsState fresh;
    fresh.owner_id = s.pairing->user_id;
    fresh.generation = NewID();
    fresh.requested_at = l.now();
    s.contacts = std::move(fresh);
  } else if (Status(l).state != "connected") {
    s.contacts->generation = NewID();
    s.contacts->requested_at = l.now();
    s.contacts->approved_at.reset();
    s.contacts->approval_binding.clear();
  }
  CancelReads(l);
  reviews_.clear();
  if (auto st = l.Save(); !st.ok()) {
    s.contacts = std::move(saved);
    return st.error();
  }
  return Status(l);
}

json::Object ContactsService::ApprovalReview(const Engine::Locked& l, const std::string& binding) const {
  const auto& s = l.state();
  const Pairing& p = *s.pairing;
  json::Object review;
  review["owner_id"] = json::ToRaw(p.user_id);
  review["device_id"] = json::ToRaw(p.device_id);
  review["app_origin"] = json::ToRaw(p.origin);
  review["generation"] = json::ToRaw(s.contacts->generation);
  review["requested_at"] = json::ToRaw(s.contacts->requested_at);
  review["scope"] = json::ToRaw(std::string(kApprovalScope));
  // The binding covers the device token and the browser access key: it
  // enters the fingerprint without being shown.
  std::string fp = HashWorkflow(std::vector<json::Raw>{json::ToRaw(review), json::ToRaw(binding)});
  review["fingerprint"] = json::ToRaw(fp);
  return review;
}

Result<json::Object> ContactsService::ContactsApproval() {
  auto l = engine_.Lock();
  std::string binding = Binding(l);
  const auto& c = l.state().contacts;
  if (!c || c->requested_at.IsZero() || binding.empty()) return Err(kRequestFirst);
  return ApprovalReview(l, binding);
}

Result<ContactsStatus> ContactsService::ApproveContacts(const std::string& fingerprint) {
  auto l = engine_.Lock();
  std::string binding = Binding(l);
  auto& c = l.state().contacts;
  if (!c || c->requested_at.IsZero() || binding.empty() || fingerprint.empty() ||
      ApprovalReview(l, binding).at("fingerprint").text != json::ToRaw(fingerprint).text)
    return Err(kReviewChanged);
  ContactsState saved = json::Clone(*c);
  c->approved_at = l.now();
  c->approval_binding = binding;
  if (auto st = l.Save(); !st.ok()) {
    // Found again: the lock was let go while the file was written.
    if (c && c->generation == saved.generation) {
      c->approved_at = std::move(saved.approved_at);
      c->approval_binding = std::move(saved.approval_binding);
    }
    return st.error();
  }
  return Status(l);
}

sorvane::Status ContactsService::DisconnectContacts(const Callers& callers) {
  auto l = engine_.Lock();
  if (!engine_.CheckCaller(l, callers).ok()) return Err(kCallerChanged);
  // A failed save leaves the connection revoked in memory: putting the
  // approval back would keep a connection the owner asked to end.
  RevokeConnection(l);
  return l.Save();
}

void ContactsService::RevokeConnection(Engine::Locked& l) {
  if (l.state().contacts) Revoke(*l.state().contacts);
  CancelReads(l);
  reviews_.clear();
}

void ContactsService::StopAll(Engine::Locked& l) {
  CancelReads(l);
  reviews_.clear();
}

void ContactsService::Close(Engine::Locked& l) {
  CancelReads(l);
  reviews_.clear();
}

Result<ContactsPage> ContactsService::SearchContacts(const ContextPtr& ctx, const std::string& raw_query,
                                                     const std::string& id, int64_t offset, int64_t limit,
                                                     const Callers& callers) {
  std::string query(text::TrimSpace(raw_query));
  if (!contacts::ContactText(query, kQueryLimit) || !contacts::ContactText(id, kIDFilterLimit) || offset < 0 ||
      offset > kMaxOffset || limit < 1 || limit > kMaxLimit)
    return Err(kBadSearch);

  std::string snapshot;
  std::string key = NewID();
  ContextPtr read_ctx;
  {
    auto l = engine_.Lock();
    if (!engine_.CheckCaller(l, callers).ok() || Status(l).state != "connected") return Err(kNotConnected);
    snapshot = Binding(l);
    if (active_.size() >= kReadsAtOnce) return Err(kBusy);
    read_ctx = Context::WithTimeout(ctx, read_timeout_);
    active_[key] = read_ctx;
  }

  Result<ContactsPage> read = Err(kNoReader);
  if (read_) read = read_(read_ctx, "", "", 0, contacts::kNativePeople);
  if (read.ok()) {
    auto valid = contacts::ValidateNativeContacts(read.value());
    if (!valid.ok()) read = valid.error();
  }

  // Under the lock only the re-check and a copy of the profiles: merging,
  // filtering and sorting thousands of records would hold every other
  // request back.
  std::vector<ContactRecord> profiles;
  {
    auto l = engine_.Lock();
    // The engine cancels a read by taking its registration away (a request, a
    // disconnection, clearing, close): what it produced, a failure included,
    // says nothing about the directory.
    bool cancelled_here = active_.erase(key) == 0;
    read_ctx->Cancel();
    if (cancelled_here || !engine_.CheckCaller(l, callers).ok() || Status(l).state != "connected" ||
        Binding(l) != snapshot)
      return Err(kChangedDuringRead);
    profiles = l.state().contacts->profiles.items();
  }

  ContactsPage page;
  std::vector<ContactRecord> native;
  if (read.ok()) {
    page.native_state = "connected";
    page.complete = read->complete;
    native = std::move(read->contacts.items());
  } else {
    page.native_state = NativeReadState(read.error()) == kReadPermissionRequired ? kReadPermissionRequired
                                                                                  : kReadUnavailable;
    page.native_error = kNativeFailed;
  }
  std::vector<ContactRecord> directory;
  if (read.ok() && page.complete) {
    directory = contacts::MergeContacts(std::move(native), profiles);
  } else {
    directory = std::move(profiles);
    directory.reserve(directory.size() + native.size());
    for (auto& n : native) directory.push_back(std::move(n));
  }
  contacts::FilterSortPage(std::move(directory), query, id, offset, limit, page);
  return page;
}

// ---- profile reviews ----

Result<ContactReviewReceipt> ContactsService::RequestContactReview(const ContactMutation& given,
                                                                   const Callers& callers) {
  auto l = engine_.Lock();
  if (!engine_.CheckCaller(l, callers).ok() || Status(l).state != "connected") return Err(kProposeFirst);
  ContactMutation m = json::Clone(given);
  bool create = m.operation == "create" && m.id.empty();
  bool change = (m.operation == "update" || m.operation == "delete") && m.id.rfind("local:", 0) == 0;
  if (!create && !change) return Err(kLocalOnly);
  ContactsState& c = *l.state().contacts;
  std::optional<ContactRecord> before;
  if (!m.id.empty())
    if (const ContactRecord* p = FindProfile(c, m.id)) before = json::Clone(*p);
  if (change && !before) return Err(kGone);
  if (m.operation != "delete") {
    if (!m.contact || (create && c.profiles.size() >= kMaxProfiles)) return Err(kNoDetails);
    auto valid = contacts::ValidateContact(*m.contact);
    if (!valid.ok()) return valid.error();
    m.contact = std::move(valid.value());
    std::set<std::string> keys;
    for (const auto* list : {&m.contact->phones, &m.contact->emails})
      for (const auto& a : *list) keys.insert(contacts::ContactAddressKey(a));
    for (const auto& p : c.profiles) {
      if (p.id == m.id) continue;
      for (const auto* list : {&p.phones, &p.emails})
        for (const auto& a : *list)
          if (keys.count(contacts::ContactAddressKey(a))) return Err(kAddressTaken);
    }
  } else if (m.contact) {
    return Err(kDeleteDetails);
  }
  Time now = l.now();
  for (auto it = reviews_.begin(); it != reviews_.end();) {
    if (!it->second.expires_at.After(now)) it = reviews_.erase(it);
    else ++it;
  }
  if (reviews_.size() >= kMaxReviews) return Err(kTooManyReviews);

  ContactReview r;
  r.id = NewID();
  r.binding = Binding(l);
  r.profiles_hash = ProfilesHash(l);
  r.expires_at = now.Add(kContactReviewLifetime);
  r.mutation = std::move(m);
  r.before = std::move(before);
  r.fingerprint = HashWorkflow(r);
  reviews_[r.id] = r;
  ContactReviewReceipt receipt;
  receipt.id = r.id;
  receipt.operation = r.mutation.operation;
  receipt.expires_at = r.expires_at;
  receipt.command = "orlundy-sorvane approve-contact " + r.id;
  return receipt;
}

Result<ContactReview> ContactsService::ValidReview(Engine::Locked& l, const std::string& review_id) {
  auto it = reviews_.find(review_id);
  if (it != reviews_.end() && l.now().Before(it->second.expires_at) && Status(l).state == "connected" &&
      it->second.binding == Binding(l) && it->second.profiles_hash == ProfilesHash(l))
    return json::Clone(it->second);
  if (it != reviews_.end()) reviews_.erase(it);
  return Err(kReviewLapsed);
}

Result<json::Object> ContactsService::ContactApproval(const std::string& review_id) {
  auto l = engine_.Lock();
  auto r = ValidReview(l, review_id);
  if (!r.ok()) return r.error();
  const Pairing& p = *l.state().pairing;
  json::Object out;
  out["review_id"] = json::ToRaw(r->id);
  out["owner_id"] = json::ToRaw(p.user_id);
  out["device_id"] = json::ToRaw(p.device_id);
  out["app_origin"] = json::ToRaw(p.origin);
  out["operation"] = json::ToRaw(r->mutation.operation);
  out["before"] = json::ToRaw(r->before);
  out["after"] = json::ToRaw(r->mutation.contact);
  out["expires_at"] = json::ToRaw(r->expires_at);
  out["fingerprint"] = json::ToRaw(r->fingerprint);
  out["scope"] = json::ToRaw(std::string(kProfileScope));
  return out;
}

Result<ContactRecord> ContactsService::ApproveContact(const std::string& review_id, const std::string& fingerprint) {
  auto l = engine_.Lock();
  auto r = ValidReview(l, review_id);
  if (!r.ok() || fingerprint.empty() || fingerprint != r->fingerprint) return Err(kProfileReviewChanged);
  // Used once, even when the save below fails.
  reviews_.erase(review_id);
  ContactsState& c = *l.state().contacts;
  ContactsState saved = json::Clone(c);
  const ContactMutation& m = r->mutation;
  ContactRecord rec;
  rec.id = m.id;
  rec.source = "local";
  rec.phones = json::List<std::string>::Empty();
  rec.emails = json::List<std::string>::Empty();
  if (m.operation != "delete") {
    rec.name = m.contact->name;
    // A null list is stored as [] like an empty one.
    for (const auto& a : m.contact->phones) rec.phones.push_back(a);
    for (const auto& a : m.contact->emails) rec.emails.push_back(a);
    rec.updated_at = UTC(l.now()).Format();
  }
  auto& items = c.profiles.items();
  if (m.operation == "create") {
    rec.id = "local:" + NewID();
    items.push_back(rec);
  } else if (m.operation == "update") {
    for (auto& p : items)
      if (p.id == m.id) p = rec;
  } else {
    items.erase(std::remove_if(items.begin(), items.end(), [&](const ContactRecord& p) { return p.id == m.id; }),
                items.end());
  }
  if (!l.Save().ok()) {
    // Found again: the lock was let go while the file was written. Profiles
    // change only through reviews bound to all of them, so none changed
    // meanwhile; a revocation meanwhile stands.
    if (auto& now = l.state().contacts; now && now->generation == saved.generation)
      now->profiles = std::move(saved.profiles);
    return Err(kProfileSaveFailed);
  }
  return json::Clone(rec);
}

}  // namespace sorvane
