// launch-agent install, uninstall and status: a per-user launch agent that
// runs `serve` at login, loaded through launchctl (the platform names it).
#include "cli/launch_agent.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>

#include "cli/cli.h"
#include "sorvane/core/utf8.h"
#include "sorvane/platform/fd.h"
#include "sorvane/platform/platform.h"
#include "sorvane/platform/process.h"

namespace sorvane::cli {
namespace {

constexpr const char* kUsage = "usage: launch-agent install | launch-agent uninstall | launch-agent status";
// launchctl answers at once; a hung one is ended.
constexpr auto kLaunchctlDeadline = std::chrono::seconds(10);
// PATH longer than this is not a search path anyone typed.
constexpr size_t kSearchPathLimit = 8192;

std::string Xml(std::string_view text) {
  std::string valid = text::ToValidUtf8(text);
  std::string out;
  for (size_t i = 0; i < valid.size();) {
    auto r = text::DecodeRune(valid, i);
    switch (r.cp) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // XML 1.0 has no form for most control characters: they become U+FFFD.
        if ((r.cp < 0x20 && r.cp != '\t' && r.cp != '\n' && r.cp != '\r') || r.cp == 0xFFFE || r.cp == 0xFFFF)
          text::AppendRune(out, text::kReplacement);
        else
          out.append(valid, i, r.len);
    }
    i += r.len;
  }
  return out;
}

std::string Key(const char* k) { return std::string("\t<key>") + k + "</key>\n"; }
std::string String(const std::string& v, const char* indent = "\t") {
  return std::string(indent) + "<string>" + Xml(v) + "</string>\n";
}

struct Paths {
  std::string agents;  // ~/Library/LaunchAgents
  std::string plist;
  std::string logs;    // ~/Library/Logs/OrlundySorvane
};

Result<Paths> PathsOf(const Platform& p) {
  std::string home = p.home;
  if (home.empty()) {
    auto h = HomeDir();
    if (!h.ok()) return h.error();
    home = h.value();
  }
  Paths out;
  out.agents = home + "/Library/LaunchAgents";
  out.plist = out.agents + "/" + kLaunchAgentLabel + ".plist";
  out.logs = home + "/Library/Logs/OrlundySorvane";
  return out;
}

// Creates `path` and its missing parents; the last one gets `mode`.
Status MakeDirs(const std::string& path, mode_t mode) {
  for (size_t at = 1; at <= path.size(); at++) {
    if (at != path.size() && path[at] != '/') continue;
    std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), at == path.size() ? mode : 0755) != 0 && errno != EEXIST)
      return Err("cannot create " + part + ": " + strerror(errno));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Err(path + " is not a folder");
  return {};
}

// Written beside the target and renamed over it: a reader sees the old file
// or the new one, and a link at the target is replaced, not followed.
Status WriteFileAtomically(const std::string& path, const std::string& data, mode_t mode) {
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return Err("cannot write " + tmp + ": " + strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::unlink(tmp.c_str());
      return Err("cannot write " + tmp + ": " + strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string why = strerror(errno);
    ::unlink(tmp.c_str());
    return Err("cannot write " + path + ": " + why);
  }
  return {};
}

struct LaunchctlResult {
  bool ran = false;
  int code = -1;
  std::string out;
};

LaunchctlResult Launchctl(const Platform& p, std::vector<std::string> args) {
  ChildProcess::Options o;
  o.program = p.launchctl;
  o.args = std::move(args);
  o.stdout_mode = ChildProcess::Out::Capture;
  o.stderr_mode = ChildProcess::Out::Merge;
  o.capture_limit = 64 << 10;
  ChildProcess::WaitOptions w;
  w.ctx = Context::WithTimeout(nullptr, kLaunchctlDeadline);
  w.kill_group_at_exit = true;
  w.grace = std::chrono::milliseconds(1000);
  auto r = ChildProcess::Run(std::move(o), w);
  LaunchctlResult out;
  if (!r.ok()) return out;
  out.ran = r->exit.exited && !r->exit.cancelled;
  out.code = r->exit.code;
  out.out = r->out;
  return out;
}

std::string Domain() { return "gui/" + std::to_string(::getuid()); }
std::string Job() { return Domain() + "/" + kLaunchAgentLabel; }

Result<std::string> AbsoluteStateDir(const std::string& dir) {
  if (!dir.empty() && dir[0] == '/') return dir;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return Err("the current folder is unavailable; give --state-dir as an absolute path");
  return std::string(cwd) + "/" + dir;
}

Status Install(const Platform& p, const Paths& paths, Env& env) {
  std::string exe = ExecutablePath();
  if (exe.empty()) return Err("the path of this executable is unavailable");
  auto state_dir = AbsoluteStateDir(env.state_dir);
  if (!state_dir.ok()) return state_dir.error();
  LaunchAgentJob job;
  job.program = {exe, "--state-dir", state_dir.value(), "serve"};
  job.stdout_path = paths.logs + "/serve.out.log";
  job.stderr_path = paths.logs + "/serve.err.log";
  // The agents are found on the search path of the service's environment;
  // launchd's own is only the system folders, so the one of this shell goes
  // with the job.
  const char* search = ::getenv("PATH");
  if (search && strlen(search) <= kSearchPathLimit) job.search_path = search;
  SORVANE_TRY(MakeDirs(paths.agents, 0755));
  SORVANE_TRY(MakeDirs(paths.logs, 0700));
  SORVANE_TRY(WriteFileAtomically(paths.plist, LaunchAgentPlist(job), 0644));
  // An agent loaded earlier would keep its old definition, and bootstrap
  // refuses a loaded one: it is booted out first (not loaded is fine).
  Launchctl(p, {"bootout", Job()});
  auto loaded = Launchctl(p, {"bootstrap", Domain(), paths.plist});
  if (!loaded.ran || loaded.code != 0)
    return Err("launchctl could not load " + paths.plist + " (" +
               (loaded.ran ? "status " + std::to_string(loaded.code) : std::string("did not finish")) +
               "); see launch-agent status");
  *env.out << "Installed " << paths.plist << ": serve runs at login and starts again after a crash.\n"
           << "Logs: " << paths.logs << "\n";
  return {};
}

Status Uninstall(const Platform& p, const Paths& paths, Env& env) {
  auto out = Launchctl(p, {"bootout", Job()});
  bool had = ::unlink(paths.plist.c_str()) == 0;
  if (!had && errno != ENOENT) return Err("cannot remove " + paths.plist + ": " + strerror(errno));
  if (had || (out.ran && out.code == 0)) *env.out << "Removed " << paths.plist << "; serve no longer runs at login.\n";
  else *env.out << "No launch agent was installed.\n";
  return {};
}

// launchctl print describes the job in free text; only its "state" and
// "pid" lines are taken.
std::string Field(const std::string& text, const std::string& name) {
  size_t at = 0;
  while ((at = text.find(name + " = ", at)) != std::string::npos) {
    bool line_start = at == 0 || text[at - 1] == '\n' || text[at - 1] == '\t' || text[at - 1] == ' ';
    size_t begin = at + name.size() + 3;
    size_t end = text.find('\n', begin);
    if (line_start) return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    at = begin;
  }
  return "";
}

Status StatusOf(const Platform& p, const Paths& paths, Env& env) {
  struct stat st {};
  const bool installed = ::lstat(paths.plist.c_str(), &st) == 0;
  auto printed = Launchctl(p, {"print", Job()});
  const bool loaded = printed.ran && printed.code == 0;
  *env.out << "Launch agent: " << paths.plist << (installed ? "" : " (not installed)") << "\n";
  *env.out << "Loaded: " << (loaded ? "yes" : "no") << "\n";
  if (loaded) {
    std::string state = Field(printed.out, "state");
    std::string pid = Field(printed.out, "pid");
    if (!state.empty()) *env.out << "State: " << EscapeLine(text::CutBytes(state, 80)) << "\n";
    if (!pid.empty()) *env.out << "Process: " << EscapeLine(text::CutBytes(pid, 20)) << "\n";
  }
  *env.out << "Logs: " << paths.logs << "\n";
  return {};
}

Status CmdLaunchAgent(const std::vector<std::string>& args, Env& env) {
  if (args.size() != 1 || (args[0] != "install" && args[0] != "uninstall" && args[0] != "status"))
    return Err(kUsage);
  const Platform p = Platform::Default();
  if (!p.launch_agents)
    return Err("launch agents are macOS-only; on this system run orlundy-sorvane serve under its own service manager");
  auto paths = PathsOf(p);
  if (!paths.ok()) return paths.error();
  if (args[0] == "install") return Install(p, paths.value(), env);
  if (args[0] == "uninstall") return Uninstall(p, paths.value(), env);
  return StatusOf(p, paths.value(), env);
}

}  // namespace

std::string LaunchAgentPlist(const LaunchAgentJob& job) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  out += Key("Label") + String(kLaunchAgentLabel);
  out += Key("ProgramArguments") + "\t<array>\n";
  for (const auto& a : job.program) out += String(a, "\t\t");
  out += "\t</array>\n";
  out += Key("RunAtLoad") + "\t<true/>\n";
  // Started again only when it ended unsuccessfully (a crash, a failed
  // start); an orderly stop stays stopped.
  out += Key("KeepAlive") + "\t<dict>\n\t\t<key>SuccessfulExit</key>\n\t\t<false/>\n\t</dict>\n";
  out += Key("StandardOutPath") + String(job.stdout_path);
  out += Key("StandardErrorPath") + String(job.stderr_path);
  if (!job.search_path.empty())
    out += Key("EnvironmentVariables") + "\t<dict>\n\t\t<key>PATH</key>\n" + String(job.search_path, "\t\t") +
           "\t</dict>\n";
  out += "</dict>\n</plist>\n";
  return out;
}

void AddLaunchAgentCommands(CommandTable& t) {
  t["launch-agent"] = {CmdLaunchAgent, "launch-agent install | launch-agent uninstall | launch-agent status",
                       "Runs serve at login on macOS through a launch agent, restarted after a crash, with logs in "
                       "~/Library/Logs/OrlundySorvane; or removes it, or shows it."};
}

}  // namespace sorvane::cli
