#pragma once
// The metadata readers of the local sources: JavaScript for Automation
// scripts run through osascript for Calendar, Reminders, Notes and Contacts,
// and a guarded walk of one Obsidian vault. Every reader is bounded in time
// (by the context it is given), output, records and entries, never writes to
// what it reads, and fails with a `NativeReadError` that carries the state
// word the source row shows.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sorvane/core/context.h"
#include "sorvane/core/result.h"
#include "sorvane/sources/native_error.h"
#include "sorvane/sources/records.h"

namespace sorvane::sources {

// The whole read of one source; the caller derives the context it passes.
constexpr std::chrono::seconds kReadTimeLimit{5};
constexpr size_t kNativeOutputLimit = 131072;  // bytes of script output
constexpr size_t kRecordsPerRead = 100;
constexpr size_t kVaultEntryLimit = 5000;  // directory entries visited per walk
constexpr size_t kVaultBatch = 64;         // directory entries read at a time
constexpr size_t kVaultTitleLimit = 512;   // bytes of a note title
// Folder handles one walk keeps open for the subfolders still waiting; a
// deeper vault has the oldest closed and opened again when their turn comes.
constexpr size_t kVaultOpenFolders = 16;

// The whole script for one source (frame, body and tail), or "" for a source
// that has no script.
std::string NativeScript(std::string_view id);

// Reads one source: the vault walk for "obsidian", the source's script run as
// `OSASCRIPT -l JavaScript -e SCRIPT` otherwise. The child inherits the
// service's environment, its standard error is discarded, and it is killed
// with its process group when the context ends or its output passes the
// limit. The result has neither source id nor read time.
Result<NativeMetadataResult> ReadNativeMetadata(const ContextPtr& ctx, const std::string& osascript,
                                                const std::string& id, const std::string& vault);

// The script's output: one JSON object {"records", "truncated", "error_code"}
// and nothing but white space after it. The result has passed ValidateMetadata.
Result<NativeMetadataResult> ParseNativeMetadata(std::string_view output);

// The bounds every result meets before it leaves the engine: record count,
// identifier, title and container sizes, no NUL, valid times. An absent record
// list becomes an empty one.
Status ValidateMetadata(NativeMetadataResult& result);

// Checks a vault folder the owner chose and gives it with every symbolic link
// resolved. Its errors are plain sentences for the approval that asked.
Result<std::string> SelectedVault(const std::string& path);

// Walks the approved vault (a path SelectedVault gave) and lists its notes.
Result<NativeMetadataResult> ReadVaultMetadata(const ContextPtr& ctx, const std::string& vault);

// Points between the walk's steps where tests change the folder tree. Each
// receives the folder's path relative to the vault ("" for the vault).
struct VaultSeams {
  std::function<void(const std::string& rel)> before_examine;  // taken from the walk's stack
  std::function<void(const std::string& rel)> after_examine;   // before the folder is opened
  std::function<void(const std::string& rel)> after_open;      // before its entries are read
};
Result<NativeMetadataResult> ReadVaultMetadataWithSeams(const ContextPtr& ctx, const std::string& vault,
                                                        const VaultSeams& seams);

// A note's title: the file name without its extension, as valid UTF-8, cut
// at a character boundary to at most kVaultTitleLimit bytes.
std::string VaultNoteTitle(std::string_view file_name);

}  // namespace sorvane::sources
