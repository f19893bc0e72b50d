#pragma once
// Every absolute program path and default data path the service uses, in one
// record with the real defaults. Tests replace the record as a whole.
#include <string>

#include "sorvane/core/result.h"

namespace sorvane {

struct Platform {
  // The pseudo-terminal wrapper: called as WRAPPER -q /dev/null PROGRAM ARGS...
  std::string script = "/usr/bin/script";
  // Whether the wrapper takes "-i BYTES" and hands that much of its input
  // to the program byte for byte, past the terminal's line editing (the one
  // built beside the executable does). Without it the prompt passes the line
  // editing, so interactive prompts that it would change are refused.
  bool script_raw_input = false;
  std::string git = "/usr/bin/git";
  std::string sqlite3 = "/usr/bin/sqlite3";
  std::string osascript = "/usr/bin/osascript";
  // The Messages database enrolled when the owner names none; empty means
  // the home folder's Library/Messages/chat.db.
  std::string messages_database;
  // Trust store for the cloud client; empty means the system's default.
  std::string ca_file;
  // The search path for agent programs; empty means the service's PATH.
  std::string search_path;
  // Whether `serve` also posts a desktop notification (through osascript)
  // when something new waits for approval: macOS has a notification centre.
  bool post_notifications = false;
  // Launch agents (running `serve` at login) exist on macOS only.
  bool launch_agents = false;
  std::string launchctl = "/bin/launchctl";
  // The home folder that Library/LaunchAgents and Library/Logs are under;
  // empty means the user's (HomeDir).
  std::string home;

  // The defaults of this build. Off macOS the BSD form of script does not
  // exist, so the wrapper built beside the executable stands in for it.
  static Platform Default();
};

// The user's home folder (from the password database, then HOME).
Result<std::string> HomeDir();
// ~/Library/Application Support/OrlundySorvane
Result<std::string> DefaultStateDir();
// Folder holding the running executable.
std::string ExecutableDir();
// The running executable's path with its links resolved, or "".
std::string ExecutablePath();
// Looks `name` up on a colon-separated search path ("" = the process PATH).
Result<std::string> LookPath(const std::string& name, const std::string& search_path = "");

}  // namespace sorvane
