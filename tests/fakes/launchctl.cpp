// A stand-in for /bin/launchctl: records each call and keeps which jobs are
// loaded in a file, answering bootstrap, bootout and print with the exit
// statuses and the forms of messages macOS gives.
//
// Environment (read by this stand-in only):
//   FAKE_LAUNCHCTL_LOG    each call's arguments appended as one JSON array a line
//   FAKE_LAUNCHCTL_STATE  the labels loaded, one a line
//   FAKE_LAUNCHCTL_FAIL   "bootstrap": every bootstrap fails as an I/O error does
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::set<std::string> Loaded(const std::string& path) {
  std::set<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.insert(line);
  return out;
}

void Save(const std::string& path, const std::set<std::string>& labels) {
  std::ofstream out(path, std::ios::trunc);
  for (const auto& l : labels) out << l << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string log = Env("FAKE_LAUNCHCTL_LOG");
  const std::string state = Env("FAKE_LAUNCHCTL_STATE");
  if (log.empty() || state.empty()) {
    std::cerr << "launchctl stand-in: FAKE_LAUNCHCTL_LOG and FAKE_LAUNCHCTL_STATE are required\n";
    return 2;
  }
  std::ofstream(log, std::ios::app) << nlohmann::json(args).dump() << "\n";
  const std::string domain = "gui/" + std::to_string(getuid());
  auto labels = Loaded(state);
  if (args.size() == 3 && args[0] == "bootstrap") {
    if (args[1] != domain) {
      std::cerr << "Bootstrap failed: 125: Domain does not support specified action\n";
      return 125;
    }
    std::ifstream plist(args[2]);
    std::string base = args[2].substr(args[2].rfind('/') + 1);
    std::string label = base.size() > 6 ? base.substr(0, base.size() - 6) : base;
    if (!plist || base.size() <= 6 || base.substr(base.size() - 6) != ".plist" || labels.count(label) ||
        Env("FAKE_LAUNCHCTL_FAIL") == "bootstrap") {
      std::cerr << "Bootstrap failed: 5: Input/output error\n";
      return 5;
    }
    labels.insert(label);
    Save(state, labels);
    return 0;
  }
  if (args.size() == 2 && (args[0] == "bootout" || args[0] == "print")) {
    if (args[1].rfind(domain + "/", 0) != 0) {
      std::cerr << "Bad request.\n";
      return 64;
    }
    std::string label = args[1].substr(domain.size() + 1);
    if (!labels.count(label)) {
      if (args[0] == "bootout") {
        std::cerr << "Boot-out failed: 3: No such process\n";
        return 3;
      }
      std::cerr << "Could not find service \"" << label << "\" in domain for user gui: " << getuid() << "\n";
      return 113;
    }
    if (args[0] == "bootout") {
      labels.erase(label);
      Save(state, labels);
      return 0;
    }
    std::cout << args[1] << " = {\n\tactive count = 1\n\tpath = /Users/owner/Library/LaunchAgents/" << label
              << ".plist\n\ttype = LaunchAgent\n\tstate = running\n\n\tprogram = /usr/local/bin/orlundy-sorvane\n"
              << "\tpid = 4242\n\tlast exit code = (never exited)\n}\n";
    return 0;
  }
  std::cerr << "Unrecognized subcommand: " << (args.empty() ? "" : args[0]) << "\n";
  return 64;
}
