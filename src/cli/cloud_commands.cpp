// The cloud link's commands: pair (direct state access while no service
// runs), rotate-key and disconnect (through the running service).
#include <cstdio>
#include <ostream>

#include "cli/cli.h"
#include "cli/cloud_commands.h"
#include "sorvane/cloud/cloud.h"
#include "sorvane/cloud/origin.h"
#include "sorvane/engine/lifecycle.h"
#include "sorvane/engine/store.h"
#include "sorvane/http/http.h"
#include "sorvane/core/utf8.h"

namespace sorvane::cli {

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

std::string QuoteLabel(const std::string& s) {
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
    } else if (Printable(r)) {
      out.append(s, i, n);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          else if (r < 0x10000) snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          else snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
      }
    }
    i += n;
  }
  return out + "\"";
}

namespace {

Status CmdPair(const std::vector<std::string>& args, Env& env) {
  FlagSet fs("pair", *env.err);
  fs.String("supabase-url", "", "Supabase HTTPS project URL");
  fs.String("public-key", "", "Supabase public/publishable key");
  fs.String("code", "", "one-use code from Connections");
  SORVANE_TRY(fs.Parse(args));

  // Pairing writes the state file directly, which is safe only while no
  // service owns it.
  Store store(env.state_dir);
  if (http::SocketAnswers(http::SocketPath(store.Dir()), 1000)) return Err("stop the sorvane before pairing");
  // The socket check alone would leave the long wait below open to a
  // service that starts meanwhile and later overwrites the new pairing; the
  // lock is held until the pairing is saved, and `serve` takes it too.
  auto lock = store.Lock();
  if (!lock.ok()) return lock.error().is(ErrStateLocked()) ? Err("stop the sorvane before pairing") : lock.error();
  auto loaded = store.Load();
  if (!loaded.ok()) return loaded.error();
  State state = std::move(loaded.value());
  if (state.pairing) return Err("disconnect the current device before pairing again");

  const std::string code = fs.Get("code");
  Cloud cloud{fs.Get("supabase-url"), fs.Get("public-key"), std::nullopt};
  auto ctx = Context::Background();
  auto info = cloud.InspectPair(ctx, code);
  if (!info.ok()) return info.error();
  if (!ValidOrigin(info->origin)) return Err("invalid app origin");
  if (!state.owner_id.empty() && state.owner_id != info->user_id)
    return Err("this private state directory belongs to another Orlundy account; use a fresh --state-dir");
  auto ok = Confirm(env, "Pair " + QuoteLabel(info->label) + " to Orlundy owner " + info->user_id + " at " +
                             info->origin +
                             ". Device/provider/job aliases sync; prompts, roots and output stay on this Mac.");
  if (!ok.ok()) return ok;

  auto pairing = cloud.ConsumePair(ctx, code);
  if (!pairing.ok()) return pairing.error();
  if (pairing->user_id != info->user_id || pairing->origin != info->origin) return Err("pairing owner/origin changed");

  state.owner_id = pairing->user_id;
  state.pairing = pairing.value();
  // Consents given to an earlier pairing never carry over to a new one.
  ForgetConsents(state);
  SORVANE_TRY(store.Save(state));

  *env.out << "Paired device: " << pairing->device_id << "\n";
  *env.out << "Browser access key (paste into this device in Connections; expires in 12 hours): "
           << pairing->bridge_key << "\n";
  return {};
}

Status CmdRotateKey(const std::vector<std::string>&, Env& env) {
  auto ok = Confirm(env, "Replace the browser key and expire the old one?");
  if (!ok.ok()) return ok;
  json::Json reply;
  SORVANE_TRY(Call(env.state_dir, "POST", "rotate-key", {nullptr, &reply}));
  PrintJSON(env, json::Marshal(reply));
  return {};
}

Status CmdDisconnect(const std::vector<std::string>&, Env& env) {
  SORVANE_TRY(Confirm(env, "Revoke this device connection and stop sorvane-owned active runs?"));
  return Call(env.state_dir, "POST", "disconnect");
}

}  // namespace

void AddCloudCommands(CommandTable& t) {
  t["pair"] = {CmdPair, "pair --supabase-url URL --public-key KEY --code CODE",
               "Pairs this Mac with the web app using a one-use code from Connections (service stopped)."};
  t["rotate-key"] = {CmdRotateKey, "rotate-key", "Replaces the browser access key after APPROVE and prints the new one."};
  t["disconnect"] = {CmdDisconnect, "disconnect",
                     "Revokes this device's pairing after APPROVE and stops the runs the service started."};
}

}  // namespace sorvane::cli
