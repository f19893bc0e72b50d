// The Contacts connection and profile reviews that wait for the owner, and
// the owner's refusal of them.
#include "sorvane/core/ids.h"
#include "sorvane/owner/pending.h"
#include "sorvane/contacts/service.h"

namespace sorvane {

std::vector<PendingItem> ContactsService::PendingItems(const Engine::Locked& l) const {
  std::vector<PendingItem> out;
  const auto& contacts = l.state().contacts;
  ContactsStatus status = Status(l);
  if (status.state == "awaiting_approval" && contacts) {
    PendingItem item;
    item.kind = "contacts";
    item.id = contacts->generation;
    item.headline = "for Contacts";
    item.summary = "Contacts search with local display profiles (" + std::to_string(status.profiles) + " profiles)";
    item.requested_at = contacts->requested_at;
    item.command = status.approval_command;
    out.push_back(std::move(item));
  }
  if (status.state != "connected") return out;
  // The reviews that `approve-contact` would still accept.
  const std::string binding = Binding(l);
  const std::string profiles = HashWorkflow(contacts->profiles);
  for (const auto& [id, r] : reviews_) {
    if (!l.now().Before(r.expires_at) || r.binding != binding || r.profiles_hash != profiles) continue;
    const ContactMutation& m = r.mutation;
    std::string name = m.contact ? m.contact->name : r.before ? r.before->name : std::string();
    PendingItem item;
    item.kind = "contact-profile";
    item.id = id;
    item.headline = "for a local contact profile";
    item.summary = m.operation + " local profile " + owner::FirstLine(name, 60);
    item.requested_at = r.expires_at.Add(-kContactReviewLifetime);
    item.command = std::string(owner::kProgram) + "approve-contact " + id;
    out.push_back(std::move(item));
  }
  return out;
}

sorvane::Status ContactsService::RejectContacts(const std::string& generation) {
  auto l = engine_.Lock();
  const auto& contacts = l.state().contacts;
  if (Status(l).state != "awaiting_approval" || !contacts || contacts->generation != generation)
    return Err("Contacts is not awaiting approval");
  // As a disconnection: the request ends, the local profiles stay.
  RevokeConnection(l);
  return l.Save();
}

sorvane::Status ContactsService::RejectContactReview(const std::string& id) {
  auto l = engine_.Lock();
  // Reviews live in memory only: nothing to save.
  if (reviews_.erase(id) == 0) return Err("Contacts review expired, was consumed, or changed; request a new review");
  return {};
}

}  // namespace sorvane
