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
// Looks `name` up on a colon-separated search path ("" = the process PATH).
Result<std::string> LookPath(const std::string& name, const std::string& search_path = "");

}  // namespace sorvane
