// Adopted native sessions: selection with review, approval of the exact
// snapshot, the browser's listing and history pages, continuation as a new
// run, and forgetting.
//
// A session is bound to the pairing, owner, project record and browser key
// that were current at selection; when any of them changes or the key
// expires, the browser no longer sees it. Transcript reads run without the
// engine lock, and everything checked before a read is checked again after.
#include <algorithm>

#include "sorvane/core/engine.h"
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
  st.truncated = s.truncated;
  st.continuation = "selected_history";
  return st;
}

bool SameProject(const Project& a, const Project& b) { return json::Marshal(a) == json::Marshal(b); }

}  // namespace

bool Engine::NativeSessionBindingLocked(const NativeSession& s) const {
  auto project = ProjectLocked(s.project_id);
  if (!project || closing_ || !state_.pairing) return false;
  const Pairing& p = *state_.pairing;
  return HashWorkflow(*project) == s.project_binding && state_.owner_id == p.user_id && s.owner_id == p.user_id &&
         s.device_id == p.device_id && s.origin == p.origin && SessionKeyHash(p.bridge_key) == s.access_key_hash &&
         now().Before(p.bridge_expires);
}

bool Engine::NativeSelectionFreshLocked(const NativeSession& s) const {
  if (s.selected_at.IsZero()) return false;
  Time t = now();
  return !t.Before(s.selected_at) && t.Before(s.selected_at.Add(kSelectionLifetime));
}

NativeSession* Engine::FindNativeSessionLocked(const std::string& id) {
  for (auto& s : state_.native_sessions)
    if (s.id == id) return &s;
  return nullptr;
}

json::Object Engine::NativeSessionReviewLocked(const NativeSession& s, const Project& project) const {
  json::Object review;
  review["expires_at"] = json::ToRaw(s.selected_at.Add(kSelectionLifetime));
  review["fingerprint"] = json::ToRaw(SessionFingerprint(s, project));
  review["notice"] = json::ToRaw(std::string(kNotice));
  review["omitted_events"] = json::ToRaw(s.omitted_events);
  review["project"] = json::ToRaw(project);
  review["selected_bytes"] = json::ToRaw(s.bytes);
  review["selected_path"] = json::ToRaw(s.path);
  review["session"] = json::ToRaw(SessionStatus(s));
  review["visible_events"] = json::ToRaw(s.visible_events);
  return review;
}

void Engine::ClearNativeSessionsLocked() { state_.native_sessions.clear(); }

Result<json::Object> Engine::ConfigureNativeSession(const ContextPtr& ctx, const std::string& provider,
                                                    const std::string& project_id, const std::string& path) {
  Project project;
  Pairing pairing;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto found = ProjectLocked(project_id);
    if (!found || !state_.pairing || closing_) return Err(kSelectUnavailable);
    project = *found;
    pairing = json::Clone(*state_.pairing);
  }

  auto read = (session_read ? session_read : sessions::ReadSelectedSession)(ctx, provider, path, project);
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

  std::lock_guard<std::mutex> l(mu_);
  auto current = ProjectLocked(project_id);
  if (!NativeSessionBindingLocked(s) || !current || !SameProject(*current, project)) return Err(kSelectionChanged);
  if (state_.native_sessions.size() >= kSessionLimit) return Err(kLimitReached);
  s.selected_at = now();
  state_.native_sessions.push_back(s);
  auto saved = SaveLocked();
  if (!saved.ok()) {
    state_.native_sessions.items().pop_back();
    return saved.error();
  }
  return NativeSessionReviewLocked(s, *current);
}

Result<json::Object> Engine::NativeSessionApproval(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  NativeSession* s = FindNativeSessionLocked(id);
  if (!s || s->approved_at || !NativeSessionBindingLocked(*s) || !NativeSelectionFreshLocked(*s))
    return Err(kNotAwaiting);
  auto project = ProjectLocked(s->project_id);
  if (!project) return Err(kProjectGone);
  return NativeSessionReviewLocked(*s, *project);
}

Result<NativeSessionStatus> Engine::ApproveNativeSession(const ContextPtr& ctx, const std::string& id,
                                                         const std::string& fingerprint) {
  NativeSession selected;
  Project project;
  {
    std::lock_guard<std::mutex> l(mu_);
    NativeSession* s = FindNativeSessionLocked(id);
    if (!s || s->approved_at || !NativeSessionBindingLocked(*s) || !NativeSelectionFreshLocked(*s))
      return Err(kApprovalGone);
    auto found = ProjectLocked(s->project_id);
    if (!found || SessionFingerprint(*s, *found) != fingerprint) return Err(kSnapshotChanged);
    selected = json::Clone(*s);
    project = *found;
  }

  auto read = (session_read ? session_read : sessions::ReadSelectedSession)(ctx, selected.provider, selected.path,
                                                                            project);
  if (!read.ok()) return read.error();
  if (read->digest != selected.digest || read->native_id != selected.native_id) return Err(kTranscriptChanged);

  std::lock_guard<std::mutex> l(mu_);
  if (ctx && ctx->Done()) return sessions::ContextError(*ctx);
  NativeSession* s = FindNativeSessionLocked(id);
  auto current = s ? ProjectLocked(s->project_id) : std::nullopt;
  if (!s || s->approved_at || !NativeSessionBindingLocked(*s) || !NativeSelectionFreshLocked(*s) || !current ||
      !SameProject(*current, project) || SessionFingerprint(*s, *current) != fingerprint)
    return Err(kApprovalChanged);
  NativeSession before = *s;
  s->approved_at = now();
  s->events = std::move(read->events);
  auto saved = SaveLocked();
  if (!saved.ok()) {
    *s = std::move(before);
    return saved.error();
  }
  return json::Clone(SessionStatus(*s));
}

Result<List<NativeSessionStatus>> Engine::NativeSessions(const Callers& callers) {
  std::lock_guard<std::mutex> l(mu_);
  auto checked = CheckHealthCallerLocked(callers);
  if (!checked.ok()) return checked.error();
  auto out = List<NativeSessionStatus>::Empty();
  for (const auto& s : state_.native_sessions) {
    if (s.approved_at && NativeSessionBindingLocked(s)) {
      out.push_back(SessionStatus(s));
    } else if (callers.empty() && state_.pairing && s.owner_id == state_.pairing->user_id) {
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

Result<NativeSessionHistoryPage> Engine::NativeSessionHistory(const std::string& id, int64_t cursor,
                                                              const Callers& callers) {
  std::lock_guard<std::mutex> l(mu_);
  auto checked = CheckHealthCallerLocked(callers);
  if (!checked.ok()) return checked.error();
  NativeSession* s = FindNativeSessionLocked(id);
  if (!s || !s->approved_at || !NativeSessionBindingLocked(*s)) return Err(kUnavailable);
  const auto n = static_cast<int64_t>(s->events.size());
  if (cursor < 0 || cursor > n) return Err(kBadCursor);
  int64_t end = std::min<int64_t>(cursor + static_cast<int64_t>(kPageSize), n);
  NativeSessionHistoryPage page;
  page.events = List<NativeSessionEvent>::Empty();
  for (int64_t i = cursor; i < end; i++) page.events.push_back(s->events[static_cast<size_t>(i)]);
  page.next_cursor = static_cast<int>(end);
  page.has_more = end < n;
  page.truncated = s->truncated;
  return json::Clone(page);
}

Result<Run> Engine::ContinueNativeSession(const std::string& id, const std::string& prompt,
                                          const Callers& callers) {
  if (sessions::IsBlank(prompt) || prompt.size() > kContinuationLimit || prompt.find('\0') != std::string::npos)
    return Err(kBadContinuation);
  std::lock_guard<std::mutex> l(mu_);
  auto checked = CheckHealthCallerLocked(callers);
  if (!checked.ok()) return checked.error();
  NativeSession* s = FindNativeSessionLocked(id);
  if (!s || !s->approved_at || !NativeSessionBindingLocked(*s)) return Err(kUnavailable);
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
  return SubmitLocked(s->provider, s->project_id, full, "");
}

Status Engine::ForgetNativeSession(const std::string& id, const Callers& callers) {
  std::lock_guard<std::mutex> l(mu_);
  auto checked = CheckHealthCallerLocked(callers);
  if (!checked.ok()) return checked;
  auto& items = state_.native_sessions.items();
  auto it = std::find_if(items.begin(), items.end(), [&](const NativeSession& s) { return s.id == id; });
  if (it == items.end()) return Err(kNotFound);
  if (!state_.pairing || it->owner_id != state_.pairing->user_id) return Err(kNotOwner);
  const auto at = it - items.begin();
  NativeSession removed = std::move(*it);
  items.erase(it);
  auto saved = SaveLocked();
  if (!saved.ok()) {
    items.insert(items.begin() + at, std::move(removed));
    return saved;
  }
  return {};
}

}  // namespace sorvane
