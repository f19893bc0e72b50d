#pragma once
// Health sources without the engine: the error words, status rows, reviews
// and validation of a local configuration, and the readers of the three
// source kinds (an export file, a watch folder, the Garmin collector).
//
// Every failure that describes a source's data or configuration is one of the
// eleven health error words; raw system messages never leave this layer.
#include <functional>
#include <string>
#include <string_view>

#include "sorvane/cloud/records.h"
#include "sorvane/core/context.h"
#include "sorvane/core/json.h"
#include "sorvane/core/result.h"
#include "sorvane/health/records.h"
#include "sorvane/platform/fd.h"

namespace sorvane::health {

inline constexpr const char* kApprovalRequired = "health_approval_required";
inline constexpr const char* kInvalidConfig = "health_invalid_config";
inline constexpr const char* kFileUnavailable = "health_file_unavailable";
inline constexpr const char* kInvalidExport = "health_invalid_export";
inline constexpr const char* kHistoryLimit = "health_history_limit";
inline constexpr const char* kAccountMismatch = "health_account_mismatch";
inline constexpr const char* kAuthorizationRequired = "health_authorization_required";
inline constexpr const char* kCollectorNotConfigured = "health_collector_not_configured";
inline constexpr const char* kUnavailable = "health_unavailable";
inline constexpr const char* kRateLimited = "health_rate_limited";
inline constexpr const char* kCancelled = "health_cancelled";

// Limits of the readers.
constexpr int kDefaultHistoryDays = 28;
constexpr int kMaxHistoryDays = 90;
// An export file of any kind (the XML, the iPhone's archive, a compact
// document, which has its own smaller limit below).
constexpr int64_t kExportFileLimit = int64_t{16} << 30;
constexpr size_t kCompactExportLimit = 524288;
constexpr size_t kCredentialsLimit = 16384;
constexpr size_t kCredentialLimit = 4096;
constexpr size_t kCollectorOutputLimit = 524288;
constexpr int kWatchFolderEntries = 64;
constexpr int kCollectorItemLimit = 2000;

// The word of an error: "" for none, the text itself when it is one of the
// eleven words, else "health_unavailable".
std::string HealthLocalError(const Status& st);
std::string HealthLocalError(std::string_view text);
bool IsHealthErrorWord(std::string_view text);

// ^[a-fA-F0-9]{8}-...-[a-fA-F0-9]{12}$ and ^[a-f0-9]{64}$.
bool HealthID(std::string_view s);
bool HealthBinding(std::string_view s);

// The approval binding of a record under a pairing.
std::string HealthApprovalBinding(const HealthSource& r, const Pairing& p);
// A valid approval: approved, paired with the record's owner, and the stored
// binding equals the one computed now.
bool HealthApprovalValid(const HealthSource& r, const Pairing* p);

// The row of a record, without the approval re-check.
HealthSourceStatus HealthStatus(const HealthSource& r);
// The row with the approval re-checked against the pairing and the
// placeholders of the approval command.
HealthSourceStatus HealthSourceRow(const HealthSource& r, const Pairing* p);
// The review object the owner approves, with its fingerprint.
json::Object HealthSourceReview(const HealthSource& r, const std::string& origin, const std::string& device_id);

// Lexical cleaning of a slash-separated path ("a//b/../c/" -> "a/c").
std::string CleanPath(std::string_view p);
// A private file: in a folder reached without links, with no group or other
// permission bits on folder and file; `optional` accepts a missing file.
Status HealthPrivatePath(const std::string& path, bool optional = false);
// The extension (after the last "." of the last element), lower-cased, is
// ".xml", ".json" or ".zip" (the archive the iPhone shares).
bool HealthExportName(std::string_view path);
// Checks the local configuration of a record; the error is a health word.
// Examines the file system, so it runs without the engine lock.
Status ValidateHealthSourceConfig(const HealthSource& r);

// Opens a regular file of at most `maximum` bytes without following a link
// and without blocking, and judges the opened descriptor.
Result<UniqueFd> HealthOpenFile(const std::string& path, int64_t maximum);
Result<std::string> HealthReadFile(const std::string& path, size_t maximum);
// The newest export of a watch folder (clinical-document exports left out).
Result<std::string> HealthNewestExport(const std::string& folder);
// The same export, opened through the folder that was listed (never by its
// path again) without following a link, and judged to be the file listed.
// `after_listing` runs between the listing and the opening (tests use it to
// swap what a path would reach).
struct HealthExportFile {
  UniqueFd fd;
  std::string path;
};
Result<HealthExportFile> HealthOpenNewestExport(const std::string& folder,
                                                const std::function<void()>& after_listing = {});

// Runs the collector: (context, interpreter, script, request) -> output.
using HealthCollectorFn =
    std::function<Result<std::string>(const ContextPtr&, const std::string&, const std::string&, const std::string&)>;
Result<std::string> RunGarminHealthCollector(const ContextPtr& ctx, const std::string& interpreter,
                                             const std::string& script, const std::string& input);
// The collector's Python text, passed with "-c".
const std::string& GarminCollectorScript();

// Reads an approved source into a preview.
Result<HealthLocalPreview> ReadApprovedHealthSource(const ContextPtr& ctx, const HealthSource& r,
                                                    const HealthReadOptions& opts, const HealthCollectorFn& runner);

// The dates of a read: the local calendar date of the window start and the
// UTC calendar date of the read time, as YYYY-MM-DD.
std::string LocalDate(const Time& t);
std::string UtcDate(const Time& t);

}  // namespace sorvane::health
