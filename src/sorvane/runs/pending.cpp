// What of the runs subsystem waits for the owner (run requests and the
// settings proposal), and the owner's refusal of it.
#include "sorvane/owner/pending.h"
#include "sorvane/runs/service.h"

namespace sorvane {
namespace {

constexpr const char* kRejected = "rejected on this Mac";

// "in project web (codex)": the project's alias, or its identifier when the
// project is gone (the review then shows it empty).
std::string Where(const State& s, const std::string& project_id, const std::string& provider) {
  const Project* p = FindProject(s, project_id);
  std::string out = "in project " + (p ? p->alias : project_id);
  if (!provider.empty()) out += " (" + provider + ")";
  return out;
}

std::string Shown(const std::string& value) { return value.empty() ? "default" : value; }

// What a proposal changes, as "concurrency 1 to 2, codex model default to o3".
std::string SettingsChanges(const Settings& now, const Settings& proposed) {
  std::vector<std::string> parts;
  if (now.concurrency != proposed.concurrency)
    parts.push_back("concurrency " + std::to_string(now.concurrency) + " to " + std::to_string(proposed.concurrency));
  if (now.timeout_minutes != proposed.timeout_minutes)
    parts.push_back("timeout " + std::to_string(now.timeout_minutes) + " to " +
                    std::to_string(proposed.timeout_minutes) + " min");
  for (const auto& p : proposed.providers) {
    const Provider* current = nullptr;
    for (const auto& c : now.providers)
      if (c.id == p.id) current = &c;
    if (!current) continue;
    if (current->model != p.model)
      parts.push_back(p.id + " model " + Shown(current->model) + " to " + Shown(p.model));
    if (current->effort != p.effort)
      parts.push_back(p.id + " effort " + Shown(current->effort) + " to " + Shown(p.effort));
  }
  if (parts.empty()) return "no change from the current settings";
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : ", ") + part;
  return out;
}

}  // namespace

std::vector<PendingItem> RunsService::PendingItems(const Engine::Locked& l) const {
  const State& s = l.state();
  std::vector<PendingItem> out;
  if (s.pending_settings) {
    PendingItem item;
    item.kind = "settings";
    item.id = s.pending_settings->id;
    item.headline = "for the provider settings";
    item.summary = "provider settings: " + SettingsChanges(s.settings, s.pending_settings->settings);
    item.command = std::string(owner::kProgram) + "approve-settings";
    out.push_back(std::move(item));
  }
  for (const auto& r : s.runs) {
    if (r.state != "awaiting_approval") continue;
    PendingItem item;
    item.kind = "run";
    item.id = r.id;
    item.headline = Where(s, r.project_id, r.provider);
    // A follow-up's prompt begins with the earlier context: its own request
    // follows the last "New request:" line.
    std::string_view prompt = r.prompt;
    if (!r.parent_id.empty()) {
      static constexpr std::string_view kNew = "\nNew request:\n";
      auto at = prompt.rfind(kNew);
      if (at != std::string_view::npos) prompt = prompt.substr(at + kNew.size());
    }
    item.summary = item.headline + ": " + owner::FirstLine(prompt);
    if (!r.parent_id.empty()) item.summary += " (follow-up)";
    item.requested_at = r.created_at;
    item.command = std::string(owner::kProgram) + "approve " + r.id;
    out.push_back(std::move(item));
  }
  return out;
}

Status RunsService::RejectRun(const std::string& id) {
  auto l = engine_.Lock();
  Run* r = FindRun(l.state(), id);
  if (!r || r->state != "awaiting_approval") return Err("run is not awaiting approval");
  // Nothing ran: the output holds only why the run ended.
  r->state = "failed";
  r->updated_at = l.now();
  if (!r->output.empty()) r->output += "\n";
  r->output += kRejected;
  return l.Save();
}

Status RunsService::RejectSettings(const std::string& id) {
  auto l = engine_.Lock();
  if (!l.state().pending_settings || l.state().pending_settings->id != id) return Err("settings request changed");
  l.state().pending_settings.reset();
  return l.Save();
}

}  // namespace sorvane
