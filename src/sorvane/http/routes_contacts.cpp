// Endpoints of the contacts connection, search and profile reviews. A
// contacts path that matches no row (a wrong method, an admin path on the
// bridge, extra segments) is the table's 404 "not_found".
#include <cerrno>
#include <cstdlib>

#include "sorvane/http/bodies.h"
#include "sorvane/http/routes.h"
#include "sorvane/service.h"

namespace sorvane::http {
namespace {

const char* kBadSearch = "use a bounded Contacts query and a page size from 1 to 100";
const char* kNoIdentifier = "choose an exact contact identifier";

// The first value of a parameter; an empty value counts as absent.
std::string Param(const Request& r, const char* name) { return r.Query(name).value_or(""); }

// A decimal integer with an optional sign, or `def` when absent. Values out
// of any range the search accepts are refused with the search's own text.
Result<int64_t> Number(const Request& r, const char* name, int64_t def) {
  std::string v = Param(r, name);
  if (v.empty()) return def;
  size_t i = v[0] == '+' || v[0] == '-' ? 1 : 0;
  if (i == v.size() || v.size() - i > 18) return Err(kBadSearch);
  for (size_t k = i; k < v.size(); k++)
    if (v[k] < '0' || v[k] > '9') return Err(kBadSearch);
  return static_cast<int64_t>(std::strtoll(v.c_str(), nullptr, 10));
}

void Search(ContactsService& contacts, const Call& c, bool detail) {
  std::string id = Param(c.req, "id");
  if (detail && id.empty()) return ReplyError(c.w, 400, kNoIdentifier);
  auto offset = Number(c.req, "offset", 0);
  auto limit = Number(c.req, "limit", 100);
  if (!offset.ok() || !limit.ok()) return ReplyError(c.w, 400, kBadSearch);
  ReplyResult(c.w, contacts.SearchContacts(c.ctx(), Param(c.req, "query"), id, *offset, *limit, c.callers));
}

}  // namespace

void AddContactsRoutes(RouteTable& t, Service& s) {
  ContactsService& contacts = s.contacts;
  t.Get("contacts", kBoth, [&contacts](const Call& c) { ReplyResult(c.w, contacts.ContactStatus(c.callers)); });
  t.Post<EmptyBody>("contacts/request", kBoth, [&contacts](const Call& c, const EmptyBody&) {
    ReplyResult(c.w, contacts.RequestContacts(c.callers));
  });
  t.Get("contacts/approval", kAdmin, [&contacts](const Call& c) { ReplyResult(c.w, contacts.ContactsApproval()); });
  t.Post<FingerprintBody>("contacts/approve", kAdmin, [&contacts](const Call& c, const FingerprintBody& b) {
    ReplyResult(c.w, contacts.ApproveContacts(b.fingerprint));
  });
  t.Post<EmptyBody>("contacts/disconnect", kBoth, [&contacts](const Call& c, const EmptyBody&) {
    ReplyStatus(c.w, contacts.DisconnectContacts(c.callers), True("disconnected"));
  });
  t.Get("contacts/search", kBoth, [&contacts](const Call& c) { Search(contacts, c, false); });
  t.Get("contacts/detail", kBoth, [&contacts](const Call& c) { Search(contacts, c, true); });
  t.Post<ContactMutation>("contacts/reviews", kBoth, [&contacts](const Call& c, const ContactMutation& m) {
    ReplyResult(c.w, contacts.RequestContactReview(m, c.callers));
  });
  t.Get("contacts/reviews/:id", kAdmin,
        [&contacts](const Call& c) { ReplyResult(c.w, contacts.ContactApproval(c.params[0])); });
  t.Post<FingerprintBody>("contacts/reviews/:id/approve", kAdmin,
                          [&contacts](const Call& c, const FingerprintBody& b) {
                            ReplyResult(c.w, contacts.ApproveContact(c.params[0], b.fingerprint));
                          });
}

}  // namespace sorvane::http
