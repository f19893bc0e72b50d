#pragma once
// The command line: one global option, a command word, and commands that talk
// to the running service over the private control socket.
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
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

Status Run(const std::vector<std::string>& args, Env& env);

struct CallOptions {
  const json::Json* request = nullptr;  // body; none when null
  json::Json* reply = nullptr;          // destination; body ignored when null
};
// The admin client: one request over a fresh connection to control.sock.
Status Call(const std::string& state_dir, const std::string& method, const std::string& path,
            const CallOptions& opts = {});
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

// A command family: words after the command word.
using Command = std::function<Status(const std::vector<std::string>& args, Env& env)>;
// Registered by each command family's file.
std::map<std::string, Command>& Commands();
struct Register {
  Register(const std::string& word, Command cmd) { Commands()[word] = std::move(cmd); }
};

}  // namespace sorvane::cli
