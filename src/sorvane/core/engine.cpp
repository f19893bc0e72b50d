#include "sorvane/core/engine.h"

#include <sys/stat.h>

#include "sorvane/core/ids.h"

namespace sorvane {
namespace {

constexpr int64_t kVerificationWindow = 90 * kSecond;
constexpr int64_t kBridgeKeyLifetime = 12 * kHour;
const char* kInterruptedWorktree =
    "Sorvane restarted during creation; inspect Git worktrees locally before requesting another";
const char* kBindingChanged = "Health request binding changed; reconnect the paired Mac";

bool IsLowerAlpha(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

bool ValidOrigin(const std::string& origin) {
  // Scheme: a letter, then letters, digits, "+", "-" or ".".
  auto colon = origin.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string scheme;
  for (size_t i = 0; i < colon; i++) {
    char c = static_cast<char>(tolower(static_cast<unsigned char>(origin[i])));
    bool ok = IsLowerAlpha(c) || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
    scheme.push_back(c);
  }
  std::string rest = origin.substr(colon + 1);
  if (rest.rfind("//", 0) != 0) return false;
  std::string authority = rest.substr(2);
  // Origins have no path, query or fragment; the bare "?" or "#" counts too.
  if (authority.find_first_of("/?#") != std::string::npos) return false;
  if (authority.find('@') != std::string::npos) return false;
  for (unsigned char c : authority)
    if (c <= 0x20 || c == 0x7f) return false;
  std::string host = authority;
  std::string port;
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return false;
    std::string after = host.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
    host = host.substr(1, close - 1);
  } else {
    auto c = host.rfind(':');
    if (c != std::string::npos) {
      port = host.substr(c + 1);
      host = host.substr(0, c);
      if (host.find(':') != std::string::npos) return false;
    }
  }
  for (char c : port)
    if (c < '0' || c > '9') return false;
  if (host.empty()) return false;
  if (scheme == "https") return true;
  if (scheme == "http") return host == "localhost" || host == "127.0.0.1";
  return false;
}

std::string BearerKey(const std::string& h) {
  if (h.size() > 6 && h.rfind("Bearer ", 0) == 0) return h.substr(7);
  return h;
}

Engine::Engine(Store store) : store_(std::move(store)) {}

Engine::~Engine() {
  // Live agent runs report to this engine: they are stopped and their tasks
  // ended before any member goes.
  run_tasks_.reset();
}

Result<std::unique_ptr<Engine>> Engine::New(Store store, Platform platform) {
  auto loaded = store.Load();
  if (!loaded.ok()) return loaded.error();
  State state = std::move(loaded.value());
  auto valid = ValidateSettings(state.settings);
  if (!valid.ok()) return valid.error();
  if (state.pairing && (state.owner_id != state.pairing->user_id || !ValidOrigin(state.pairing->origin)))
    return Err("private state owner/origin binding invalid");
  // Restart recovery uses the system clock: no replacement clock exists yet.
  Time now = Time::Now();
  for (auto& run : state.runs) {
    if (run.state == "active" || run.state == "queued") {
      run.state = "interrupted";
      run.updated_at = now;
    }
  }
  for (auto& wt : state.worktrees) {
    if (wt.state == "creating") {
      wt.state = "interrupted";
      wt.error = kInterruptedWorktree;
    }
  }
  std::unique_ptr<Engine> e(new Engine(std::move(store)));
  e->state_ = std::move(state);
  e->platform = std::move(platform);
  e->now = [] { return Time::Now(); };
  e->cloud_call = DefaultCloudCall;
  auto saved = e->store_.Save(e->state_);
  if (!saved.ok()) return saved.error();
  return e;
}

Status Engine::SaveLocked() { return store_.Save(state_, save_buffer_); }

State Engine::Snapshot() {
  std::lock_guard<std::mutex> l(mu_);
  return json::Clone(state_);
}

Time Engine::VerifiedAt() {
  std::lock_guard<std::mutex> l(mu_);
  return verified_at_;
}

std::optional<Provider> Engine::ProviderLocked(const std::string& id) const {
  for (const auto& p : state_.settings.providers)
    if (p.id == id) return json::Clone(p);
  return std::nullopt;
}

std::optional<Project> Engine::ProjectLocked(const std::string& id) const {
  for (const auto& p : state_.projects)
    if (p.id == id) return json::Clone(p);
  return std::nullopt;
}

Run* Engine::FindLocked(const std::string& id) {
  for (auto& r : state_.runs)
    if (r.id == id) return &r;
  return nullptr;
}

json::Object Engine::ProjectionLocked() {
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
    std::lock_guard<std::mutex> l(mu_);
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
  out["providers"] = json::ToRaw(ProviderStatuses(settings, platform.search_path));
  return out;
}

Status Engine::Authorize(const BridgeRequestInfo& req) {
  if (req.host != "127.0.0.1:43127") return Err("loopback host required");
  if (!req.loopback_peer) return Err("loopback client required");
  std::lock_guard<std::mutex> l(mu_);
  if (!state_.pairing) return Err("pair this device locally first");
  const Pairing& p = *state_.pairing;
  if (req.origin != p.origin) return Err("paired app origin required");
  Time t = now();
  if (verified_at_.IsZero() || t.Sub(verified_at_) > kVerificationWindow)
    return Err("cloud device verification is stale; check the sorvane connection");
  if (!t.Before(p.bridge_expires)) return Err("browser access key expired; rotate it locally");
  if (req.preflight) return {};
  if (req.user != p.user_id || req.device != p.device_id) return Err("owner/device binding mismatch");
  if (!ConstantTimeEqual(BearerKey(req.authorization), p.bridge_key)) return Err("invalid browser access key");
  return {};
}

Status Engine::CheckHealthCallerLocked(const Callers& callers) const {
  if (callers.empty()) return {};
  bool ok = callers.size() == 1 && state_.pairing.has_value() && !closing_;
  if (ok) {
    const auto& c = callers[0];
    const auto& p = *state_.pairing;
    Time t = now();
    ok = c.owner_id == p.user_id && c.device_id == p.device_id && c.origin == p.origin &&
         ConstantTimeEqual(c.access_key, p.bridge_key) && t.Before(p.bridge_expires) && !verified_at_.IsZero() &&
         t.Sub(verified_at_) <= kVerificationWindow;
  }
  if (!ok) return Err(kBindingChanged);
  return {};
}

Result<std::string> Engine::RotateBridge() {
  std::lock_guard<std::mutex> l(mu_);
  if (!state_.pairing) return Err("pair a device first");
  state_.pairing->bridge_key = NewSecret();
  state_.pairing->bridge_expires = now().Add(kBridgeKeyLifetime);
  std::string key = state_.pairing->bridge_key;
  auto saved = SaveLocked();
  if (!saved.ok()) return saved.error();
  return key;
}

void Engine::RevokeLocked() {
  state_.pairing.reset();
  // Messages, native sources, Contacts, adopted sessions and health sources
  // are cleared here, in that order, once those subsystems keep state.
  ClearNativeSessionsLocked();
  verified_at_ = Time();
  StopAllLocked();
}

Status Engine::Disconnect(const ContextPtr& ctx) {
  std::optional<Pairing> pairing;
  {
    std::lock_guard<std::mutex> l(mu_);
    pairing = state_.pairing;
  }
  Status cloud;
  if (pairing) cloud = CloudDisconnect(ctx, *pairing);
  std::lock_guard<std::mutex> l(mu_);
  RevokeLocked();
  auto saved = SaveLocked();
  if (!saved.ok()) return saved;
  if (!cloud.ok() && !cloud.error().is(ErrRevoked()))
    return Err("disconnected locally; cloud unreachable, revoke the device in Orlundy too");
  return {};
}

Status Engine::Heartbeat(const ContextPtr& ctx) {
  std::optional<Pairing> pairing;
  json::Object projection;
  Settings settings;
  {
    std::lock_guard<std::mutex> l(mu_);
    pairing = state_.pairing;
    if (pairing) projection = ProjectionLocked();
    settings = state_.settings;
  }
  if (!pairing) return Err("device unpaired");
  projection["providers"] = ProjectionProviders(settings, platform.search_path);
  auto payload = json::Parse(json::Marshal(projection));
  auto reply = cloud_call(ctx, *pairing, payload.ok() ? payload.value() : json::Json());
  std::lock_guard<std::mutex> l(mu_);
  if (!state_.pairing || !ConstantTimeEqual(state_.pairing->device_token, pairing->device_token))
    return Err("pairing changed");
  if (!reply.ok()) {
    if (reply.error().is(ErrRevoked())) {
      RevokeLocked();
      (void)SaveLocked();
    }
    return reply.error();
  }
  const auto& info = reply.value();
  const auto& p = *state_.pairing;
  if (info.device_id != p.device_id || info.user_id != p.user_id || info.origin != p.origin) {
    verified_at_ = Time();
    return Err("cloud binding mismatch");
  }
  verified_at_ = now();
  return {};
}

void Engine::Close() {
  std::lock_guard<std::mutex> l(mu_);
  closing_ = true;
  CloseProcessesLocked();
  (void)SaveLocked();
}

}  // namespace sorvane
