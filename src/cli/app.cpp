// Entry, dispatch, the admin client, the confirmation prompt and the core
// commands (version, serve, status, provider, approve-settings).
#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/utsname.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "cli/cli.h"
#include "cli/notices.h"
#include "sorvane/cloud/cloud.h"
#include "sorvane/core/utf8.h"
#include "sorvane/engine/store.h"
#include "sorvane/http/http.h"
#include "sorvane/runs/settings.h"
#include "sorvane/service.h"
#include "sorvane/platform/descriptors.h"
#include "sorvane/platform/platform.h"

namespace sorvane::cli {

const char* const kCommandList =
    "commands: version, pair, serve, status, project, provider, approve, approve-settings, probe, sources, messages, "
    "rotate-key, disconnect";

namespace {

constexpr const char* kTitle = "Orlundy Sorvane";
constexpr const char* kVersion = "0.4.0";

// Replies carry run reviews with long prompts and output, with JSON escapes:
// size the read for the largest of them rather than cut a legitimate reply.
constexpr size_t kReplyLimit = 8u << 20;

std::string OsWord() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string ArchWord() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

struct Capped {
  std::string data;
  size_t limit;
};

size_t WriteCapped(char* ptr, size_t size, size_t n, void* user) {
  auto* c = static_cast<Capped*>(user);
  size_t total = size * n;
  if (c->data.size() < c->limit) c->data.append(ptr, std::min(total, c->limit - c->data.size()));
  return total;
}

Status CmdVersion(const std::vector<std::string>&, Env& env) {
  *env.out << kTitle << " " << kVersion << " " << OsWord() << " " << ArchWord() << "\n";
  return {};
}

Status CmdServe(const std::vector<std::string>&, Env& env) {
  Store store(env.state_dir);
  if (http::SocketAnswers(http::SocketPath(store.Dir()), 1000)) return Err("sorvane already running");
  // Held while serving: a `pair` started meanwhile refuses instead of
  // writing a pairing this service would overwrite, and a second service
  // still starting is refused before it loads anything.
  auto lock = store.Lock();
  if (!lock.ok()) return lock.error();
  RaiseDescriptorLimit();
  // Signals are taken by one thread only, so every other thread (servers,
  // handlers, children's reapers) runs with them blocked.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto service = Service::New(store);
  if (!service.ok()) return service.error();
  auto ctx = Context::Background();
  std::thread([set, ctx]() mutable {
    int sig = 0;
    sigwait(&set, &sig);
    ctx->Cancel();
  }).detach();
  *env.out << "Sorvane listening at http://127.0.0.1:43127; approval uses the private local control socket.\n";
  env.out->flush();
  // Ended and joined before the service goes.
  NoticeWatcher notices(ctx, *service.value(), *env.out);
  return http::Serve(ctx, *service.value());
}

Status CmdStatus(const std::vector<std::string>&, Env& env) {
  json::Json reply;
  SORVANE_TRY(Call(env.state_dir, "GET", "status", {nullptr, &reply}));
  PrintJSON(env, json::Marshal(reply));
  return {};
}

Result<Settings> CurrentSettings(Env& env) {
  json::Json reply;
  SORVANE_TRY(Call(env.state_dir, "GET", "status", {nullptr, &reply}));
  Settings s;
  json::DecodeContext ctx;
  if (reply.is_object() && reply.contains("settings") && !json::Decode(reply["settings"], s, ctx))
    return Err(ctx.error);
  return s;
}

Status CmdProvider(const std::vector<std::string>& args, Env& env) {
  if (args.size() < 2 || args[0] != "set")
    return Err(
        "usage: provider set codex|claude|omp|cli [--model ID] [--effort LEVEL] [--executable ABS_PATH --args-json "
        "JSON --interactive]");
  const std::string id = args[1];
  FlagSet fs("provider", *env.err);
  fs.String("model", "", "native model ID (provider default when empty)");
  fs.String("effort", "", "native effort value");
  fs.String("executable", "", "locally approved executable for OMP/CLI");
  fs.String("args-json", "[]", "locally approved arguments JSON array");
  fs.Bool("interactive", "enable terminal input through a native PTY");
  fs.Bool("disable", "disable this provider");
  SORVANE_TRY(fs.Parse(std::vector<std::string>(args.begin() + 2, args.end())));
  auto settings = CurrentSettings(env);
  if (!settings.ok()) return settings.error();
  json::List<std::string> cmd_args;
  {
    auto j = json::Parse(fs.Get("args-json"));
    if (!j.ok() || !(j->is_array() || j->is_null())) return Err("args-json must be a string array");
    if (j->is_array()) {
      cmd_args.clear();
      for (const auto& e : j.value()) {
        if (!e.is_string()) return Err("args-json must be a string array");
        cmd_args.push_back(e.get<std::string>());
      }
    }
  }
  bool found = false;
  for (auto& p : settings->providers) {
    if (p.id != id) continue;
    found = true;
    p = Provider{};
    p.id = id;
    p.enabled = !fs.On("disable");
    p.model = fs.Get("model");
    p.effort = fs.Get("effort");
    p.executable = fs.Get("executable");
    p.args = cmd_args;
    p.interactive = fs.On("interactive");
  }
  if (!found) return Err("unknown provider");
  PrintValue(env, settings.value());
  auto ok = Confirm(env,
                    "Apply these native provider settings? Native account credentials remain owned by the provider. "
                    "Registered OMP/CLI commands receive the approved prompt on stdin.");
  if (!ok.ok()) return ok;
  auto body = ToJson(settings.value());
  return Call(env.state_dir, "POST", "settings", {&body, nullptr});
}

Status CmdApproveSettings(const std::vector<std::string>&, Env& env) {
  json::Json reply;
  SORVANE_TRY(Call(env.state_dir, "GET", "status", {nullptr, &reply}));
  if (!reply.is_object() || !reply.contains("pending_settings") || reply["pending_settings"].is_null())
    return Err("no pending settings request");
  SettingsRequest req;
  json::DecodeContext ctx;
  if (!json::Decode(reply["pending_settings"], req, ctx)) return Err(ctx.error);
  PrintValue(env, req);
  SORVANE_TRY(Confirm(env, "Apply these model/effort/concurrency settings?"));
  json::Json body = json::Json::object({{"id", req.id}});
  return Call(env.state_dir, "POST", "settings/approve", {&body, nullptr});
}

}  // namespace

void AddCoreCommands(CommandTable& t) {
  t["version"] = {CmdVersion, "version", "Prints the title, version, operating system and architecture."};
  t["serve"] = {CmdServe, "serve",
                "Runs the service in the foreground until SIGINT or SIGTERM, printing a line when something new "
                "waits for approval."};
  t["status"] = {CmdStatus, "status", "Prints the running service's status object."};
  t["provider"] = {CmdProvider,
                   "provider set ID [--model M] [--effort E] [--executable PATH --args-json JSON --interactive] "
                   "[--disable]",
                   "Changes one agent provider's settings after APPROVE; omitted options reset their field."};
  t["approve-settings"] = {CmdApproveSettings, "approve-settings",
                           "Reviews the paired app's pending settings proposal and applies it after APPROVE."};
}

CommandTable Commands() {
  CommandTable table;
  AddCoreCommands(table);
  AddCloudCommands(table);
  AddRunsCommands(table);
  AddSessionsCommands(table);
  AddMessagesCommands(table);
  AddSourcesCommands(table);
  AddContactsCommands(table);
  AddWorkflowsCommands(table);
  AddHealthCommands(table);
  AddOwnerCommands(table);
  AddHelpCommands(table);
  AddLaunchAgentCommands(table);
  return table;
}

// ---- option parsing ----

void FlagSet::String(const std::string& name, std::string def, std::string usage) {
  flags_[name] = Flag{name, std::move(usage), def, def, false};
}

void FlagSet::Bool(const std::string& name, std::string usage) {
  flags_[name] = Flag{name, std::move(usage), "false", "false", true};
}

std::string FlagSet::Get(const std::string& name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? std::string() : it->second.value;
}

bool FlagSet::On(const std::string& name) const { return Get(name) == "true"; }

void FlagSet::PrintDefaults() const {
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.is_bool) line += " string";
    // One-letter names keep the usage on the same line.
    if (line.size() <= 4) line += "\t";
    else line += "\n    \t";
    line += f.usage;
    if (!f.is_bool && !f.def.empty()) line += " (default " + QuoteLabel(f.def) + ")";
    err_ << line << "\n";
  }
}

Error FlagSet::Fail(const std::string& text) {
  err_ << text << "\n";
  err_ << "Usage of " << name_ << ":\n";
  PrintDefaults();
  return Err(text);
}

Result<std::vector<std::string>> FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {
        i++;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + a);
    i++;
    std::optional<std::string> value;
    auto eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        err_ << "Usage of " << name_ << ":\n";
        PrintDefaults();
        return Err("flag: help requested");
      }
      return Fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.is_bool) {
      if (!value) {
        f.value = "true";
      } else {
        static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
        static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
        bool ok = false;
        for (const char* t : kTrue)
          if (*value == t) f.value = "true", ok = true;
        for (const char* t : kFalse)
          if (*value == t) f.value = "false", ok = true;
        if (!ok) return Fail("invalid boolean value " + QuoteLabel(*value) + " for -" + name + ": parse error");
      }
      continue;
    }
    if (!value) {
      if (i >= args.size()) return Fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    f.value = *value;
  }
  return std::vector<std::string>(args.begin() + static_cast<long>(i), args.end());
}

// ---- admin client, prompt, printing ----

std::string PercentEncode(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Status Call(const std::string& state_dir, const std::string& method, const std::string& path, const CallOptions& opts) {
  CurlGlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return Err("start orlundy-sorvane serve first");
  CURL* curl = easy.get();
  std::string sock = http::SocketPath(state_dir);
  std::string url = "http://unix/admin/" + path;
  std::string body;
  if (opts.request) body = json::Marshal(*opts.request);
  // Never wait for a "100 Continue" the service has no reason to send.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  // libcurl would label an empty POST as a form; a request without a body
  // carries no content type.
  headers = curl_slist_append(headers, opts.request ? "Content-Type: application/json" : "Content-Type:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);
  Capped reply{{}, kReplyLimit};
  long timeout_ms = static_cast<long>(opts.timeout.count());
  curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, sock.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteCapped);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) return Err("start orlundy-sorvane serve first");
  auto parsed = json::Parse(reply.data);
  if (status == 200) {
    if (!opts.reply) return {};
    if (!parsed.ok()) return parsed.error();
    *opts.reply = std::move(parsed.value());
    return {};
  }
  if (parsed.ok() && parsed->is_object() && parsed->contains("error") && (*parsed)["error"].is_string())
    return Err((*parsed)["error"].get<std::string>());
  return Err("service answered status " + std::to_string(status));
}

Status Confirm(Env& env, const std::string& message) {
  *env.err << message << "\n";
  *env.err << "Type APPROVE to continue: ";
  env.err->flush();
  std::string line;
  std::getline(*env.in, line);
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  line.erase(line.begin(), std::find_if(line.begin(), line.end(), not_space));
  line.erase(std::find_if(line.rbegin(), line.rend(), not_space).base(), line.end());
  if (line != "APPROVE") return Err("not approved");
  return {};
}

namespace {

enum class Astral { kSurrogates, kLong };

// The one routine that writes hidden characters out: what a terminal shows as
// nothing or as something else (a bidirectional control reordering the text,
// an invisible format character, a byte that is no UTF-8) becomes an escape.
// Characters below 0x7F are left to the caller's form, which escapes them
// first. Beyond the first plane the JSON form writes a surrogate pair, the
// quoted-string form \U and eight digits.
std::string EscapeHiddenAs(const std::string& text, Astral astral) {
  std::string out;
  out.reserve(text.size());
  char buf[16];
  for (size_t i = 0; i < text.size();) {
    auto [cp, n, valid] = text::DecodeRune(text, i);
    const auto r = static_cast<int32_t>(cp);
    if (r >= 0x7F && (!valid || !Printable(r))) {
      if (r > 0xFFFF && astral == Astral::kLong) {
        snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
      } else if (r > 0xFFFF) {
        int32_t v = r - 0x10000;
        snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
      } else {
        snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      }
      out += buf;
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  return out;
}

}  // namespace

// Separators other than the ASCII space, format characters, private use and
// noncharacters: what a terminal would show as nothing or as something else.
bool Printable(int32_t r) {
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0xA0) || r == 0xAD) return false;
  if (r < 0x100) return true;
  static const int32_t kHidden[][2] = {
      {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x0890, 0x0891},
      {0x08E2, 0x08E2}, {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F},
      {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000}, {0xD800, 0xF8FF}, {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const auto& range : kHidden)
    if (r >= range[0] && r <= range[1]) return false;
  return (r & 0xFFFE) != 0xFFFE;
}

// Only strings hold hidden characters; the JSON encoder has already escaped
// the C0 controls.
std::string EscapeHidden(const std::string& text) { return EscapeHiddenAs(text, Astral::kSurrogates); }

std::string QuoteLabel(const std::string& s) {
  // Quotes, backslashes, the C0 controls, DEL and bytes that are no UTF-8 in
  // the quoted-string form; everything else hidden by EscapeHiddenAs.
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    auto [cp, n, valid] = text::DecodeRune(s, i);
    const auto r = static_cast<int32_t>(cp);
    if (!valid) {
      snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (r < 0x20 || r == 0x7F) {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          out += buf;
      }
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  return EscapeHiddenAs(out, Astral::kLong) + "\"";
}

std::string EscapeLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char buf[8];
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return EscapeHidden(out);
}

void PrintJSON(Env& env, const std::string& compact_json) {
  *env.out << EscapeHidden(json::Indent(compact_json)) << "\n";
}

Status Run(const std::vector<std::string>& args, Env& env) {
  auto def = DefaultStateDir();
  if (!def.ok()) return def.error();
  FlagSet global("orlundy-sorvane", *env.err);
  global.String("state-dir", def.value(), "private sorvane state directory");
  auto rest = global.Parse(args);
  if (!rest.ok()) return rest.error();
  env.state_dir = global.Get("state-dir");
  if (rest->empty()) return Err(kCommandList);
  const CommandTable table = Commands();
  auto it = table.find(rest->front());
  if (it == table.end()) return UnknownCommand(rest->front(), table);
  std::vector<std::string> words(rest->begin() + 1, rest->end());
  // pair reads flags, and its -h/--help has always answered with the flag
  // list ("Usage of pair:"), which scripts may read: that answer stays.
  if (!words.empty() && HelpWord(words.front()) && rest->front() != "pair") return PrintHelp(env, rest->front());
  return it->second.run(words, env);
}

int Main(int argc, char** argv) {
  // A closed reader must not kill the command line or the service.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  Env env{"", &std::cin, &std::cout, &std::cerr};
  auto st = Run(args, env);
  std::cout.flush();
  if (!st.ok()) {
    std::cerr << kTitle << ": " << st.error().text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace sorvane::cli
