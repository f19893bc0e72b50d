// The cloud link's commands: pair (direct state access while no service
// runs), rotate-key and disconnect (through the running service).
#include <cstdio>
#include <ostream>

#include "cli/cli.h"
#include "sorvane/cloud/cloud.h"
#include "sorvane/cloud/origin.h"
#include "sorvane/engine/lifecycle.h"
#include "sorvane/engine/store.h"
#include "sorvane/http/http.h"
#include "sorvane/core/utf8.h"

namespace sorvane::cli {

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
