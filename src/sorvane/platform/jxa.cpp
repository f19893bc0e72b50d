#include "sorvane/platform/jxa.h"

#include <signal.h>

#include <chrono>
#include <utility>

#include "sorvane/platform/process.h"

namespace sorvane {

std::optional<std::string> RunJxa(const ContextPtr& ctx, const std::string& osascript, std::string script,
                                  size_t limit) {
  if (ctx && ctx->Done()) return std::nullopt;
  std::string out;
  bool overflow = false;
  ChildProcess* child = nullptr;
  ChildProcess::Options o;
  o.program = osascript;
  o.args = {"-l", "JavaScript", "-e", std::move(script)};
  o.stdin_mode = ChildProcess::In::Null;
  o.stdout_mode = ChildProcess::Out::Sink;
  o.stderr_mode = ChildProcess::Out::Null;
  // The buffer refuses to grow past the limit: the first chunk that would
  // pass it ends the child at once rather than at the deadline.
  o.sink = [&](std::string_view chunk) {
    if (overflow) return;
    if (out.size() + chunk.size() > limit) {
      overflow = true;
      out.clear();
      if (child) child->Signal(SIGKILL);
      return;
    }
    out.append(chunk);
  };
  auto started = ChildProcess::Start(std::move(o));
  if (!started.ok()) return std::nullopt;
  child = started.value().get();
  ChildProcess::WaitOptions w;
  w.ctx = ctx;
  w.kill_group_at_exit = true;
  w.grace = std::chrono::milliseconds(1000);
  ChildProcess::Exit exit = child->Wait(w);
  if (overflow || !exit.Success()) return std::nullopt;
  return out;
}

}  // namespace sorvane
