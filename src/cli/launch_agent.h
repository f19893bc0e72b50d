#pragma once
// The launch agent that runs `serve` at login on macOS.
#include <string>
#include <vector>

namespace sorvane::cli {

// launchd's name for the job, and the plist's file name without ".plist".
inline constexpr const char* kLaunchAgentLabel = "com.orlundy.sorvane";

struct LaunchAgentJob {
  std::vector<std::string> program;  // the executable, then its arguments
  std::string stdout_path;
  std::string stderr_path;
  std::string search_path;  // PATH of the job; empty: launchd's default
};

// The property list: run at load (login), restarted only after an
// unsuccessful exit, output to the log files. Every value is XML-escaped.
std::string LaunchAgentPlist(const LaunchAgentJob& job);

}  // namespace sorvane::cli
