// help, the help of one command, the nearest command to a mistyped word, and
// the manual page: all from the command table.
#include <algorithm>
#include <cctype>
#include <ostream>

#include "cli/cli.h"

namespace sorvane::cli {
namespace {

constexpr const char* kProgram = "orlundy-sorvane";
constexpr const char* kSynopsis = "orlundy-sorvane [--state-dir DIR] COMMAND ...";
constexpr const char* kAbout =
    "Orlundy Sorvane is a private local agent for one Mac: the paired web app asks for work on this machine, and "
    "nothing it asks for happens until the owner approves the exact request here by typing APPROVE.";

// The forms of a usage text, which separates them with " | ".
std::vector<std::string> Forms(const std::string& usage) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= usage.size()) {
    size_t end = usage.find(" | ", start);
    if (end == std::string::npos) end = usage.size();
    out.push_back(usage.substr(start, end - start));
    start = end + 3;
  }
  return out;
}

// Edit distance of two short words (insertions, deletions, substitutions),
// ignoring case.
size_t Distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      size_t above = row[j];
      bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) == std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

void PrintOne(std::ostream& out, const CommandEntry& entry) {
  bool first = true;
  for (const auto& form : Forms(entry.usage)) {
    out << (first ? "usage: " : "       ") << kProgram << " " << form << "\n";
    first = false;
  }
  out << entry.about << "\n";
}

// Roff: a backslash is written \e, a hyphen \-, and a line may not begin
// with a control character.
std::string Roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out.push_back(c);
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

void PrintManual(std::ostream& out, const CommandTable& table) {
  out << ".TH ORLUNDY\\-SORVANE 1 \"\" \"Orlundy Sorvane 0.4.0\" \"User Commands\"\n"
      << ".SH NAME\n"
      << "orlundy\\-sorvane \\- a private local agent for one Mac\n"
      << ".SH SYNOPSIS\n"
      << ".B orlundy\\-sorvane\n"
      << "[\\fB\\-\\-state\\-dir\\fR \\fIDIR\\fR] \\fICOMMAND\\fR ...\n"
      << ".SH DESCRIPTION\n"
      << Roff(kAbout) << "\n"
      << ".PP\n"
      << Roff("One executable is both the service (serve, in the foreground) and its command line, which talks to "
              "the running service over the private control socket in the state folder. Every approval command "
              "prints the exact review and asks for the word APPROVE on standard input.")
      << "\n"
      << ".SH OPTIONS\n"
      << ".TP\n"
      << ".BI \\-\\-state\\-dir \" DIR\"\n"
      << Roff("The private state folder; by default ~/Library/Application Support/OrlundySorvane. Give it before "
              "the command word.")
      << "\n"
      << ".SH COMMANDS\n";
  for (const auto& [word, entry] : table) {
    out << ".TP\n";
    bool first = true;
    for (const auto& form : Forms(entry.usage)) {
      if (!first) out << ".br\n";
      out << ".B " << Roff(form) << "\n";
      first = false;
    }
    out << Roff(entry.about) << "\n";
  }
  out << ".SH FILES\n"
      << ".TP\n"
      << ".I ~/Library/Application Support/OrlundySorvane/state.json\n"
      << Roff("The whole state, mode 0600 in a folder of mode 0700, beside control.sock and state.lock.") << "\n"
      << ".TP\n"
      << ".I ~/Library/LaunchAgents/com.orlundy.sorvane.plist\n"
      << Roff("The launch agent written by launch-agent install; its logs are in ~/Library/Logs/OrlundySorvane.")
      << "\n"
      << ".SH EXIT STATUS\n"
      << Roff("0 on success; 1 after one line on standard error that begins with \"Orlundy Sorvane:\".") << "\n";
}

Status CmdHelp(const std::vector<std::string>& args, Env& env) {
  if (args.size() == 1 && args[0] == "--man") {
    PrintManual(*env.out, Commands());
    return {};
  }
  if (args.size() > 1) return Err("usage: help [COMMAND]");
  return PrintHelp(env, args.empty() ? "" : args[0]);
}

}  // namespace

bool HelpWord(const std::string& word) { return word == "--help" || word == "-help" || word == "-h"; }

Status PrintHelp(Env& env, const std::string& command) {
  const CommandTable table = Commands();
  if (!command.empty()) {
    auto it = table.find(command);
    if (it == table.end()) return UnknownCommand(command, table);
    PrintOne(*env.out, it->second);
    return {};
  }
  std::ostream& out = *env.out;
  out << kAbout << "\n\nusage: " << kSynopsis << "\n\n";
  for (const auto& [word, entry] : table) {
    for (const auto& form : Forms(entry.usage)) out << "  " << form << "\n";
    out << "      " << entry.about << "\n";
  }
  out << "\n\"" << kProgram << " help COMMAND\" or \"" << kProgram << " COMMAND --help\" shows one command.\n";
  return {};
}

Error UnknownCommand(const std::string& word, const CommandTable& table) {
  std::string best;
  size_t best_distance = std::string::npos;
  for (const auto& [name, entry] : table) {
    size_t d = Distance(word, name);
    if (d < best_distance) {
      best = name;
      best_distance = d;
    }
  }
  // Near enough to be a slip of the keyboard, not another word.
  const size_t allowed = word.size() <= 3 ? 1 : 2;
  if (best.empty() || best_distance > allowed) return Err("unknown command");
  return Err("unknown command; did you mean \"" + best + "\"?");
}

void AddHelpCommands(CommandTable& t) {
  t["help"] = {CmdHelp, "help [COMMAND] | help --man",
               "Prints every command's forms, or one command's, with a sentence on what it does; --man prints "
               "the manual page."};
}

}  // namespace sorvane::cli
