// contacts and approve-contact: the owner's side of the contacts connection
// and of the local profile reviews.
#include <regex>

#include "cli/cli.h"

namespace sorvane::cli {
namespace {

constexpr const char* kContactsUsage = "usage: contacts approve|status|disconnect";
constexpr const char* kApproveContactUsage = "usage: approve-contact REVIEW_ID";

// The fingerprint of a fetched review, or "" when it has no usable one.
std::string Fingerprint(const json::Json& review) {
  if (!review.is_object()) return "";
  auto fp = review.find("fingerprint");
  if (fp == review.end() || !fp->is_string()) return "";
  return fp->get<std::string>();
}

// Fetch, print, confirm, then post the printed review's fingerprint.
Status ApproveReview(Env& env, const std::string& get_path, const std::string& post_path, const char* missing,
                     const char* prompt) {
  json::Json review;
  SORVANE_TRY(Call(env.state_dir, "GET", get_path, {nullptr, &review}));
  PrintJSON(env, json::Marshal(review));
  std::string fp = Fingerprint(review);
  if (fp.empty()) return Err(missing);
  SORVANE_TRY(Confirm(env, prompt));
  json::Json body = json::Json::object({{"fingerprint", fp}});
  return Call(env.state_dir, "POST", post_path, {&body, nullptr});
}

Status CmdContacts(const std::vector<std::string>& args, Env& env) {
  if (args.size() != 1) return Err(kContactsUsage);
  const std::string& verb = args[0];
  if (verb == "status") {
    json::Json reply;
    SORVANE_TRY(Call(env.state_dir, "GET", "contacts", {nullptr, &reply}));
    PrintJSON(env, json::Marshal(reply));
    return {};
  }
  if (verb == "disconnect") {
    json::Json empty = json::Json::object();
    return Call(env.state_dir, "POST", "contacts/disconnect", {&empty, nullptr});
  }
  if (verb == "approve")
    return ApproveReview(env, "contacts/approval", "contacts/approve", "Contacts approval fingerprint unavailable",
                         "Allow Orlundy to read contact names, phone numbers and email addresses on this Mac, and "
                         "individually reviewed local display profile changes? macOS Contacts are read only; no "
                         "addresses are uploaded.");
  return Err(kContactsUsage);
}

Status CmdApproveContact(const std::vector<std::string>& args, Env& env) {
  // Checked before any call: the identifier becomes part of a path.
  static const std::regex kReviewID("^[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}$");
  if (args.size() != 1 || !std::regex_match(args[0], kReviewID)) return Err(kApproveContactUsage);
  const std::string& id = args[0];
  return ApproveReview(env, "contacts/reviews/" + id, "contacts/reviews/" + id + "/approve",
                       "Contacts review fingerprint unavailable",
                       "Apply this exact local contact profile change? Native macOS Contacts and Messages recipients "
                       "are unchanged. This five-minute review can be used only once.");
}

}  // namespace

void AddContactsCommands(CommandTable& t) {
  t["contacts"] = {CmdContacts, "contacts status | contacts approve | contacts disconnect",
                   "Shows, approves or disconnects the Contacts connection of the paired app."};
  t["approve-contact"] = {CmdApproveContact, "approve-contact REVIEW_ID",
                          "Reviews one local contact profile change and applies it after APPROVE."};
}

}  // namespace sorvane::cli
