#include "sorvane/platform/platform.h"

#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <vector>

namespace sorvane {

Platform Platform::Default() {
  Platform p;
#if defined(__APPLE__)
  p.post_notifications = true;
  p.launch_agents = true;
#else
  std::string dir = ExecutableDir();
  if (!dir.empty()) {
    p.script = dir + "/orlundy-sorvane-pty";
    p.script_raw_input = true;
  }
#endif
#if defined(SORVANE_TEST_CA_FILE)
  // Test builds only: trust the test CA generated at build time.
  p.ca_file = SORVANE_TEST_CA_FILE;
#endif
#if defined(SORVANE_TEST_OSASCRIPT)
  // Test builds only: the osascript stand-in of the tests.
  p.osascript = SORVANE_TEST_OSASCRIPT;
#endif
#if defined(SORVANE_TEST_LAUNCH_AGENTS)
  // Test builds only: launch agents under a home folder of the build, loaded
  // by the launchctl stand-in.
  p.launch_agents = true;
  p.launchctl = SORVANE_TEST_LAUNCHCTL;
  p.home = SORVANE_TEST_LAUNCH_AGENTS;
#endif
  return p;
}

Result<std::string> HomeDir() {
  struct passwd pw {};
  struct passwd* out = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir && out->pw_dir[0])
    return std::string(out->pw_dir);
  // The password database is authoritative; HOME is a fallback for accounts
  // without an entry (containers).
  const char* home = getenv("HOME");
  if (home && home[0]) return std::string(home);
  return Err("user home directory unknown");
}

Result<std::string> DefaultStateDir() {
  auto home = HomeDir();
  if (!home.ok()) return home.error();
  return home.value() + "/Library/Application Support/OrlundySorvane";
}

std::string ExecutableDir() {
  std::string path = ExecutablePath();
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string ExecutablePath() {
  char buf[PATH_MAX + 1];
#if defined(__APPLE__)
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) != 0) return "";
  char real[PATH_MAX + 1];
  if (!realpath(buf, real)) return "";
  std::string path = real;
#else
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
#endif
  return path;
}

Result<std::string> LookPath(const std::string& name, const std::string& search_path) {
  std::string path = search_path;
  if (path.empty()) {
    const char* env = getenv("PATH");
    path = env ? env : "";
  }
  if (name.find('/') != std::string::npos) return Err("exec: \"" + name + "\": not a program name");
  // No search path: nothing is found (not even in the current folder).
  if (path.empty()) return Err("exec: \"" + name + "\": executable file not found in $PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    struct stat st {};
    if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      // A relative hit names a different file once the child runs in the
      // project's folder: what was checked would not be what runs.
      if (cand[0] != '/') return Err("exec: \"" + name + "\": cannot run executable found relative to current directory");
      return cand;
    }
    start = end + 1;
  }
  return Err("exec: \"" + name + "\": executable file not found in $PATH");
}

}  // namespace sorvane
