// The connections parked between requests, each under the token its
// poller reports for it, with the moment its wait expires.
//
// Every worker parks and takes a connection once per request, so the set
// is split into shards by socket, each behind its own lock: workers that
// handle different connections rarely meet on one, and a lock is never
// held for more than a few list operations and the one poller call that
// arms the socket. A connection's wait costs no allocation once the set
// has grown to the load: slots and expiry entries are reused.
//
// A token is the slot's serial (raised at every use) above the shard and
// the slot's index, so a report or an expiry that outlived its wait finds
// the serial changed. No token equals Poller::WAKE_TOKEN.
//
// Threads: every call may come from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "utils/poller.h"
#include "web/connection.h"

namespace larkspire {

class WaitingSet {
 public:
  using Clock = Connection::Clock;

  explicit WaitingSet(Poller& poller) : poller_(poller) {}

  WaitingSet(const WaitingSet&) = delete;
  WaitingSet& operator=(const WaitingSet&) = delete;

  // Places `connection` and arms the poller for it; returns its token.
  // `expiry` is Clock::time_point::max() for a wait without end. Nothing
  // when the poller refused the socket: `connection` is then still the
  // caller's.
  std::optional<uint64_t> park(std::unique_ptr<Connection>& connection, Clock::time_point expiry);
  // The connection waiting under `token`; null when that wait is over.
  // `reported`: the poller reported the token, which silenced the socket
  // until it is armed again (one call instead of two); otherwise the
  // poller forgets the socket, so that no worker hears of it while another
  // serves it.
  std::unique_ptr<Connection> take(uint64_t token, bool reported);
  // Appends every connection whose expiry is at or before `now` to `out`
  // (forgotten by the poller) and returns the earliest expiry left,
  // Clock::time_point::max() when none is.
  Clock::time_point take_expired(Clock::time_point now,
                                 std::vector<std::unique_ptr<Connection>>* out);
  // Appends every waiting connection to `out` (forgotten by the poller).
  void take_all(std::vector<std::unique_ptr<Connection>>* out);

  size_t size();

 private:
  static constexpr size_t SHARD_COUNT = 16;
  static constexpr int SHARD_BITS = 4;
  static constexpr int INDEX_BITS = 32 - SHARD_BITS;
  // Below the all-ones index, so that no token is WAKE_TOKEN.
  static constexpr uint32_t MAX_SLOTS = (uint32_t{1} << INDEX_BITS) - 1;

  struct Slot {
    std::unique_ptr<Connection> connection;  // null: free
    uint32_t serial = 0;
  };
  struct Expiry {
    Clock::time_point when;
    uint64_t token;
    bool operator>(const Expiry& other) const { return when > other.when; }
  };
  struct Shard {
    std::mutex mu;  // guards everything below
    std::vector<Slot> slots;
    std::vector<uint32_t> free_slots;
    size_t waiting = 0;  // slots holding a connection
    // A min-heap on `when`. A connection taken before its expiry leaves its
    // entry behind until that reaches the top or compact_locked() sweeps
    // it: O(1) amortised per wait.
    std::vector<Expiry> expiries;
  };

  static uint64_t token_for(uint32_t serial, size_t shard, uint32_t index);
  static size_t shard_of(uint64_t token);
  // The slot waiting under `token`, or null. REQUIRES: shard.mu held
  static Slot* slot_locked(Shard& shard, uint64_t token);
  // Drops the entries of waits that are over once they outnumber the
  // waiting connections. REQUIRES: shard.mu held
  static void compact_locked(Shard& shard);
  std::unique_ptr<Connection> take_locked(Shard& shard, uint64_t token, bool reported);

  Poller& poller_;
  std::array<Shard, SHARD_COUNT> shards_;
};

}  // namespace larkspire
