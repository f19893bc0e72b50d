#pragma once
// The Garmin collector under a real interpreter: finds a Python 3.12 or newer
// on this machine (the tests' own variable SORVANE_TEST_PYTHON312, then the
// pyenv versions, then the usual paths) and makes a virtual environment that
// holds the stand-in garminconnect 0.3.17 package from tests/fakes.
#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace sorvane::testing {

inline bool IsPython312(const std::string& python) {
  if (python.empty() || !Exists(python)) return false;
  auto r = RunProgram({python, "-c", "import sys; sys.exit(0 if sys.version_info >= (3, 12) else 1)"});
  return r.exit_code == 0;
}

// "" when this machine has none.
inline std::string FindPython312() {
  std::vector<std::string> candidates;
  if (const char* v = getenv("SORVANE_TEST_PYTHON312")) candidates.push_back(v);
  std::vector<std::string> roots = {"/root/.pyenv/versions"};
  if (const char* home = getenv("HOME")) roots.insert(roots.begin(), std::string(home) + "/.pyenv/versions");
  for (const auto& root : roots) {
    std::vector<std::string> versions;
    if (DIR* d = opendir(root.c_str())) {
      while (auto* e = readdir(d)) versions.push_back(e->d_name);
      closedir(d);
    }
    std::sort(versions.begin(), versions.end());
    for (const auto& v : versions)
      if (v.rfind("3.", 0) == 0) candidates.push_back(root + "/" + v + "/bin/python3");
  }
  for (const char* p : {"/usr/local/bin/python3.12", "/usr/bin/python3.12", "/opt/homebrew/bin/python3.12"})
    candidates.push_back(p);
  for (const auto& c : candidates)
    if (IsPython312(c)) return c;
  return "";
}

// A virtual environment under `dir` with the stand-in package; gives its
// interpreter, or "" on failure.
inline std::string MakeGarminPython(const std::string& python, const std::string& dir) {
  if (RunProgram({python, "-m", "venv", "--without-pip", dir}).exit_code != 0) return "";
  auto site = RunProgram({dir + "/bin/python", "-I", "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"});
  if (site.exit_code != 0) return "";
  std::string purelib = site.out.substr(0, site.out.find('\n'));
  std::string fakes = std::string(SORVANE_SOURCE_DIR) + "/tests/fakes/garminconnect";
  if (RunProgram({"/bin/cp", "-R", fakes + "/garminconnect", fakes + "/garminconnect-0.3.17.dist-info", purelib})
          .exit_code != 0)
    return "";
  return dir + "/bin/python";
}

}  // namespace sorvane::testing
