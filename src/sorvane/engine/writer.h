#pragma once
// Writing the state file without the engine lock. A save encodes the state
// under the lock and hands the bytes over here; the write and its flush, the
// slow part, happen after the lock is released, so other work goes on while
// the disk catches up.
//
// Order: bytes are handed over with the engine lock held, so each handover
// is a newer state than the one before. Only the newest bytes not yet
// written are kept, and one write runs at a time, so a file is never
// replaced by an older state. Saves whose bytes were superseded before their
// write began are answered by the write of the newer bytes, which holds
// their change too.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sorvane/core/result.h"
#include "sorvane/engine/store.h"

namespace sorvane {

class StateWriter {
 public:
  // Encoded bytes of one state; shared by the write and the engine, which
  // keeps the last accepted state's bytes. Freed buffers are reused: a fresh
  // one of tens of megabytes costs a page fault per 4 KiB written to it.
  using Bytes = std::shared_ptr<const std::string>;
  class Pending;

  explicit StateWriter(const Store& store);
  ~StateWriter();
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  // An empty buffer to encode into.
  std::unique_ptr<std::string> Buffer();
  // Shares a filled buffer; when the last holder lets go it returns to the pool.
  Bytes Share(std::unique_ptr<std::string> buffer);

  // Hands over the bytes of the newest state. Call with the engine lock held.
  std::shared_ptr<Pending> Submit(Bytes bytes);
  // Waits until the submitted bytes, or newer ones, are on disk, writing
  // them itself when no write is running; the result of that write. Call
  // without the engine lock.
  Status Wait(const std::shared_ptr<Pending>& pending);

 private:
  struct Pool;
  const Store& store_;
  std::shared_ptr<Pool> pool_;
  std::mutex mu_;
  std::condition_variable done_;
  std::shared_ptr<Pending> open_;  // bytes handed over, not yet being written
  bool writing_ = false;
};

}  // namespace sorvane
