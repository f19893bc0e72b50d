#include "sorvane/engine/writer.h"

namespace sorvane {

// One write to come: the newest bytes handed over until the write starts.
class StateWriter::Pending {
 public:
  Bytes bytes;
  bool done = false;
  Status result;
};

struct StateWriter::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<std::string>> free;
};

namespace {
// Buffers kept for reuse: one being written, one encoded meanwhile.
constexpr size_t kPooled = 2;
}  // namespace

StateWriter::StateWriter(const Store& store) : store_(store), pool_(std::make_shared<Pool>()) {}

StateWriter::~StateWriter() = default;

std::unique_ptr<std::string> StateWriter::Buffer() {
  {
    std::lock_guard<std::mutex> g(pool_->mu);
    if (!pool_->free.empty()) {
      auto b = std::move(pool_->free.back());
      pool_->free.pop_back();
      return b;
    }
  }
  return std::make_unique<std::string>();
}

StateWriter::Bytes StateWriter::Share(std::unique_ptr<std::string> buffer) {
  std::weak_ptr<Pool> pool = pool_;
  return Bytes(buffer.release(), [pool](const std::string* s) {
    std::unique_ptr<std::string> owned(const_cast<std::string*>(s));
    if (auto p = pool.lock()) {
      std::lock_guard<std::mutex> g(p->mu);
      if (p->free.size() < kPooled) {
        owned->clear();
        p->free.push_back(std::move(owned));
      }
    }
  });
}

std::shared_ptr<StateWriter::Pending> StateWriter::Submit(Bytes bytes) {
  std::lock_guard<std::mutex> g(mu_);
  if (!open_) open_ = std::make_shared<Pending>();
  open_->bytes = std::move(bytes);
  return open_;
}

Status StateWriter::Wait(const std::shared_ptr<Pending>& pending) {
  std::unique_lock<std::mutex> lk(mu_);
  while (!pending->done) {
    if (writing_) {
      done_.wait(lk);
      continue;
    }
    // Not done and nothing being written: the pending write is still open,
    // holding the newest bytes. This thread writes them.
    std::shared_ptr<Pending> batch = std::move(open_);
    writing_ = true;
    lk.unlock();
    Status st = store_.SaveEncoded(*batch->bytes);
    lk.lock();
    batch->result = std::move(st);
    batch->done = true;
    batch->bytes.reset();
    writing_ = false;
    done_.notify_all();
  }
  return pending->result;
}

}  // namespace sorvane
