#include "sorvane/engine/engine.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "sorvane/cloud/origin.h"
#include "sorvane/core/ids.h"
#include "sorvane/core/json_direct.h"
#include "sorvane/engine/budget.h"
#include "sorvane/engine/lifecycle.h"
#include "sorvane/platform/file.h"
#include "sorvane/runs/settings.h"

namespace sorvane {
namespace {

constexpr std::chrono::seconds kVerificationWindow{90};
const char* kBindingChanged = "Health request binding changed; reconnect the paired Mac";
const char* kStateFull = "state file is full; stop pending runs or forget adopted sessions first";

// Flushes a file to stable storage (as the store does: on macOS fsync only
// reaches the drive's cache).
bool Flush(int fd) {
#if defined(__APPLE__)
  if (fcntl(fd, F_FULLFSYNC) == 0) return true;
#endif
  return fsync(fd) == 0;
}

// Whether the state file holds exactly `bytes`, compared a megabyte at a time.
bool FileHolds(const Store& store, const std::string& bytes) {
  UniqueFd fd = OpenNoFollow(store.Path(kStateFileName));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) != bytes.size())
    return false;
  std::vector<char> chunk(1 << 20);
  size_t at = 0;
  for (;;) {
    ssize_t n = read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return at == bytes.size();
    if (at + static_cast<size_t>(n) > bytes.size() || std::memcmp(chunk.data(), bytes.data() + at, static_cast<size_t>(n)) != 0)
      return false;
    at += static_cast<size_t>(n);
  }
}

// The start-up save of a file that already holds the state: what a save
// checks and makes sure of, without writing the same bytes again. The folder
// takes a new file (a save's first step), and the file and the folder are on
// stable storage (its last).
Status KeepFile(const Store& store) {
  SORVANE_TRY(store.Prepare());
  const std::string tmp = store.Path(".state-" + NewSecret().substr(0, 20));
  int t = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (t < 0) return SysError("open", tmp, errno);
  close(t);
  unlink(tmp.c_str());
  const std::string path = store.Path(kStateFileName);
  UniqueFd fd = OpenNoFollow(path);
  if (!fd) return SysError("open", path, errno);
  // As private as a file the save had written.
  if (fchmod(fd.get(), 0600) != 0) return SysError("chmod", path, errno);
  if (!Flush(fd.get())) return SysError("sync", path, errno);
  int dir = open(store.Dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)Flush(dir);
    close(dir);
  }
  return {};
}

// Room in an encoding buffer for `expected` bytes and some growth, so an
// encoding of tens of megabytes neither copies itself as it grows nor faults
// in fresh memory a small page at a time.
void Reserve(std::string& buffer, size_t expected) {
  if (buffer.capacity() >= expected) return;
  buffer.reserve(expected + expected / 16 + 4096);
  AdviseLargePages(buffer.data(), buffer.capacity());
}

}  // namespace

Engine::Engine(Store store, EngineDeps deps)
    : store_(std::move(store)),
      now_(deps.now ? std::move(deps.now) : [] { return Time::Now(); }),
      steady_(deps.steady ? std::move(deps.steady) : [] { return std::chrono::steady_clock::now(); }),
      cloud_call_(deps.cloud_call ? std::move(deps.cloud_call) : CloudCallFn(DefaultCloudCall)),
      platform_(std::move(deps.platform)),
      on_save_hold_(std::move(deps.on_save_hold)),
      move_records_after_save_(deps.move_records_after_save),
      writer_(store_) {}

Engine::~Engine() = default;

void Engine::SetLiveWork(LiveWork work) {
  auto l = Lock();
  live_ = std::move(work);
}

Result<std::unique_ptr<Engine>> Engine::New(Store store, EngineDeps deps) {
  size_t read = 0;
  auto loaded = store.Load(&read);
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
    // Nothing recovered, nothing dropped, nothing to make room for: the file
    // holds this state byte for byte, and a start need not write it again.
    auto buffer = e->writer_.Buffer();
    Reserve(*buffer, read);
    json::MarshalTo(*buffer, e->state_);
    const auto size = static_cast<int64_t>(buffer->size());
    const int64_t judged = Judged(e->state_, size, {});
    if (judged <= e->store_.Limit() && FileHolds(e->store_, *buffer)) {
      SORVANE_TRY(KeepFile(e->store_));
      e->accepted_ = e->writer_.Share(std::move(buffer));
      e->accepted_size_ = size;
      e->judged_ = judged;
      e->records_ = RecordCount(e->state_);
    } else {
      SORVANE_TRY(l.Save());
    }
  }
  return e;
}

std::vector<std::string> Engine::LiveRuns(const Locked& l) const {
  // Without a runs service nothing prints.
  return live_.live_runs ? live_.live_runs(l) : std::vector<std::string>{};
}

Status Engine::SaveLocked(Locked& l) {
  const auto start = std::chrono::steady_clock::now();
  auto buffer = writer_.Buffer();
  Reserve(*buffer, static_cast<size_t>(accepted_size_));
  json::MarshalTo(*buffer, state_);
  const auto live = LiveRuns(l);
  auto size = static_cast<int64_t>(buffer->size());
  int64_t judged = Judged(state_, size, live);
  const size_t records = RecordCount(state_);
  if (judged > store_.Limit()) {
    // The oldest finished runs make way first.
    auto room = MakeRoom(state_, size, judged - size, store_.Limit());
    const int64_t growth = judged - judged_;
    const bool in_place = records <= records_ && growth <= kInPlaceGrowth && judged - kStateSlack <= store_.Limit();
    if (!room && accepted_ && growth > 0 && !in_place) {
      TakeBack(live);
      return Err(kStateFull);
    }
    // The start, with a file written by someone else, keeps what loads.
    if (!room && !accepted_) room = MakeRoom(state_, size, 0, store_.Limit());
    if (room && *room != size) {
      json::MarshalTo(*buffer, state_);
      size = static_cast<int64_t>(buffer->size());
      judged = Judged(state_, size, live);
    }
  }
  auto bytes = writer_.Share(std::move(buffer));
  accepted_ = bytes;
  accepted_size_ = size;
  judged_ = judged;
  records_ = RecordCount(state_);
  auto pending = writer_.Submit(std::move(bytes));
  if (on_save_hold_) on_save_hold_(std::chrono::steady_clock::now() - start);
  // The slow part without the lock: others may change the state meanwhile,
  // and their saves join the next write.
  l.lock_.unlock();
  Status written = writer_.Wait(pending);
  l.lock_.lock();
  if (move_records_after_save_) {
    State moved = state_;
    state_ = std::move(moved);
  }
  return written;
}

void Engine::TakeBack(const std::vector<std::string>& live) {
  State before{};
  // Our own canonical bytes; they always decode.
  if (!json::UnmarshalDirect(*accepted_, before).ok()) return;
  // What live runs printed since is kept: their output is never refused.
  for (const auto& id : live) {
    Run* now = FindRun(state_, id);
    Run* then = FindRun(before, id);
    if (!now || !then) continue;
    then->output = std::move(now->output);
    then->output_offset = now->output_offset;
  }
  state_ = std::move(before);
}

Status Engine::FitLocked(int64_t growth) {
  // What was judged at the last save holds the output room and the slack.
  const int64_t kept = judged_ - accepted_size_;
  auto room = MakeRoom(state_, accepted_size_, std::max<int64_t>(growth, 0) + kept, store_.Limit());
  if (!room) return Err(kStateFull);
  judged_ -= accepted_size_ - *room;
  accepted_size_ = *room;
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
  if (live_.callers_voided) live_.callers_voided(l);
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
