#pragma once
// Cancellation for slow work: a deadline, a cancel flag and callbacks that
// run once when the context is cancelled (for example killing a child's
// process group). Safe to share between threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace sorvane {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<Context> Background() { return std::make_shared<Context>(); }
  // A child is cancelled with its parent and has the earlier deadline.
  static std::shared_ptr<Context> WithTimeout(const std::shared_ptr<Context>& parent, std::chrono::nanoseconds d) {
    auto c = std::make_shared<Context>();
    c->deadline_ = Clock::now() + d;
    if (parent) {
      if (parent->deadline_ && *parent->deadline_ < *c->deadline_) c->deadline_ = parent->deadline_;
      std::weak_ptr<Context> weak = c;
      parent->OnCancel([weak] {
        if (auto s = weak.lock()) s->Cancel();
      });
    }
    return c;
  }
  static std::shared_ptr<Context> WithCancel(const std::shared_ptr<Context>& parent) {
    auto c = std::make_shared<Context>();
    if (parent) {
      c->deadline_ = parent->deadline_;
      std::weak_ptr<Context> weak = c;
      parent->OnCancel([weak] {
        if (auto s = weak.lock()) s->Cancel();
      });
    }
    return c;
  }

  void Cancel() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (cancelled_) return;
      cancelled_ = true;
      fns.swap(callbacks_);
    }
    cv_.notify_all();
    for (auto& f : fns) f();
  }
  bool Cancelled() const {
    std::lock_guard<std::mutex> l(mu_);
    return cancelled_;
  }
  bool Expired() const { return deadline_ && Clock::now() >= *deadline_; }
  // Done: cancelled or past the deadline.
  bool Done() const { return Cancelled() || Expired(); }
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // Runs `fn` on cancellation (at once when already cancelled).
  void OnCancel(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!cancelled_) {
        callbacks_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }
  // Sleeps until `d` passed or the context is done; false when done first.
  bool Sleep(std::chrono::nanoseconds d) {
    std::unique_lock<std::mutex> l(mu_);
    auto until = Clock::now() + d;
    if (deadline_ && *deadline_ < until) until = *deadline_;
    cv_.wait_until(l, until, [&] { return cancelled_; });
    return !cancelled_ && !(deadline_ && Clock::now() >= *deadline_);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::optional<Clock::time_point> deadline_;
  std::vector<std::function<void()>> callbacks_;
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace sorvane
