#pragma once
// The health subsystem over the engine: sources requested by the browser,
// configured and approved by the owner, previews read outside the lock and
// bound to the source's generation and the pairing, and single-use
// confirmation of a preview.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sorvane/core/context.h"
#include "sorvane/core/result.h"
#include "sorvane/engine/engine.h"
#include "sorvane/health/records.h"
#include "sorvane/health/sources.h"

namespace sorvane {

// Reads one approved source: (read context, record copy, options).
using HealthReadFn =
    std::function<Result<HealthLocalPreview>(const ContextPtr&, const HealthSource&, const HealthReadOptions&)>;

struct HealthDeps {
  HealthReadFn read;                    // empty: the approved-source reader with `collector`
  health::HealthCollectorFn collector;  // empty: the Garmin collector as a child process
  std::chrono::milliseconds preview_timeout{80000};
};

class HealthService {
 public:
  HealthService(Engine& engine, HealthDeps deps = {});

  // The three rows in the fixed order.
  Result<json::List<HealthSourceStatus>> HealthSourceStatuses(const Callers& callers);
  Result<HealthSourceStatus> RequestHealthSource(const std::string& id, const Callers& callers);
  // Owner only: points a requested source at local files; gives the review.
  Result<json::Object> ConfigureHealthSource(const std::string& id, const HealthSourceConfig& config);
  // Owner only: approves the reviewed configuration.
  Result<HealthSourceStatus> ApproveHealthSource(const std::string& id, const std::string& fingerprint);
  Status DisconnectHealthSource(const std::string& id, const Callers& callers);
  // `days` holds no value (28 days) or one.
  Result<HealthPreviewEnvelope> PreviewHealthSource(const ContextPtr& ctx, const std::string& id,
                                                    const std::vector<int64_t>& days, const Callers& callers);
  Result<HealthLocalPreview> ConfirmHealthPreview(const std::string& id, const std::string& review_id,
                                                  const Callers& callers);

  // ---- the owner's side (pending.cpp) ----
  // Sources requested, or configured, and not yet approved.
  std::vector<PendingItem> PendingItems(const Engine::Locked& l) const;
  // The source goes back to disconnected.
  Status RejectHealthSource(const std::string& id);

  // Cancels the running preview of a source and drops its reviews.
  void CancelHealth(const Engine::Locked& l, const std::string& id);
  // Revocation (the records themselves are forgotten by ForgetConsents) and
  // the service's stop: previews cancelled, reviews dropped.
  void Close(Engine::Locked& l);

  // Tests: previews running and reviews waiting.
  size_t ActiveCount(const Engine::Locked&) const { return active_.size(); }
  size_t ReviewCount(const Engine::Locked&) const { return reviews_.size(); }

 private:
  struct Review {
    std::string source_id;
    std::string generation;
    std::string owner_id;
    std::string device_id;
    std::string device_token;
    std::string origin;
    Time expires_at;
    HealthLocalPreview preview;
  };

  Engine& engine_;
  const HealthReadFn read_;
  const std::chrono::milliseconds preview_timeout_;
  // Guarded by the engine lock.
  std::map<std::string, ContextPtr> active_;
  std::map<std::string, Review> reviews_;
};

}  // namespace sorvane
