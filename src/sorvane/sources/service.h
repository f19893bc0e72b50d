#pragma once
// The local-sources subsystem: the registry of the six sources with request,
// review, approval and disconnection, and the bounded metadata read that
// records its outcome on the source.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sorvane/core/context.h"
#include "sorvane/core/result.h"
#include "sorvane/engine/engine.h"
#include "sorvane/sources/records.h"

namespace sorvane {

// Reads one source other than "messages": (context, source id, approved path).
using NativeReadFn =
    std::function<Result<NativeMetadataResult>(const ContextPtr&, const std::string&, const std::string&)>;
// Reads the conversation titles of a Messages database for the "messages"
// source: (context, database path).
using MessagesTitlesFn = std::function<Result<NativeMetadataResult>(const ContextPtr&, const std::string&)>;

struct SourcesDeps {
  NativeReadFn native_read;        // empty: the osascript scripts and the vault walk
  MessagesTitlesFn messages_read;  // empty: the title query through the platform's sqlite3
};

class MessagesService;

class SourcesService {
 public:
  // `messages` prepares the default database when "messages" is read
  // before any enrolment; `contacts_revoked` ends the contacts connection
  // when "apple-contacts" is disconnected (the lock is held; this service
  // saves).
  SourcesService(Engine& engine, MessagesService& messages, SourcesDeps deps = {},
                 std::function<void(Engine::Locked&)> contacts_revoked = {});

  // The row of one source; the lock is held.
  NativeSourceStatus SourceStatus(const Engine::Locked& l, const std::string& id) const;
  // The six rows in the fixed order.
  Result<json::List<NativeSourceStatus>> SourceStatuses(const Callers& callers);
  Result<NativeSourceStatus> RequestSource(const std::string& id, const Callers& callers);
  // The review the owner approves; the lock is held.
  Result<json::Object> SourceReview(const Engine::Locked& l, const std::string& id) const;
  Result<json::Object> SourceApproval(const std::string& id);
  // Approves the reviewed request, then reads the source once.
  Result<NativeSourceStatus> ApproveSource(const ContextPtr& ctx, const std::string& id,
                                           const std::string& fingerprint, const std::string& path);
  Status DisconnectSource(const std::string& id, const Callers& callers);
  // Reads a connected source outside the lock and records the outcome.
  Result<NativeMetadataResult> SourceMetadata(const ContextPtr& ctx, const std::string& id, const Callers& callers);

  // ---- the owner's side (pending.cpp) ----
  // Requested sources awaiting approval.
  std::vector<PendingItem> PendingItems(const Engine::Locked& l) const;
  // The request goes; the source is disconnected again.
  Status RejectSource(const std::string& id);

 private:
  Engine& engine_;
  MessagesService& messages_;
  const NativeReadFn native_read_;
  const MessagesTitlesFn messages_read_;
  // Reads in progress per source; guarded by the engine lock.
  std::map<std::string, int> reading_;
  const std::function<void(Engine::Locked&)> contacts_revoked_;
};

// The consent fingerprint of a record ("" for none): what a read started from.
std::string SourceConsent(const NativeSource* record);

}  // namespace sorvane
