#pragma once
// The contacts subsystem: the connection with its request, review, approval
// and disconnection; the search of the native directory merged with the
// local display profiles; and the five-minute reviews of profile changes.
//
// Live state (the cancel handles of reads in progress and the pending
// profile reviews) is guarded by the engine lock and touched only with a
// token in hand.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sorvane/contacts/records.h"
#include "sorvane/core/context.h"
#include "sorvane/core/json.h"
#include "sorvane/core/result.h"
#include "sorvane/engine/engine.h"

namespace sorvane {

// Reads the native directory: (context, query, identifier, offset, limit).
// The search always asks for the bounded directory ("", "", 0, 5000).
using ContactsReadFn = std::function<Result<ContactsPage>(const ContextPtr&, const std::string&, const std::string&,
                                                          int64_t, int64_t)>;

struct ContactsDeps {
  ContactsReadFn read;  // empty: the osascript directory script
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(15);
};

class ContactsService {
 public:
  ContactsService(Engine& engine, ContactsDeps deps = {});

  // The status; the lock is held.
  ContactsStatus Status(const Engine::Locked& l) const;
  // The fingerprint of what an approval is bound to, or "" when none can be.
  std::string Binding(const Engine::Locked& l) const;

  Result<ContactsStatus> ContactStatus(const Callers& callers);
  Result<ContactsStatus> RequestContacts(const Callers& callers);
  Result<json::Object> ContactsApproval();
  Result<ContactsStatus> ApproveContacts(const std::string& fingerprint);
  sorvane::Status DisconnectContacts(const Callers& callers);
  Result<ContactsPage> SearchContacts(const ContextPtr& ctx, const std::string& query, const std::string& id,
                                      int64_t offset, int64_t limit, const Callers& callers);

  Result<ContactReviewReceipt> RequestContactReview(const ContactMutation& mutation, const Callers& callers);
  Result<json::Object> ContactApproval(const std::string& review_id);
  Result<ContactRecord> ApproveContact(const std::string& review_id, const std::string& fingerprint);

  // ---- the owner's side (pending.cpp) ----
  // The connection awaiting approval and the reviews still approvable.
  std::vector<PendingItem> PendingItems(const Engine::Locked& l) const;
  // The request with this generation goes back to disconnected.
  sorvane::Status RejectContacts(const std::string& generation);
  // A pending profile review is dropped.
  sorvane::Status RejectContactReview(const std::string& id);

  // Disconnecting the "apple-contacts" local source: the connection is
  // revoked (profiles stay); the caller saves.
  void RevokeConnection(Engine::Locked& l);
  // Revocation (the state itself is forgotten by ForgetConsents) and close.
  void StopAll(Engine::Locked& l);
  void Close(Engine::Locked& l);
  // The browser's key changed: reads in progress end (their child process
  // group with them) and answer that the permission changed.
  void CancelReads(Engine::Locked& l);

  // Tests: reads in progress and pending reviews.
  size_t ActiveReads(const Engine::Locked&) const { return active_.size(); }
  size_t PendingReviews(const Engine::Locked&) const { return reviews_.size(); }

 private:
  json::Object ApprovalReview(const Engine::Locked& l, const std::string& binding) const;
  Result<ContactReview> ValidReview(Engine::Locked& l, const std::string& review_id);

  Engine& engine_;
  const ContactsReadFn read_;
  const std::chrono::nanoseconds read_timeout_;
  // Guarded by the engine lock.
  std::map<std::string, ContextPtr> active_;
  std::map<std::string, ContactReview> reviews_;
};

}  // namespace sorvane
