#include "sorvane/runs/run_process.h"

#include <thread>

namespace sorvane {

Result<std::shared_ptr<ChildProcess>> RunProcess::Start(ChildProcess::Options opts) {
  std::lock_guard<std::mutex> l(mu_);
  // Stop cancels the context before it kills: checked under this lock, a
  // stopped run never starts, and a started one is always seen by Kill.
  if (ctx_->Cancelled()) return Err("context canceled");
  if (ctx_->Expired()) return Err("context deadline exceeded");
  auto started = ChildProcess::Start(std::move(opts));
  if (!started.ok()) return started.error();
  child_ = std::move(started.value());
  return child_;
}

void RunProcess::Kill() {
  std::lock_guard<std::mutex> l(mu_);
  // The delayed SIGKILL is kept by the child's own supervision loop, which
  // holds the process unreaped until it ends: it can only reach this group.
  if (child_) child_->Terminate(kKillDelay);
}

Status RunProcess::Input(std::string_view text) {
  std::lock_guard<std::mutex> l(mu_);
  if (!child_) return Err("terminal not ready");
  return child_->Write(text);
}

void RunProcess::Clear() {
  std::shared_ptr<ChildProcess> ended;
  {
    std::lock_guard<std::mutex> l(mu_);
    ended.swap(child_);
  }
}

RunTasks::~RunTasks() {
  if (stop_live_) stop_live_();
  std::unique_lock<std::mutex> l(count_->mu);
  count_->cv.wait(l, [&] { return count_->running == 0; });
}

void RunTasks::Spawn(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> l(count_->mu);
    count_->running++;
  }
  try {
    std::thread([count = count_, task = std::move(task)]() mutable {
      task();
      task = nullptr;  // the task's captures go before the count says so
      std::lock_guard<std::mutex> l(count->mu);
      count->running--;
      count->cv.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard<std::mutex> l(count_->mu);
    count_->running--;
    throw;
  }
}

}  // namespace sorvane
