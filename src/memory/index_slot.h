// A process-wide, one-time slot for an in-memory store index (the
// MemoryIndex and the HabitsIndex). Start-up fills it once; it is never
// emptied, and its index lives until the process ends. Every use of the index
// runs under the slot's mutex.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>

#include "utils/result.h"

namespace larkspire {

template <typename Index>
class IndexSlot {
 public:
  explicit constexpr IndexSlot(const char* already_filled_message)
      : already_filled_(already_filled_message) {}

  // Fills the slot; the fixed message when it is already filled.
  Status install(Index index) {
    std::lock_guard<std::mutex> lock(fill_mu_);
    if (filled_.load()) return Status::error(already_filled_);
    {
      std::lock_guard<std::mutex> index_lock(mu_);
      index_ = std::move(index);
    }
    filled_.store(true);
    return Status::ok();
  }

  bool filled() const { return filled_.load(); }

  // Runs `fn(Index&)` under the slot's mutex. Returns false, without calling
  // `fn`, when the slot is empty.
  template <typename Fn>
  bool with(Fn&& fn) {
    if (!filled_.load()) return false;
    std::lock_guard<std::mutex> lock(mu_);
    fn(index_);
    return true;
  }

 private:
  const char* already_filled_;
  std::mutex fill_mu_;  // serialises install
  std::atomic<bool> filled_{false};
  std::mutex mu_;  // guards index_
  Index index_;
};

}  // namespace larkspire
