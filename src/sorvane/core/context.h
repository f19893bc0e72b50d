#pragma once
// Cancellation for slow work: a deadline, a cancel flag and callbacks that
// run once when the context is cancelled (for example killing a child's
// process group). Safe to share between threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace sorvane {

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<Context> Background() { return std::make_shared<Context>(); }
  // A child is cancelled with its parent and has the earlier deadline.
  static std::shared_ptr<Context> WithTimeout(const std::shared_ptr<Context>& parent, std::chrono::nanoseconds d) {
    auto c = std::make_shared<Context>();
    c->deadline_ = Clock::now() + d;
    if (parent) {
      if (parent->deadline_ && *parent->deadline_ < *c->deadline_) c->deadline_ = parent->deadline_;
      c->Follow(parent);
    }
    return c;
  }
  static std::shared_ptr<Context> WithCancel(const std::shared_ptr<Context>& parent) {
    auto c = std::make_shared<Context>();
    if (parent) {
      c->deadline_ = parent->deadline_;
      c->Follow(parent);
    }
    return c;
  }

  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  // A long-lived parent (the server's request context) outlives many children:
  // each child takes its callback back, or the parent would keep one per child.
  ~Context() {
    if (auto p = parent_.lock()) p->RemoveOnCancel(parent_registration_);
  }

  using Registration = std::uint64_t;

  void Cancel() {
    std::map<Registration, std::function<void()>> fns;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (cancelled_) return;
      cancelled_ = true;
      fns.swap(callbacks_);
    }
    cv_.notify_all();
    for (auto& [id, f] : fns) f();
  }
  bool Cancelled() const {
    std::lock_guard<std::mutex> l(mu_);
    return cancelled_;
  }
  bool Expired() const { return deadline_ && Clock::now() >= *deadline_; }
  // Done: cancelled or past the deadline.
  bool Done() const { return Cancelled() || Expired(); }
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // Runs `fn` on cancellation (at once when already cancelled, giving 0).
  // The registration lets a caller that finishes first take `fn` back.
  Registration OnCancel(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!cancelled_) {
        Registration id = ++next_registration_;
        callbacks_.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }
  void RemoveOnCancel(Registration id) {
    if (id == 0) return;
    std::lock_guard<std::mutex> l(mu_);
    callbacks_.erase(id);
  }
  size_t PendingCallbacks() const {
    std::lock_guard<std::mutex> l(mu_);
    return callbacks_.size();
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
  std::map<Registration, std::function<void()>> callbacks_;
  Registration next_registration_ = 0;
  std::weak_ptr<Context> parent_;
  Registration parent_registration_ = 0;

  void Follow(const std::shared_ptr<Context>& parent) {
    std::weak_ptr<Context> weak = shared_from_this();
    parent_ = parent;
    parent_registration_ = parent->OnCancel([weak] {
      if (auto s = weak.lock()) s->Cancel();
    });
  }
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace sorvane
