// Health sources and previews.
//
// Reads and the examination of owner-chosen paths run without the engine
// lock (a vanished network volume must not hold up the service): what they
// start from is copied under the lock and compared again afterwards.
#include "sorvane/health/service.h"

#include <algorithm>

#include "sorvane/core/ids.h"

namespace sorvane {
namespace {

constexpr int64_t kReviewLifetime = 5 * kMinute;

const char* kUnknownRequest = "unknown health source";
const char* kUnknownSource = "unknown Health source";
const char* kPairFirst = "pair this Mac before requesting a Health source";
const char* kRequestFirst = "request this Health source before configuring it locally";
const char* kNotApplicable = "this configuration does not apply to the selected Health source";
const char* kReviewChanged = "Health source review changed; review it locally again";
const char* kOneWindow = "choose one Health history window";
const char* kWindowRange = "choose a Health history window between 1 and 90 days";
const char* kApproveFirst = "approve this Health source locally before previewing";
const char* kRunning = "a Health preview is already running";
const char* kChangedDuringPreview = "Health source or device approval changed during the preview";
const char* kPreviewGone = "Health preview expired or source approval changed. Preview it again before importing.";

HealthSource* Find(State& s, const std::string& id) {
  for (auto& r : s.health_sources)
    if (r.id == id) return &r;
  return nullptr;
}

const Pairing* PairingOf(const State& s) { return s.pairing ? &*s.pairing : nullptr; }

// The review of a record as it stands now, or none when it cannot be approved.
std::optional<std::string> CurrentFingerprint(const State& s, const std::string& id) {
  const HealthSource* r = nullptr;
  for (const auto& x : s.health_sources)
    if (x.id == id) r = &x;
  if (!r || !s.pairing || r->owner_id != s.pairing->user_id) return std::nullopt;
  auto review = health::HealthSourceReview(*r, s.pairing->origin, s.pairing->device_id);
  return json::Parse(review.at("fingerprint").text)->get<std::string>();
}

HealthLocalPreview CopyPreview(const HealthLocalPreview& p) {
  HealthLocalPreview c = json::Clone(p);
  c.account_binding = p.account_binding;
  return c;
}

}  // namespace

HealthService::HealthService(Engine& engine, HealthDeps deps)
    : engine_(engine),
      read_(deps.read ? std::move(deps.read)
                      : HealthReadFn([collector = std::move(deps.collector)](
                                         const ContextPtr& ctx, const HealthSource& r, const HealthReadOptions& o) {
                          return health::ReadApprovedHealthSource(ctx, r, o, collector);
                        })),
      preview_timeout_(deps.preview_timeout) {}

Result<json::List<HealthSourceStatus>> HealthService::HealthSourceStatuses(const Callers& callers) {
  auto l = engine_.Lock();
  SORVANE_TRY(engine_.CheckCaller(l, callers));
  auto rows = json::List<HealthSourceStatus>::Empty();
  for (const auto& info : kHealthSources) {
    std::string id(info.id);
    if (HealthSource* r = Find(l.state(), id)) {
      rows.push_back(health::HealthSourceRow(*r, PairingOf(l.state())));
    } else {
      HealthSource empty;
      empty.id = id;
      rows.push_back(health::HealthStatus(empty));
    }
  }
  return json::Clone(rows);
}

Result<HealthSourceStatus> HealthService::RequestHealthSource(const std::string& id, const Callers& callers) {
  if (!HealthSourceKnown(id)) return Err(kUnknownRequest);
  auto l = engine_.Lock();
  SORVANE_TRY(engine_.CheckCaller(l, callers));
  if (!l.state().pairing) return Err(kPairFirst);
  if (!Find(l.state(), id)) {
    HealthSource r;
    r.id = id;
    r.owner_id = l.state().pairing->user_id;
    r.generation = NewID();
    r.requested_at = l.now();
    l.state().health_sources.push_back(r);
    SORVANE_TRY(l.Save());
  }
  // Found again: a save lets the lock go while the file is written, and a
  // disconnection may have come meanwhile.
  if (HealthSource* r = Find(l.state(), id)) return json::Clone(health::HealthSourceRow(*r, PairingOf(l.state())));
  HealthSource gone;
  gone.id = id;
  return json::Clone(health::HealthStatus(gone));
}

Result<json::Object> HealthService::ConfigureHealthSource(const std::string& id, const HealthSourceConfig& config) {
  auto l = engine_.Lock();
  HealthSource* r = Find(l.state(), id);
  const Pairing* p = PairingOf(l.state());
  if (!r || !p || r->owner_id != p->user_id) return Err(kRequestFirst);
  const bool fits = id == "garmin" ? config.path.empty()
                                   : config.python_executable.empty() && config.credentials_path.empty() &&
                                         config.session_path.empty();
  if (!fits) return Err(kNotApplicable);
  CancelHealth(l, id);
  r->generation = NewID();
  r->path = config.path;
  r->python_executable = config.python_executable;
  r->credentials_path = config.credentials_path;
  r->session_path = config.session_path;
  r->approved_at.reset();
  r->approval_binding.clear();
  r->last_read_at.reset();
  r->error.clear();
  // Made before the save, which lets the lock go while the file is written.
  auto review = health::HealthSourceReview(*r, p->origin, p->device_id);
  SORVANE_TRY(l.Save());
  return review;
}

Result<HealthSourceStatus> HealthService::ApproveHealthSource(const std::string& id, const std::string& fingerprint) {
  HealthSource copy;
  {
    auto l = engine_.Lock();
    auto current = CurrentFingerprint(l.state(), id);
    if (fingerprint.empty() || !current || *current != fingerprint) return Err(kReviewChanged);
    copy = json::Clone(*Find(l.state(), id));
  }
  // The owner's paths may sit on a slow or vanished volume: they are examined
  // with the lock released, and the approval applies only to the reviewed
  // configuration, which the fingerprint pins.
  auto valid = health::ValidateHealthSourceConfig(copy);
  if (!valid.ok()) return Err(health::HealthLocalError(valid));
  auto l = engine_.Lock();
  auto current = CurrentFingerprint(l.state(), id);
  if (!current || *current != fingerprint) return Err(kReviewChanged);
  HealthSource* r = Find(l.state(), id);
  r->approved_at = l.now();
  r->approval_binding = health::HealthApprovalBinding(*r, *l.state().pairing);
  r->error.clear();
  const std::string generation = r->generation;
  auto status = json::Clone(health::HealthStatus(*r));
  auto saved = l.Save();
  if (!saved.ok()) {
    // Found again: the lock was let go while the file was written.
    if (HealthSource* again = Find(l.state(), id); again && again->generation == generation) {
      again->approved_at.reset();
      again->approval_binding.clear();
    }
    return saved.error();
  }
  return status;
}

Status HealthService::DisconnectHealthSource(const std::string& id, const Callers& callers) {
  auto l = engine_.Lock();
  SORVANE_TRY(engine_.CheckCaller(l, callers));
  if (!HealthSourceKnown(id)) return Err(kUnknownSource);
  CancelHealth(l, id);
  auto& items = l.state().health_sources.items();
  items.erase(std::remove_if(items.begin(), items.end(), [&](const HealthSource& r) { return r.id == id; }),
              items.end());
  return l.Save();
}

void HealthService::CancelHealth(const Engine::Locked&, const std::string& id) {
  auto it = active_.find(id);
  if (it != active_.end()) {
    it->second->Cancel();
    active_.erase(it);
  }
  for (auto r = reviews_.begin(); r != reviews_.end();) {
    if (r->second.source_id == id) r = reviews_.erase(r);
    else ++r;
  }
}

void HealthService::Close(Engine::Locked& l) {
  std::vector<std::string> ids;
  for (const auto& [id, ctx] : active_) ids.push_back(id);
  for (const auto& id : ids) CancelHealth(l, id);
  reviews_.clear();
}

Result<HealthPreviewEnvelope> HealthService::PreviewHealthSource(const ContextPtr& ctx, const std::string& id,
                                                                 const std::vector<int64_t>& days,
                                                                 const Callers& callers) {
  if (days.size() > 1) return Err(kOneWindow);
  const int64_t window = days.empty() ? health::kDefaultHistoryDays : days[0];
  if (window < 1 || window > health::kMaxHistoryDays) return Err(kWindowRange);

  ContextPtr read_ctx;
  HealthSource record;
  Pairing pairing;
  Time now;
  {
    auto l = engine_.Lock();
    SORVANE_TRY(engine_.CheckCaller(l, callers));
    HealthSource* r = Find(l.state(), id);
    const Pairing* p = PairingOf(l.state());
    if (!r || !health::HealthApprovalValid(*r, p) || l.closing()) return Err(kApproveFirst);
    if (active_.count(id)) return Err(kRunning);
    CancelHealth(l, id);
    read_ctx = Context::WithTimeout(ctx, preview_timeout_);
    active_[id] = read_ctx;
    record = json::Clone(*r);
    pairing = json::Clone(*p);
    now = l.now();
  }

  auto read = read_(read_ctx, record, HealthReadOptions{now, static_cast<int>(window)});
  // The context's own end, noted before it is released.
  std::string ctx_error;
  if (read_ctx->Cancelled()) ctx_error = health::kCancelled;
  else if (read_ctx->Expired()) ctx_error = "the preview ran out of time";
  read_ctx->Cancel();

  auto l = engine_.Lock();
  HealthSource* r = Find(l.state(), id);
  const Pairing* p = PairingOf(l.state());
  const bool same = engine_.CheckCaller(l, callers).ok() && r && p && r->generation == record.generation &&
                    p->device_token == pairing.device_token && p->device_id == pairing.device_id &&
                    p->user_id == pairing.user_id && p->origin == pairing.origin &&
                    health::HealthApprovalValid(*r, p) && !l.closing();
  if (!same) {
    // A new generation belongs to whoever made it, with its own previews.
    if (r && r->generation == record.generation) {
      auto it = active_.find(id);
      if (it != active_.end() && it->second == read_ctx) active_.erase(it);
    }
    return Err(kChangedDuringPreview);
  }
  active_.erase(id);

  std::string word;
  if (!read.ok()) word = health::HealthLocalError(read.error().text());
  else if (!ctx_error.empty()) word = health::HealthLocalError(ctx_error);
  if (word.empty() && id == "garmin") {
    const std::string& binding = read->account_binding;
    if (!health::HealthBinding(binding) || (!r->account_binding.empty() && r->account_binding != binding))
      word = health::kAccountMismatch;
  }
  if (!word.empty()) {
    r->error = word;
    (void)l.Save();
    return Err(word);
  }
  if (id == "garmin") r->account_binding = read->account_binding;
  const Time finished = l.now();
  r->last_read_at = finished;
  r->error.clear();
  // The save lets the lock go while the file is written: the review is bound
  // to the generation read, and lapses if a new one came meanwhile.
  const std::string generation = r->generation;
  SORVANE_TRY(l.Save());

  for (auto it = reviews_.begin(); it != reviews_.end();) {
    if (it->second.source_id == id || !it->second.expires_at.After(finished)) it = reviews_.erase(it);
    else ++it;
  }
  Review review{id,
                generation,
                pairing.user_id,
                pairing.device_id,
                pairing.device_token,
                pairing.origin,
                finished.Add(kReviewLifetime),
                CopyPreview(read.value())};
  const std::string review_id = NewID();
  reviews_[review_id] = review;

  HealthPreviewEnvelope env;
  env.projection = json::Clone(read->projection);
  env.coverage = read->coverage;
  env.review_id = review_id;
  env.expires_at = review.expires_at;
  return env;
}

Result<HealthLocalPreview> HealthService::ConfirmHealthPreview(const std::string& id, const std::string& review_id,
                                                               const Callers& callers) {
  auto l = engine_.Lock();
  SORVANE_TRY(engine_.CheckCaller(l, callers));
  auto it = reviews_.find(review_id);
  HealthSource* r = Find(l.state(), id);
  const Pairing* p = PairingOf(l.state());
  if (it == reviews_.end()) return Err(kPreviewGone);
  const Review& rv = it->second;
  const bool ok = rv.source_id == id && r && r->approved_at && r->generation == rv.generation && p &&
                  p->user_id == rv.owner_id && p->device_id == rv.device_id &&
                  p->device_token == rv.device_token && p->origin == rv.origin && rv.expires_at.After(l.now()) &&
                  health::HealthApprovalValid(*r, p) && !l.closing();
  if (!ok) return Err(kPreviewGone);
  HealthLocalPreview out = CopyPreview(rv.preview);
  reviews_.erase(it);
  return out;
}

}  // namespace sorvane
