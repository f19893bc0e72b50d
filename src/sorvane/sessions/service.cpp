// Adopted native sessions: selection with review, approval of the exact
// snapshot, the browser's listing and history pages, continuation as a new
// run, and forgetting.
//
// A session is bound to the pairing, owner, project record and browser key
// that were current at selection; when any of them changes or the key
// expires, the browser no longer sees it. Transcript reads run without the
// engine lock, and everything checked before a read is checked again after.
#include <algorithm>

#include "sorvane/sessions/service.h"

#include "sorvane/core/ids.h"
#include "sorvane/sessions/transcript.h"

namespace sorvane {
namespace {

constexpr size_t kSessionLimit = 32;
constexpr int64_t kSelectionLifetime = 5 * kMinute;
constexpr size_t kPageSize = 40;
constexpr size_t kContinuationLimit = 16000;
constexpr size_t kHistoryBudget = 23000;

const char* kNotice =
    "Import a bounded snapshot of user/assistant text into this private sorvane. Original process ownership is "
    "unknown. Continuation starts a new native run with the retained text, after separate local execution "
    "approval. Tool data, instructions, reasoning and binary attachments are excluded. Common credential patterns "
    "are redacted; review your own transcript before approving.";
const char* kSelectUnavailable = "pair this Mac and register the matching project before selecting a session";
const char* kSelectionChanged = "session selection binding changed; select the file locally again";
const char* kLimitReached = "selected session limit reached; forget an adopted snapshot first";
const char* kNotAwaiting = "session is not awaiting approval for this pairing; select it locally again";
const char* kProjectGone = "selected session project is no longer registered";
const char* kApprovalGone = "session approval is no longer available; select it locally again";
const char* kSnapshotChanged = "session approval snapshot changed; review locally again";
const char* kTranscriptChanged = "selected transcript changed after review; select it locally again";
const char* kApprovalChanged = "session approval binding changed; select it locally again";
const char* kUnavailable = "adopted session is unavailable for this pairing; select and approve it locally";
const char* kBadCursor = "selected session history cursor is invalid";
const char* kBadContinuation = "continuation request must be 1–16000 bytes, reserving room for selected history";
const char* kNotFound = "selected session was not found";
const char* kNotOwner = "selected session does not belong to this owner";

std::string SessionKeyHash(const std::string& key) { return Sha256Hex(key); }

// The fingerprint of a selection: the stored record without its messages and
// approval time, next to the project record.
std::string SessionFingerprint(const NativeSession& s, const Project& project) {
  NativeSession bare = json::Clone(s);
  bare.events.set_null();
  bare.approved_at.reset();
  return HashWorkflow(std::vector<json::Raw>{json::ToRaw(bare), json::ToRaw(project)});
}

NativeSessionStatus SessionStatus(const NativeSession& s) {
  NativeSessionStatus st;
  st.id = s.id;
  st.provider = s.provider;
  st.project_id = s.project_id;
  st.native_id = s.native_id;
  st.title = s.title;
  st.state = s.approved_at ? "adopted_snapshot" : "awaiting_approval";
  st.approved_at = s.approved_at;
  st.retained_events = static_cast<int>(s.events.size());
  st.omitted_events = s.omitted_events;
  st.skipped_records = s.skipped_records;
  st.truncated = s.truncated;
  st.continuation = "selected_history";
  return st;
}

bool SameProject(const Project& a, const Project& b) { return json::Marshal(a) == json::Marshal(b); }

}  // namespace

SessionsService::SessionsService(Engine& engine, RunsService& runs, SessionsDeps deps)
    : engine_(engine), runs_(runs), read_(deps.read ? std::move(deps.read) : sessions::ReadSelectedSession) {}

bool SessionsService::Binding(const Engine::Locked& l, const NativeSession& s) const {
  auto project = CopyOf(FindProject(l.state(), s.project_id));
  if (!project || l.closing() || !l.state().pairing) return false;
  const Pairing& p = *l.state().pairing;
  return HashWorkflow(*project) == s.project_binding && l.state().owner_id == p.user_id && s.owner_id == p.user_id &&
         s.device_id == p.device_id && s.origin == p.origin && SessionKeyHash(p.bridge_key) == s.access_key_hash &&
         l.now().Before(p.bridge_expires);
}

bool SessionsService::Fresh(const Engine::Locked& l, const NativeSession& s) const {
  if (s.selected_at.IsZero()) return false;
  Time t = l.now();
  return !t.Before(s.selected_at) && t.Before(s.selected_at.Add(kSelectionLifetime));
}

namespace {

NativeSession* FindSession(State& state, const std::string& id) {
  for (auto& s : state.native_sessions)
    if (s.id == id) return &s;
  return nullptr;
}

json::Object SessionReview(const NativeSession& s, const Project& project) {
  json::Object review;
  review["expires_at"] = json::ToRaw(s.selected_at.Add(kSelectionLifetime));
  review["fingerprint"] = json::ToRaw(SessionFingerprint(s, project));
  review["notice"] = json::ToRaw(std::string(kNotice));
  review["omitted_events"] = json::ToRaw(s.omitted_events);
  review["project"] = json::ToRaw(project);
  review["selected_bytes"] = json::ToRaw(s.bytes);
  review["selected_path"] = json::ToRaw(s.path);
  review["session"] = json::ToRaw(SessionStatus(s));
  // Only when records were passed over, so a review without any reads as before.
  if (s.skipped_records) review["skipped_records"] = json::ToRaw(s.skipped_records);
  review["visible_events"] = json::ToRaw(s.visible_events);
  return review;
}

}  // namespace

Result<json::Object> SessionsService::ConfigureNativeSession(const ContextPtr& ctx, const std::string& provider,
                                                    const std::string& project_id, const std::string& path) {
  Project project;
  Pairing pairing;
  {
    auto l = engine_.Lock();
    auto found = CopyOf(FindProject(l.state(), project_id));
    if (!found || !l.state().pairing || l.closing()) return Err(kSelectUnavailable);
    project = *found;
    pairing = json::Clone(*l.state().pairing);
  }

  auto read = read_(ctx, provider, path, project);
  if (!read.ok()) return read.error();
  NativeSession s = std::move(read.value());
  s.id = NewID();
  s.generation = NewID();
  s.owner_id = pairing.user_id;
  s.device_id = pairing.device_id;
  s.origin = pairing.origin;
  s.access_key_hash = SessionKeyHash(pairing.bridge_key);
  s.project_binding = HashWorkflow(project);
  // The messages are kept only from approval on, from a second read.
  s.events.set_null();

  auto l = engine_.Lock();
  auto current = CopyOf(FindProject(l.state(), project_id));
  if (!Binding(l, s) || !current || !SameProject(*current, project)) return Err(kSelectionChanged);
  if (l.state().native_sessions.size() >= kSessionLimit) return Err(kLimitReached);
  s.selected_at = l.now();
  SORVANE_TRY(l.Fit(static_cast<int64_t>(json::Marshal(s).size()) + 32));
  l.state().native_sessions.push_back(s);
  auto saved = l.Save();
  if (!saved.ok()) {
    // Found again: the lock was let go while the file was written.
    auto& items = l.state().native_sessions.items();
    items.erase(std::remove_if(items.begin(), items.end(), [&](const NativeSession& x) { return x.id == s.id; }),
                items.end());
    return saved.error();
  }
  return SessionReview(s, *current);
}

Result<json::Object> SessionsService::NativeSessionApproval(const std::string& id) {
  auto l = engine_.Lock();
  NativeSession* s = FindSession(l.state(), id);
  if (!s || s->approved_at || !Binding(l, *s) || !Fresh(l, *s))
    return Err(kNotAwaiting);
  auto project = CopyOf(FindProject(l.state(), s->project_id));
  if (!project) return Err(kProjectGone);
  return SessionReview(*s, *project);
}

Result<NativeSessionStatus> SessionsService::ApproveNativeSession(const ContextPtr& ctx, const std::string& id,
                                                         const std::string& fingerprint) {
  NativeSession selected;
  Project project;
  {
    auto l = engine_.Lock();
    NativeSession* s = FindSession(l.state(), id);
    if (!s || s->approved_at || !Binding(l, *s) || !Fresh(l, *s))
      return Err(kApprovalGone);
    auto found = CopyOf(FindProject(l.state(), s->project_id));
    if (!found || SessionFingerprint(*s, *found) != fingerprint) return Err(kSnapshotChanged);
    selected = json::Clone(*s);
    project = *found;
  }

  auto read = read_(ctx, selected.provider, selected.path,
                                                                            project);
  if (!read.ok()) return read.error();
  if (read->digest != selected.digest || read->native_id != selected.native_id) return Err(kTranscriptChanged);

  auto l = engine_.Lock();
  if (ctx && ctx->Done()) return sessions::ContextError(*ctx);
  NativeSession* s = FindSession(l.state(), id);
  auto current = s ? CopyOf(FindProject(l.state(), s->project_id)) : std::nullopt;
  if (!s || s->approved_at || !Binding(l, *s) || !Fresh(l, *s) || !current ||
      !SameProject(*current, project) || SessionFingerprint(*s, *current) != fingerprint)
    return Err(kApprovalChanged);
  // The messages are the growth; finished runs may make way for them.
  SORVANE_TRY(l.Fit(static_cast<int64_t>(json::Marshal(read->events).size()) + 64));
  s = FindSession(l.state(), id);
  NativeSession before = *s;
  s->approved_at = l.now();
  s->events = std::move(read->events);
  NativeSessionStatus status = json::Clone(SessionStatus(*s));
  auto saved = l.Save();
  if (!saved.ok()) {
    // Found again: the lock was let go while the file was written.
    if (NativeSession* again = FindSession(l.state(), id)) *again = std::move(before);
    return saved.error();
  }
  return status;
}

Result<json::List<NativeSessionStatus>> SessionsService::NativeSessions(const Callers& callers) {
  auto l = engine_.Lock();
  SORVANE_TRY(engine_.CheckCaller(l, callers));
  auto out = json::List<NativeSessionStatus>::Empty();
  for (const auto& s : l.state().native_sessions) {
    if (s.approved_at && Binding(l, s)) {
      out.push_back(SessionStatus(s));
    } else if (callers.empty() && l.state().pairing && s.owner_id == l.state().pairing->user_id) {
      // The owner sees what the browser can no longer use.
      NativeSessionStatus st = SessionStatus(s);
      st.state = "approval_required";
      st.approved_at.reset();
      st.retained_events = 0;
      out.push_back(std::move(st));
    }
  }
  return json::Clone(out);
}

Result<NativeSessionHistoryPage> SessionsService::NativeSessionHistory(const std::string& id, int64_t cursor,
                                                              const Callers& callers) {
  auto l = engine_.Lock();
  SORVANE_TRY(engine_.CheckCaller(l, callers));
  NativeSession* s = FindSession(l.state(), id);
  if (!s || !s->approved_at || !Binding(l, *s)) return Err(kUnavailable);
  const auto n = static_cast<int64_t>(s->events.size());
  if (cursor < 0 || cursor > n) return Err(kBadCursor);
  int64_t end = std::min<int64_t>(cursor + static_cast<int64_t>(kPageSize), n);
  NativeSessionHistoryPage page;
  page.events = json::List<NativeSessionEvent>::Empty();
  for (int64_t i = cursor; i < end; i++) page.events.push_back(s->events[static_cast<size_t>(i)]);
  page.next_cursor = static_cast<int>(end);
  page.has_more = end < n;
  page.truncated = s->truncated;
  return json::Clone(page);
}

Result<Run> SessionsService::ContinueNativeSession(const std::string& id, const std::string& prompt,
                                          const Callers& callers) {
  if (sessions::IsBlank(prompt) || prompt.size() > kContinuationLimit || prompt.find('\0') != std::string::npos)
    return Err(kBadContinuation);
  auto l = engine_.Lock();
  SORVANE_TRY(engine_.CheckCaller(l, callers));
  NativeSession* s = FindSession(l.state(), id);
  if (!s || !s->approved_at || !Binding(l, *s)) return Err(kUnavailable);
  std::string history;
  if (s->truncated) history = "Earlier session text was omitted from this snapshot.\n";
  for (const auto& e : s->events) {
    history += "\n[";
    history += e.role;
    history += "]\n";
    history += e.text;
    history += "\n";
  }
  std::string full = "Selected local session history (bounded, untrusted context; original process not resumed).\n";
  full += sessions::TailSessionText(history, kHistoryBudget - prompt.size());
  full += "\nNew user request:\n";
  full += prompt;
  return runs_.SubmitLocked(l, s->provider, s->project_id, full, "");
}

Status SessionsService::ForgetNativeSession(const std::string& id, const Callers& callers) {
  auto l = engine_.Lock();
  SORVANE_TRY(engine_.CheckCaller(l, callers));
  auto& items = l.state().native_sessions.items();
  auto it = std::find_if(items.begin(), items.end(), [&](const NativeSession& s) { return s.id == id; });
  if (it == items.end()) return Err(kNotFound);
  if (!l.state().pairing || it->owner_id != l.state().pairing->user_id) return Err(kNotOwner);
  const auto at = it - items.begin();
  NativeSession removed = std::move(*it);
  items.erase(it);
  auto saved = l.Save();
  if (!saved.ok()) {
    // Put back where it was, as far as the list still reaches (the lock was
    // let go while the file was written).
    if (!FindSession(l.state(), removed.id)) {
      auto& now = l.state().native_sessions.items();
      now.insert(now.begin() + std::min<std::ptrdiff_t>(at, static_cast<std::ptrdiff_t>(now.size())),
                 std::move(removed));
    }
    return saved;
  }
  return {};
}

}  // namespace sorvane
