#include "sorvane/health/sources.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <limits>

#include "sorvane/core/ids.h"
#include "sorvane/health/projection.h"
#include "sorvane/health/zip_export.h"
#include "sorvane/platform/file.h"
#include "sorvane/platform/process.h"

namespace sorvane::health {
namespace {

constexpr std::array<std::string_view, 11> kWords = {
    kApprovalRequired, kInvalidConfig,  kFileUnavailable, kInvalidExport, kHistoryLimit, kAccountMismatch,
    kAuthorizationRequired, kCollectorNotConfigured, kUnavailable, kRateLimited, kCancelled,
};

bool Hex(char c, bool upper_too) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upper_too && c >= 'A' && c <= 'F');
}

std::string Dir(std::string_view p) {
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(p.substr(0, slash));
}

std::string Base(std::string_view p) {
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Every symbolic link resolved; none when any element is missing.
std::optional<std::string> Resolve(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

int64_t MtimeNanos(const struct stat& st) {
#ifdef __APPLE__
  return static_cast<int64_t>(st.st_mtimespec.tv_sec) * kSecond + st.st_mtimespec.tv_nsec;
#else
  return static_cast<int64_t>(st.st_mtim.tv_sec) * kSecond + st.st_mtim.tv_nsec;
#endif
}

std::string DateOf(const struct tm& tm) {
  char buf[32];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  auto tail = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); i++)
    if (tolower(static_cast<unsigned char>(tail[i])) != suffix[i]) return false;
  return true;
}

// A credentials value: text of 1 to 4096 bytes without a NUL.
bool Credential(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return false;
  const auto& s = it->get_ref<const std::string&>();
  return !s.empty() && s.size() <= kCredentialLimit && s.find('\0') == std::string::npos;
}

Result<HealthLocalPreview> ReadGarmin(const ContextPtr& ctx, const HealthSource& r, HealthProjector& projector,
                                      const std::string& start, const std::string& end,
                                      const HealthCollectorFn& runner) {
  auto text = HealthReadFile(r.credentials_path, kCredentialsLimit);
  if (!text.ok()) return text.error();
  auto creds = json::Parse(text.value());
  if (!creds.ok() || !creds->is_object() || !Credential(*creds, "email") || !Credential(*creds, "password"))
    return Err(kInvalidConfig);
  for (auto it = creds->begin(); it != creds->end(); ++it)
    if (it.key() != "email" && it.key() != "password" && it.key() != "mfa_code") return Err(kInvalidConfig);

  json::Json request = json::Json::object({{"credentials", *creds},
                                           {"session", r.session_path},
                                           {"owner", r.owner_id},
                                           {"expected_binding", r.account_binding},
                                           {"start", start},
                                           {"end", end}});
  auto run_ctx = Context::WithTimeout(ctx, std::chrono::seconds(120));
  auto out = runner(run_ctx, r.python_executable, GarminCollectorScript(), request.dump());
  run_ctx->Cancel();
  if (!out.ok()) return Err(HealthLocalError(out.error().text()));
  if (out->size() > kCollectorOutputLimit) return Err(kInvalidExport);

  auto parsed = json::Parse(out.value());
  if (!parsed.ok() || !parsed->is_object()) return Err(kInvalidExport);
  const json::Json& res = *parsed;
  auto text_member = [&](const char* key, std::string& dst) {
    auto it = res.find(key);
    if (it == res.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    dst = it->get<std::string>();
    return true;
  };
  auto list_member = [&](const char* key) {
    auto it = res.find(key);
    if (it == res.end() || it->is_null()) return true;
    if (!it->is_array()) return false;
    for (const auto& e : *it)
      if (!e.is_object() && !e.is_null()) return false;
    return true;
  };
  std::string error, binding;
  if (!text_member("error", error) || !text_member("binding", binding) || !list_member("metrics") ||
      !list_member("workouts"))
    return Err(kInvalidExport);
  if (!error.empty()) return Err(HealthLocalError(error));
  if (!HealthBinding(binding) || (!r.account_binding.empty() && binding != r.account_binding))
    return Err(kAccountMismatch);
  static const json::Json kNoItems = json::Json::array();
  auto items = [&](const char* key) -> const json::Json& {
    auto it = res.find(key);
    return it == res.end() || it->is_null() ? kNoItems : *it;
  };
  const json::Json& metrics = items("metrics");
  const json::Json& workouts = items("workouts");
  if (metrics.size() + workouts.size() > static_cast<size_t>(kCollectorItemLimit)) return Err(kHistoryLimit);
  for (const auto& m : metrics) SORVANE_TRY(projector.CompactMetric(m));
  for (const auto& w : workouts) SORVANE_TRY(projector.CompactWorkout(w));
  HealthLocalPreview preview;
  preview.account_binding = binding;
  return preview;
}

Status ReadExport(const ContextPtr& ctx, const HealthSource& r, HealthProjector& projector) {
  HealthExportFile file;
  if (r.id == "apple-health-watch-folder") {
    auto newest = HealthOpenNewestExport(r.path);
    if (!newest.ok()) return newest.error();
    file = std::move(newest.value());
  } else {
    auto fd = HealthOpenFile(r.path, std::numeric_limits<int64_t>::max());
    if (!fd.ok()) return fd.error();
    file.fd = std::move(fd.value());
    file.path = r.path;
  }
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return Err(kFileUnavailable);
  // Judged from the size alone, before a byte is read.
  if (st.st_size > kExportFileLimit) return Err(kHistoryLimit);
  if (EndsWithNoCase(file.path, ".xml")) return projector.AppleXMLFile(ctx, file.fd.get());
  if (EndsWithNoCase(file.path, ".zip"))
    return AppleXMLZip(ctx, projector, FdReadAt(file.fd.get()), static_cast<uint64_t>(st.st_size));
  std::string doc;
  auto read = ReadCapped(ctx, file.fd.get(), kCompactExportLimit + 1, doc);
  if (read == ReadOutcome::Ended) return Err(kCancelled);
  if (read != ReadOutcome::Ok || doc.size() > kCompactExportLimit) return Err(kHistoryLimit);
  return projector.CompactJSON(doc);
}

}  // namespace

bool IsHealthErrorWord(std::string_view text) {
  for (auto w : kWords)
    if (w == text) return true;
  return false;
}

std::string HealthLocalError(std::string_view text) {
  return IsHealthErrorWord(text) ? std::string(text) : std::string(kUnavailable);
}

std::string HealthLocalError(const Status& st) { return st.ok() ? "" : HealthLocalError(st.error().text()); }

bool HealthID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); i++) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !Hex(s[i], true)) return false;
  }
  return true;
}

bool HealthBinding(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!Hex(c, false)) return false;
  return true;
}

std::string HealthApprovalBinding(const HealthSource& r, const Pairing& p) {
  return HashWorkflow(std::vector<std::string>{r.owner_id, r.generation, p.device_id, p.origin});
}

bool HealthApprovalValid(const HealthSource& r, const Pairing* p) {
  return r.approved_at && p && p->user_id == r.owner_id && r.approval_binding == HealthApprovalBinding(r, *p);
}

HealthSourceStatus HealthStatus(const HealthSource& r) {
  HealthSourceStatus st;
  st.id = r.id;
  st.name = std::string(HealthSourceName(r.id));
  st.state = "disconnected";
  st.last_read_at = r.last_read_at;
  if (r.requested_at) {
    st.state = "awaiting_approval";
    st.approval_command = "orlundy-sorvane health approve " + r.id;
  }
  if (r.approved_at) {
    st.state = "connected";
    st.approved = true;
    st.approval_command.clear();
  }
  if (!r.error.empty()) {
    st.state = "error";
    st.error = HealthLocalError(r.error);
  }
  return st;
}

HealthSourceStatus HealthSourceRow(const HealthSource& r, const Pairing* p) {
  HealthSourceStatus st;
  if (r.approved_at && !HealthApprovalValid(r, p)) {
    HealthSource voided = r;
    voided.approved_at.reset();
    voided.error = kApprovalRequired;
    st = HealthStatus(voided);
  } else {
    st = HealthStatus(r);
  }
  if (!st.approval_command.empty()) {
    if (r.id == "garmin") st.approval_command += " ABSOLUTE_PYTHON312 ABSOLUTE_CREDENTIALS ABSOLUTE_TOKENS";
    else if (r.id == "apple-health-watch-folder") st.approval_command += " ABSOLUTE_FOLDER";
    else st.approval_command += " ABSOLUTE_EXPORT_FILE";
  }
  return st;
}

json::Object HealthSourceReview(const HealthSource& r, const std::string& origin, const std::string& device_id) {
  json::Object review;
  review["source"] = json::ToRaw(r.id);
  review["owner_id"] = json::ToRaw(r.owner_id);
  review["generation"] = json::ToRaw(r.generation);
  review["origin"] = json::ToRaw(origin);
  review["device_id"] = json::ToRaw(device_id);
  review["path"] = json::ToRaw(r.path);
  review["python_executable"] = json::ToRaw(r.python_executable);
  review["credentials_path"] = json::ToRaw(r.credentials_path);
  review["session_path"] = json::ToRaw(r.session_path);
  review["requested_at"] = json::ToRaw(r.requested_at);
  review["account_binding"] = json::ToRaw(r.account_binding);
  review["scope"] = json::ToRaw(std::string(
      "bounded numeric Health/Fitness preview; no original file or credentials uploaded; import requires a separate "
      "review"));
  review["fingerprint"] = json::ToRaw(HashWorkflow(review));
  return review;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(seg);
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

Status HealthPrivatePath(const std::string& path, bool optional) {
  if (path.empty() || path[0] != '/') return Err(kInvalidConfig);
  const std::string folder = CleanPath(Dir(path));
  auto resolved = Resolve(folder);
  if (!resolved || *resolved != folder) return Err(kInvalidConfig);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0)
    return Err(kInvalidConfig);
  if (::lstat(path.c_str(), &st) != 0) {
    if (optional && errno == ENOENT) return {};
    return Err(kInvalidConfig);
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) return Err(kInvalidConfig);
  return {};
}

bool HealthExportName(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return false;
  std::string ext(path.substr(dot));
  for (auto& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return ext == ".xml" || ext == ".json" || ext == ".zip";
}

Status ValidateHealthSourceConfig(const HealthSource& r) {
  if (!HealthSourceKnown(r.id) || !HealthID(r.owner_id) || r.generation.empty() ||
      (!r.account_binding.empty() && !HealthBinding(r.account_binding)))
    return Err(kInvalidConfig);
  if (r.id == "garmin") {
    const std::string creds_name = "orlundy-garmin-credentials.json";
    const std::string tokens_name = "orlundy-garmin-tokens.json";
    if (!r.path.empty() || r.python_executable.empty() || r.python_executable[0] != '/' ||
        Base(r.credentials_path) != creds_name || Base(r.session_path) != tokens_name ||
        Dir(r.credentials_path) != Dir(r.session_path))
      return Err(kInvalidConfig);
    SORVANE_TRY(HealthPrivatePath(r.credentials_path, false));
    SORVANE_TRY(HealthPrivatePath(r.session_path, true));
    struct stat st {};
    if (::stat(r.python_executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
      return Err(kCollectorNotConfigured);
    return {};
  }
  if (!r.python_executable.empty() || !r.credentials_path.empty() || !r.session_path.empty() || r.path.empty() ||
      r.path[0] != '/' || r.path == "/")
    return Err(kInvalidConfig);
  auto resolved = Resolve(r.path);
  struct stat st {};
  if (!resolved || *resolved != CleanPath(r.path) || ::lstat(r.path.c_str(), &st) != 0) return Err(kFileUnavailable);
  if (r.id == "apple-health-watch-folder" ? !S_ISDIR(st.st_mode) : !(S_ISREG(st.st_mode) && HealthExportName(r.path)))
    return Err(kInvalidConfig);
  return {};
}

Result<UniqueFd> HealthOpenFile(const std::string& path, int64_t maximum) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_size > maximum)
    return Err(kFileUnavailable);
  // Without following a link and without blocking: whatever was swapped in
  // since the look (a FIFO, a device) is refused from the descriptor itself.
  UniqueFd fd = OpenNoFollow(path);
  if (!fd) return Err(kFileUnavailable);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !SameFile(before, opened) ||
      opened.st_size > maximum)
    return Err(kFileUnavailable);
  return fd;
}

Result<std::string> HealthReadFile(const std::string& path, size_t maximum) {
  auto fd = HealthOpenFile(path, static_cast<int64_t>(maximum));
  if (!fd.ok()) return fd.error();
  std::string out;
  if (ReadCapped(nullptr, fd->get(), maximum + 1, out) != ReadOutcome::Ok || out.size() > maximum)
    return Err(kFileUnavailable);
  return out;
}

namespace {

std::string Joined(const std::string& folder, const std::string& name) {
  std::string full = folder;
  if (full.empty() || full.back() != '/') full += '/';
  return full + name;
}

// The entry a watch folder's listing chose, with the folder it was listed in.
struct Newest {
  UniqueFd folder;
  std::string name;
  struct stat st {};
};

Result<Newest> NewestEntry(const std::string& folder) {
  Newest out;
  out.folder = UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!out.folder) return Err(kFileUnavailable);
  // The listing gets its own descriptor; the folder's stays for the opening.
  int listed = ::fcntl(out.folder.get(), F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return Err(kFileUnavailable);
  DIR* dir = ::fdopendir(listed);
  if (!dir) {
    ::close(listed);
    return Err(kFileUnavailable);
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};

  struct Entry {
    std::string name;
    unsigned char type;
  };
  std::vector<Entry> entries;
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) return Err(kHistoryLimit);
      break;
    }
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    entries.push_back({e->d_name, e->d_type});
    if (entries.size() > static_cast<size_t>(kWatchFolderEntries)) return Err(kHistoryLimit);
  }

  std::string best_full;
  int64_t best_mtime = 0;
  for (const auto& e : entries) {
    // Unpacked exports carry export_cda.xml, a clinical document, beside
    // export.xml; it is never a health export.
    if (!HealthExportName(e.name) || EndsWithNoCase(e.name, "_cda.xml")) continue;
    struct stat st {};
    if (e.type == DT_UNKNOWN) {
      if (::fstatat(out.folder.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Err(kFileUnavailable);
      if (!S_ISREG(st.st_mode)) continue;
    } else {
      if (e.type != DT_REG) continue;
      if (::fstatat(out.folder.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Err(kFileUnavailable);
    }
    std::string full = Joined(folder, e.name);
    int64_t m = MtimeNanos(st);
    if (best_full.empty() || m > best_mtime || (m == best_mtime && full > best_full)) {
      best_full = std::move(full);
      best_mtime = m;
      out.name = e.name;
      out.st = st;
    }
  }
  if (out.name.empty()) return Err(kFileUnavailable);
  return out;
}

}  // namespace

Result<std::string> HealthNewestExport(const std::string& folder) {
  auto newest = NewestEntry(folder);
  if (!newest.ok()) return newest.error();
  return Joined(folder, newest->name);
}

Result<HealthExportFile> HealthOpenNewestExport(const std::string& folder,
                                                const std::function<void()>& after_listing) {
  auto newest = NewestEntry(folder);
  if (!newest.ok()) return newest.error();
  if (after_listing) after_listing();
  // Relative to the folder that was listed: a folder renamed or replaced by
  // a link since then is never followed to another file.
  UniqueFd fd(::openat(newest->folder.get(), newest->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Err(kFileUnavailable);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !SameFile(newest->st, opened))
    return Err(kFileUnavailable);
  return HealthExportFile{std::move(fd), Joined(folder, newest->name)};
}

Result<std::string> RunGarminHealthCollector(const ContextPtr& ctx, const std::string& interpreter,
                                             const std::string& script, const std::string& input) {
  ChildProcess::Options o;
  o.program = interpreter;
  o.args = {"-I", "-c", script};
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "PYTHONUNBUFFERED=1"};
  o.stdin_mode = ChildProcess::In::Bytes;
  o.input = input;
  o.stdout_mode = ChildProcess::Out::Capture;
  o.stderr_mode = ChildProcess::Out::Null;
  o.capture_limit = kCollectorOutputLimit;
  ChildProcess::WaitOptions w;
  w.ctx = ctx;
  w.grace = std::chrono::milliseconds(1000);
  w.kill_group_at_exit = true;
  auto fail = [&]() -> Error { return Err(ctx && ctx->Done() ? kCancelled : kUnavailable); };
  auto run = ChildProcess::Run(std::move(o), w);
  if (!run.ok()) return fail();
  if (!run->exit.Success() || run->exit.stdout_truncated || run->out.size() > kCollectorOutputLimit) return fail();
  return std::move(run->out);
}

std::string LocalDate(const Time& t) {
  time_t s = static_cast<time_t>(t.UnixSec());
  struct tm tm {};
  localtime_r(&s, &tm);
  return DateOf(tm);
}

std::string UtcDate(const Time& t) {
  time_t s = static_cast<time_t>(t.UnixSec());
  struct tm tm {};
  gmtime_r(&s, &tm);
  return DateOf(tm);
}

Result<HealthLocalPreview> ReadApprovedHealthSource(const ContextPtr& ctx, const HealthSource& r,
                                                    const HealthReadOptions& opts, const HealthCollectorFn& runner) {
  if (!r.approved_at) return Err(kApprovalRequired);
  if (ctx && ctx->Done()) return Err(kCancelled);
  SORVANE_TRY(ValidateHealthSourceConfig(r));
  const Time now = opts.now.IsZero() ? Time::Now() : opts.now;
  const int days = opts.history_days == 0 ? kDefaultHistoryDays : opts.history_days;
  if (days < 0 || days > kMaxHistoryDays) return Err(kInvalidConfig);
  HealthProjector projector(r.id == "garmin" ? "garmin" : "apple_health", now, days);
  const std::string start = LocalDate(now.Add(-static_cast<int64_t>(days) * 24 * kHour));
  const std::string end = UtcDate(now);

  HealthLocalPreview preview;
  if (r.id == "garmin") {
    auto read = ReadGarmin(ctx, r, projector, start, end, runner ? runner : HealthCollectorFn(RunGarminHealthCollector));
    if (!read.ok()) return read.error();
    preview.account_binding = read->account_binding;
  } else {
    SORVANE_TRY(ReadExport(ctx, r, projector));
  }
  if (ctx && ctx->Done()) return Err(kCancelled);
  SORVANE_TRY(projector.Finish());
  preview.projection = projector.TakeProjection();
  preview.coverage = "Numeric observations from " + start + " through " + end +
                     "; absent values omitted. Preview stays local until you approve an import.";
  return preview;
}

}  // namespace sorvane::health
