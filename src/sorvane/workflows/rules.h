#pragma once
// Pure rules of worktree requests and recipes, and the worktree destination
// on the file system. No lock, no engine.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/core/json.h"
#include "sorvane/core/result.h"
#include "sorvane/runs/records.h"
#include "sorvane/workflows/records.h"

namespace sorvane::workflows {

constexpr size_t kWorktreeRequestLimit = 32;
constexpr size_t kRecipeLimit = 32;
constexpr int64_t kMinEveryMinutes = 15;
constexpr int64_t kMaxEveryMinutes = 43200;  // 30 days
constexpr const char* kWorktreesFolder = "worktrees";

constexpr const char* kWorktreeParentRefused = "Worktree parent must be a real local directory";
constexpr const char* kWorktreeDestinationExists = "Worktree destination already exists";

// "^[A-Za-z0-9][A-Za-z0-9._/-]{0,100}$"
bool BranchName(std::string_view branch);
// A non-blank safe alias, and a branch that matches BranchName without ".."
// or "//".
bool ValidWorktreeInput(std::string_view alias, std::string_view branch);
// A non-blank safe name, a prompt of 1 to 24000 bytes without NUL, and an
// interval of 15 to 43200 minutes.
bool ValidRecipeInput(std::string_view name, std::string_view prompt, int64_t every_minutes);
// A recipe's interval in nanoseconds. Requests keep it within 30 days, but a
// state file is outside bytes: any stored value saturates rather than
// overflows.
int64_t IntervalNanos(int64_t every_minutes);
// A full object name as Git prints it: 40 (SHA-1) or 64 (SHA-256) lower-case
// hexadecimal digits.
bool FullObjectName(std::string_view s);

// The fingerprints the owner approves: of [request, source project] and of
// [recipe, project, provider].
std::string WorktreeFingerprint(const WorktreeRequest& req, const Project& project);
std::string RecipeFingerprint(const Recipe& recipe, const Project& project, const Provider& provider);

// The destination shown in a review: the state folder as configured, then
// "worktrees" and the request ID.
std::string ReviewDestination(const std::string& state_dir, const std::string& id);

// Where a worktree is made: the state folder made absolute against the
// service's working folder, its links resolved, then "worktrees" (created with
// mode 0700 when missing, and refused unless it is a real folder that
// resolves to itself) and the request ID, at which nothing may exist yet.
// File-system failures come back with the system's text.
Result<std::string> PrepareWorktreeDestination(const std::string& state_dir, const std::string& id);

}  // namespace sorvane::workflows
