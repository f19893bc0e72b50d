#pragma once
// The sessions subsystem: adopted native transcripts, from selection with
// review to approval of the exact snapshot, the browser's listing and history
// pages, continuation as a new run, and forgetting.
#include <functional>
#include <string>
#include <vector>

#include "sorvane/core/context.h"
#include "sorvane/core/result.h"
#include "sorvane/engine/engine.h"
#include "sorvane/runs/service.h"
#include "sorvane/sessions/records.h"

namespace sorvane {

// Reads a selected transcript: (context, provider, path, project).
using SessionReadFn =
    std::function<Result<NativeSession>(const ContextPtr&, const std::string&, const std::string&, const Project&)>;

struct SessionsDeps {
  SessionReadFn read;  // empty: the transcript file reader
};

class SessionsService {
 public:
  SessionsService(Engine& engine, RunsService& runs, SessionsDeps deps = {});

  // Reads a selected transcript and stores it for review; returns the review.
  Result<json::Object> ConfigureNativeSession(const ContextPtr& ctx, const std::string& provider,
                                              const std::string& project_id, const std::string& path);
  Result<json::Object> NativeSessionApproval(const std::string& id);
  Result<NativeSessionStatus> ApproveNativeSession(const ContextPtr& ctx, const std::string& id,
                                                   const std::string& fingerprint);
  Result<json::List<NativeSessionStatus>> NativeSessions(const Callers& callers);
  Result<NativeSessionHistoryPage> NativeSessionHistory(const std::string& id, int64_t cursor,
                                                        const Callers& callers);
  Result<Run> ContinueNativeSession(const std::string& id, const std::string& prompt, const Callers& callers);
  Status ForgetNativeSession(const std::string& id, const Callers& callers);

  // ---- the owner's side (pending.cpp) ----
  // Selections that can still be approved.
  std::vector<PendingItem> PendingItems(const Engine::Locked& l) const;
  // Removes a selection that was not approved.
  Status RejectNativeSession(const std::string& id);

 private:
  // The session still belongs to the current pairing, owner, project and key.
  bool Binding(const Engine::Locked& l, const NativeSession& s) const;
  // The selection is younger than five minutes.
  bool Fresh(const Engine::Locked& l, const NativeSession& s) const;

  Engine& engine_;
  RunsService& runs_;
  const SessionReadFn read_;
};

}  // namespace sorvane
