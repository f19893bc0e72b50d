#pragma once
// A live agent run's process and the tasks that supervise runs.
//
// Lock order: the engine lock may be held while a RunProcess lock is taken,
// never the other way round; ChildProcess's own lock is innermost. Nothing
// here blocks on a pipe: terminal input is queued and fed by the run's task.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "sorvane/core/context.h"
#include "sorvane/core/result.h"
#include "sorvane/platform/process.h"

namespace sorvane {

class RunProcess {
 public:
  static constexpr std::chrono::milliseconds kKillDelay{2000};

  RunProcess(ContextPtr ctx, bool interactive) : ctx_(std::move(ctx)), interactive_(interactive) {}

  // The run's timeout context; cancelling it stops the run.
  const ContextPtr& ctx() const { return ctx_; }
  void Cancel() { ctx_->Cancel(); }
  // The provider's terminal mode when the run started.
  bool interactive() const { return interactive_; }

  // Starts the process and records it, unless the run was stopped first.
  Result<std::shared_ptr<ChildProcess>> Start(ChildProcess::Options opts);
  // SIGTERM to the group now and SIGKILL kKillDelay later, while the same
  // process is still recorded. Does nothing before the start or after the end;
  // harmless twice.
  void Kill();
  // Queues terminal input; "terminal not ready" before the start and after the end.
  Status Input(std::string_view text);
  // Forgets the process (and so its input) once it has ended.
  void Clear();

 private:
  std::mutex mu_;
  std::shared_ptr<ChildProcess> child_;
  ContextPtr ctx_;
  bool interactive_;
};

// Runs each agent run's task on a thread of its own and, when destroyed,
// stops what is live and waits for every task to finish, so no task outlives
// the engine it reports to.
class RunTasks {
 public:
  explicit RunTasks(std::function<void()> stop_live) : stop_live_(std::move(stop_live)) {}
  ~RunTasks();
  RunTasks(const RunTasks&) = delete;
  RunTasks& operator=(const RunTasks&) = delete;

  void Spawn(std::function<void()> task);

 private:
  struct Count {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::function<void()> stop_live_;
  std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

}  // namespace sorvane
