#pragma once
// The command line: one global option, a command word, and commands that talk
// to the running service over the private control socket.
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/core/json.h"
#include "sorvane/core/result.h"

namespace sorvane::cli {

int Main(int argc, char** argv);

// Everything a command needs; streams are replaceable for tests.
struct Env {
  std::string state_dir;
  std::istream* in;
  std::ostream* out;
  std::ostream* err;
};

// How long an admin call may take unless its command declares longer.
constexpr std::chrono::milliseconds kCallTimeout{20000};

Status Run(const std::vector<std::string>& args, Env& env);

struct CallOptions {
  const json::Json* request = nullptr;  // body; none when null
  json::Json* reply = nullptr;          // destination; body ignored when null
  std::chrono::milliseconds timeout = kCallTimeout;
};
// The admin client: one request over a fresh connection to control.sock.
Status Call(const std::string& state_dir, const std::string& method, const std::string& path,
            const CallOptions& opts = {});
// A value typed by the owner as one path segment or query value: every byte
// but the unreserved ones percent-encoded, so no character of it can change
// the path that is called.
std::string PercentEncode(std::string_view s);
// Encodes a value canonically for a request body.
template <class T>
json::Json ToJson(const T& v) {
  auto parsed = json::Parse(json::Marshal(v));
  return parsed.ok() ? parsed.value() : json::Json();
}

Status Confirm(Env& env, const std::string& message);
void PrintJSON(Env& env, const std::string& compact_json);
template <class T>
void PrintValue(Env& env, const T& v) {
  PrintJSON(env, json::Marshal(v));
}

// A command: gets the words after the command word.
using Command = std::function<Status(const std::vector<std::string>& args, Env& env)>;
struct CommandEntry {
  Command run;
  // The command's forms, as the README's command table shows them.
  std::string usage;
  // One sentence on what the command does (help and the manual page).
  std::string about;
};
using CommandTable = std::map<std::string, CommandEntry>;
// Every command family's words.
CommandTable Commands();
// The sentence printed when no command word is given.
extern const char* const kCommandList;

// Each command family adds its words in its own file. (Explicit calls rather
// than static registration: the linker drops unreferenced objects of a static
// library, and with them any self-registering command.)
void AddCoreCommands(CommandTable& t);      // app.cpp: version, serve, status, provider, approve-settings
void AddCloudCommands(CommandTable& t);     // cloud_commands.cpp: pair, rotate-key, disconnect
void AddRunsCommands(CommandTable& t);      // runs_commands.cpp: project, probe, approve
void AddSessionsCommands(CommandTable& t);  // sessions_commands.cpp: sessions
void AddMessagesCommands(CommandTable& t);  // messages_commands.cpp: messages
void AddSourcesCommands(CommandTable& t);   // sources_commands.cpp: sources
void AddContactsCommands(CommandTable& t);  // contacts_commands.cpp: contacts, approve-contact
void AddWorkflowsCommands(CommandTable& t);  // workflows_commands.cpp: approve-worktree, approve-recipe
void AddHealthCommands(CommandTable& t);     // health_commands.cpp: health
void AddOwnerCommands(CommandTable& t);      // owner_commands.cpp: pending, reject, notify, recipe, worktree
void AddHelpCommands(CommandTable& t);       // help_commands.cpp: help
void AddLaunchAgentCommands(CommandTable& t);  // launch_agent.cpp: launch-agent

// Help: the usage forms of one command and its sentence, or of them all.
Status PrintHelp(Env& env, const std::string& command);
// "-h", "-help" or "--help" as a command's first word.
bool HelpWord(const std::string& word);
// The error of a word that is no command, naming the nearest one.
Error UnknownCommand(const std::string& word, const CommandTable& table);

// False for what a terminal shows as nothing or as something else: control
// and format characters (the bidirectional ones among them), separators
// other than the space, private use and noncharacters.
bool Printable(int32_t rune);
// What is printed for the owner to see shows what is there: characters a
// terminal shows as nothing or as something else come out as JSON escapes
// (JSON text as the owner reads it before approving, reviews, notices).
std::string EscapeHidden(const std::string& text);
// A double-quoted string with backslash escapes for quotes, backslashes and
// non-printable characters (the %q form: the pairing prompt, flag values).
std::string QuoteLabel(const std::string& s);
// A text printed on a line of its own, escaped like reviews: backslashes,
// control characters and hidden characters as escapes.
std::string EscapeLine(std::string_view text);

// Option parsing with the flag-package rules: options stop at the first
// non-option word or "--"; "-name" and "--name" are the same; values follow
// as "=value" or as the next word (switches take only "=value").
class FlagSet {
 public:
  FlagSet(std::string name, std::ostream& err) : name_(std::move(name)), err_(err) {}
  void String(const std::string& name, std::string def, std::string usage);
  void Bool(const std::string& name, std::string usage);
  // On error the message and the option list are written to the error
  // stream, then the error is returned.
  Result<std::vector<std::string>> Parse(const std::vector<std::string>& args);
  std::string Get(const std::string& name) const;
  bool On(const std::string& name) const;
  void PrintDefaults() const;

 private:
  struct Flag {
    std::string name, usage, def, value;
    bool is_bool = false;
  };
  Error Fail(const std::string& text);
  std::string name_;
  std::ostream& err_;
  std::map<std::string, Flag> flags_;
};

}  // namespace sorvane::cli
