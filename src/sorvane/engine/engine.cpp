#include "sorvane/engine/engine.h"

#include "sorvane/cloud/origin.h"
#include "sorvane/core/ids.h"
#include "sorvane/engine/budget.h"
#include "sorvane/engine/lifecycle.h"
#include "sorvane/runs/settings.h"

namespace sorvane {
namespace {

constexpr std::chrono::seconds kVerificationWindow{90};
const char* kBindingChanged = "Health request binding changed; reconnect the paired Mac";
const char* kStateFull = "state file is full; stop pending runs or forget adopted sessions first";

}  // namespace

Engine::Engine(Store store, EngineDeps deps)
    : store_(std::move(store)),
      now_(deps.now ? std::move(deps.now) : [] { return Time::Now(); }),
      steady_(deps.steady ? std::move(deps.steady) : [] { return std::chrono::steady_clock::now(); }),
      cloud_call_(deps.cloud_call ? std::move(deps.cloud_call) : CloudCallFn(DefaultCloudCall)),
      platform_(std::move(deps.platform)) {}

Engine::~Engine() = default;

void Engine::SetLiveWork(LiveWork work) {
  auto l = Lock();
  live_ = std::move(work);
}

Result<std::unique_ptr<Engine>> Engine::New(Store store, EngineDeps deps) {
  auto loaded = store.Load();
  if (!loaded.ok()) return loaded.error();
  State state = std::move(loaded.value());
  SORVANE_TRY(ValidateSettings(state.settings, /*check_files=*/false));
  if (state.pairing && (state.owner_id != state.pairing->user_id || !ValidOrigin(state.pairing->origin)))
    return Err("private state owner/origin binding invalid");
  // Restart recovery uses the system clock: the engine's clock is not set yet.
  RecoverAfterRestart(state, Time::Now());
  // A save cut short by a crash leaves its temporary file; the next start
  // clears them, or a machine that crashes often fills its disk.
  store.RemoveTemporaries();
  std::unique_ptr<Engine> e(new Engine(std::move(store), std::move(deps)));
  e->state_ = std::move(state);
  {
    auto l = e->Lock();
    SORVANE_TRY(l.Save());
  }
  return e;
}

Status Engine::SaveLocked() {
  json::MarshalTo(save_buffer_, state_);
  saved_size_ = static_cast<int64_t>(save_buffer_.size());
  // Normally growth was made to fit before it happened (FitLocked); this
  // keeps the reserved room, or at least a loadable file, whatever changed.
  auto room = MakeRoom(state_, saved_size_, ReservedRoom(state_), kStateFileLimit);
  if (!room) room = MakeRoom(state_, saved_size_, 0, kStateFileLimit);
  if (room && *room != saved_size_) {
    json::MarshalTo(save_buffer_, state_);
    saved_size_ = static_cast<int64_t>(save_buffer_.size());
  }
  return store_.SaveEncoded(save_buffer_);
}

Status Engine::FitLocked(int64_t growth) {
  auto room = MakeRoom(state_, saved_size_, std::max<int64_t>(growth, 0) + ReservedRoom(state_), kStateFileLimit);
  if (!room) return Err(kStateFull);
  saved_size_ = *room;
  return {};
}

bool Engine::FreshLocked() const {
  return verified_steady_ && steady_() - *verified_steady_ <= kVerificationWindow;
}

State Engine::Snapshot() {
  auto l = Lock();
  return json::Clone(state_);
}

Time Engine::VerifiedAt() {
  auto l = Lock();
  return verified_at_;
}

json::Object Engine::Projection(const Locked&) const {
  json::Object out;
  out["action"] = json::ToRaw(std::string("heartbeat"));
  out["device_id"] = json::ToRaw(state_.pairing ? state_.pairing->device_id : std::string());
  std::vector<json::Object> jobs;
  for (const auto& r : state_.runs) {
    json::Object j;
    j["created_at"] = json::ToRaw(r.created_at);
    j["exit_code"] = json::ToRaw(r.exit_code);
    j["id"] = json::ToRaw(r.id);
    j["project_id"] = json::ToRaw(r.project_id);
    j["provider"] = json::ToRaw(r.provider);
    j["state"] = json::ToRaw(r.state);
    j["updated_at"] = json::ToRaw(r.updated_at);
    jobs.push_back(std::move(j));
  }
  out["jobs"] = json::ToRaw(jobs);
  std::vector<json::Object> projects;
  for (const auto& p : state_.projects) projects.push_back({{"alias", json::ToRaw(p.alias)}, {"id", json::ToRaw(p.id)}});
  out["projects"] = json::ToRaw(projects);
  return out;
}

// The projection's provider rows look programs up on the search path, so
// they are built from a copy of the settings after the lock is released.
static json::Raw ProjectionProviders(const Settings& settings, const std::string& search_path) {
  std::vector<json::Object> providers;
  for (const auto& s : ProviderStatuses(settings, search_path)) {
    providers.push_back({{"account_status", json::ToRaw(s.account_status)},
                         {"effort", json::ToRaw(s.effort)},
                         {"id", json::ToRaw(s.id)},
                         {"installed", json::ToRaw(s.installed)},
                         {"model", json::ToRaw(s.model)}});
  }
  return json::ToRaw(providers);
}

json::Object Engine::StatusObject() {
  Settings settings;
  json::Object out;
  {
    auto l = Lock();
    settings = state_.settings;
    out["paired"] = json::ToRaw(state_.pairing.has_value());
    out["pending_settings"] = json::ToRaw(state_.pending_settings);
    std::vector<json::Object> probes;
    for (const auto& p : state_.probes) probes.push_back({{"alias", json::ToRaw(p.alias)}, {"id", json::ToRaw(p.id)}});
    out["probes"] = json::ToRaw(probes);
    out["projects"] = json::ToRaw(state_.projects);
    out["settings"] = json::ToRaw(state_.settings);
    if (state_.pairing) {
      const auto& p = *state_.pairing;
      out["app_origin"] = json::ToRaw(p.origin);
      out["bridge_expires_at"] = json::ToRaw(p.bridge_expires);
      out["device_id"] = json::ToRaw(p.device_id);
      out["label"] = json::ToRaw(p.label);
      out["user_id"] = json::ToRaw(p.user_id);
      out["verified_at"] = json::ToRaw(verified_at_);
    }
  }
  // Looking programs up on the search path touches the file system: done
  // after the lock is released, from the copied settings.
  out["providers"] = json::ToRaw(ProviderStatuses(settings, platform_.search_path));
  return out;
}

Status Engine::Authorize(const BridgeRequestInfo& req) {
  if (req.host != "127.0.0.1:43127") return Err("loopback host required");
  if (!req.loopback_peer) return Err("loopback client required");
  auto l = Lock();
  if (!state_.pairing) return Err("pair this device locally first");
  const Pairing& p = *state_.pairing;
  if (req.origin != p.origin) return Err("paired app origin required");
  Time t = now_();
  if (!FreshLocked()) return Err("cloud device verification is stale; check the sorvane connection");
  if (!t.Before(p.bridge_expires)) return Err("browser access key expired; rotate it locally");
  if (req.preflight) return {};
  if (req.user != p.user_id || req.device != p.device_id) return Err("owner/device binding mismatch");
  if (!ConstantTimeEqual(BearerKey(req.authorization), p.bridge_key)) return Err("invalid browser access key");
  return {};
}

Status Engine::CheckCaller(const Locked&, const Callers& callers) const {
  if (callers.empty()) return {};
  bool ok = callers.size() == 1 && state_.pairing.has_value() && !closing_;
  if (ok) {
    const auto& c = callers[0];
    const auto& p = *state_.pairing;
    Time t = now_();
    ok = c.owner_id == p.user_id && c.device_id == p.device_id && c.origin == p.origin &&
         ConstantTimeEqual(c.access_key, p.bridge_key) && t.Before(p.bridge_expires) && FreshLocked();
  }
  if (!ok) return Err(kBindingChanged);
  return {};
}

Result<std::string> Engine::RotateBridge() {
  auto l = Lock();
  if (!state_.pairing) return Err("pair a device first");
  state_.pairing->bridge_key = NewSecret();
  state_.pairing->bridge_expires = now_().Add(kBridgeKeyLifetime);
  std::string key = state_.pairing->bridge_key;
  SORVANE_TRY(l.Save());
  return key;
}

void Engine::Revoke(Locked& l) {
  state_.pairing.reset();
  ForgetConsents(state_);
  verified_at_ = Time();
  verified_steady_.reset();
  if (live_.stop_all) live_.stop_all(l);
}

Status Engine::Disconnect(const ContextPtr& ctx) {
  std::optional<Pairing> pairing;
  {
    auto l = Lock();
    pairing = state_.pairing;
  }
  Status cloud;
  if (pairing) cloud = CloudDisconnect(ctx, *pairing);
  auto l = Lock();
  Revoke(l);
  SORVANE_TRY(l.Save());
  if (!cloud.ok() && !cloud.error().is(ErrRevoked()))
    return Err("disconnected locally; cloud unreachable, revoke the device in Orlundy too");
  return {};
}

Status Engine::Heartbeat(const ContextPtr& ctx) {
  std::optional<Pairing> pairing;
  json::Object projection;
  Settings settings;
  {
    auto l = Lock();
    pairing = state_.pairing;
    if (pairing) projection = Projection(l);
    settings = state_.settings;
  }
  if (!pairing) return Err("device unpaired");
  projection["providers"] = ProjectionProviders(settings, platform_.search_path);
  auto payload = json::Parse(json::Marshal(projection));
  auto reply = cloud_call_(ctx, *pairing, payload.ok() ? payload.value() : json::Json());
  auto l = Lock();
  if (!state_.pairing || !ConstantTimeEqual(state_.pairing->device_token, pairing->device_token))
    return Err("pairing changed");
  if (!reply.ok()) {
    if (reply.error().is(ErrRevoked())) {
      Revoke(l);
      (void)l.Save();
    }
    return reply.error();
  }
  const auto& info = reply.value();
  const auto& p = *state_.pairing;
  if (info.device_id != p.device_id || info.user_id != p.user_id || info.origin != p.origin) {
    verified_at_ = Time();
    verified_steady_.reset();
    return Err("cloud binding mismatch");
  }
  verified_at_ = now_();
  verified_steady_ = steady_();
  return {};
}

void Engine::Close() {
  auto l = Lock();
  closing_ = true;
  if (live_.close) live_.close(l);
  (void)l.Save();
}

}  // namespace sorvane
