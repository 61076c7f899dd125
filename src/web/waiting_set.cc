/*
 * Keeps kept-alive connections in per-shard slots between requests, each under a token that packs
 * the slot's serial, shard and index. park() picks the shard by socket descriptor, reuses a free
 * slot or grows the vector, raises the serial, arms the poller and, for a bounded wait, pushes a
 * heap entry. take() and take_expired() both go through take_locked(), which checks the token
 * against the slot's current serial, so a stale report or expiry gets null. Heap entries left by
 * early takes are dropped lazily by take_expired() or compact_locked().
 */
#include "web/waiting_set.h"

#include <algorithm>
#include <functional>

namespace larkspire {

// Example: serial 3, shard 5, index 7 gives (3 << 32) | (5 << 28) | 7; the shard fits its four
// bits because it is below SHARD_COUNT.
uint64_t WaitingSet::token_for(uint32_t serial, size_t shard, uint32_t index) {
  return (static_cast<uint64_t>(serial) << 32) | (static_cast<uint64_t>(shard) << INDEX_BITS) |
         index;
}

size_t WaitingSet::shard_of(uint64_t token) {
  return static_cast<size_t>((token >> INDEX_BITS) & (SHARD_COUNT - 1));
}

WaitingSet::Slot* WaitingSet::slot_locked(Shard& shard, uint64_t token) {
  // MAX_SLOTS is all ones over the INDEX_BITS, so the mask keeps only the index field.
  const uint32_t index = static_cast<uint32_t>(token & MAX_SLOTS);
  if (index >= shard.slots.size()) return nullptr;
  Slot& slot = shard.slots[index];
  // An empty slot or a different serial means the wait this token named is over.
  if (!slot.connection || slot.serial != static_cast<uint32_t>(token >> 32)) return nullptr;
  return &slot;
}

std::optional<uint64_t> WaitingSet::park(std::unique_ptr<Connection>& connection,
                                         Clock::time_point expiry) {
  // Sockets open at once have distinct descriptors, and the lowest free
  // one is reused first: the shards fill evenly.
  const size_t shard_index = static_cast<size_t>(connection->socket.fd()) % SHARD_COUNT;
  Shard& shard = shards_[shard_index];
  std::lock_guard<std::mutex> lock(shard.mu);
  uint32_t index;
  if (!shard.free_slots.empty()) {
    index = shard.free_slots.back();
    shard.free_slots.pop_back();
  } else {
    if (shard.slots.size() >= MAX_SLOTS) return std::nullopt;
    index = static_cast<uint32_t>(shard.slots.size());
    shard.slots.emplace_back();
  }
  Slot& slot = shard.slots[index];
  // Raising the serial first makes every token from the slot's earlier uses fail slot_locked().
  ++slot.serial;
  const uint64_t token = token_for(slot.serial, shard_index, index);
  // In place before the poller can report it, which it may do at once; the
  // worker it reports to waits for this lock.
  slot.connection = std::move(connection);
  if (!poller_.watch(slot.connection->socket, token).is_ok()) {
    // The connection goes back to the caller and the slot is freed without counting as waiting;
    // its raised serial matches no live token.
    connection = std::move(slot.connection);
    shard.free_slots.push_back(index);
    return std::nullopt;
  }
  ++shard.waiting;
  // A wait without end gets no heap entry, so take_expired() never returns it.
  if (expiry != Clock::time_point::max()) {
    // Sweeping before each push keeps the heap near twice the waiting count plus 64.
    compact_locked(shard);
    shard.expiries.push_back(Expiry{expiry, token});
    std::push_heap(shard.expiries.begin(), shard.expiries.end(), std::greater<>());
  }
  return token;
}

std::unique_ptr<Connection> WaitingSet::take(uint64_t token, bool reported) {
  Shard& shard = shards_[shard_of(token)];
  std::lock_guard<std::mutex> lock(shard.mu);
  return take_locked(shard, token, reported);
}

std::unique_ptr<Connection> WaitingSet::take_locked(Shard& shard, uint64_t token, bool reported) {
  Slot* slot = slot_locked(shard, token);
  if (slot == nullptr) return nullptr;
  std::unique_ptr<Connection> connection = std::move(slot->connection);
  shard.free_slots.push_back(static_cast<uint32_t>(token & MAX_SLOTS));
  --shard.waiting;
  // A reported token has already silenced the socket, so only an unreported take needs the extra
  // forget call.
  if (!reported) poller_.forget(connection->socket);
  return connection;
}

void WaitingSet::compact_locked(Shard& shard) {
  std::vector<Expiry>& heap = shard.expiries;
  // Example: with 10 connections waiting, the sweep runs only once the heap holds more than 84
  // entries.
  if (heap.size() <= 2 * shard.waiting + 64) return;
  std::erase_if(heap, [&](const Expiry& entry) { return slot_locked(shard, entry.token) == nullptr; });
  std::make_heap(heap.begin(), heap.end(), std::greater<>());
}

WaitingSet::Clock::time_point WaitingSet::take_expired(
    Clock::time_point now, std::vector<std::unique_ptr<Connection>>* out) {
  Clock::time_point earliest = Clock::time_point::max();
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard.mu);
    std::vector<Expiry>& heap = shard.expiries;
    // Entries of waits that are over are dropped on the way, so that the
    // earliest left is a real one.
    while (!heap.empty() &&
           (heap.front().when <= now || slot_locked(shard, heap.front().token) == nullptr)) {
      std::pop_heap(heap.begin(), heap.end(), std::greater<>());
      const uint64_t token = heap.back().token;
      heap.pop_back();
      // A stale entry finds no slot and is just discarded here.
      if (std::unique_ptr<Connection> connection = take_locked(shard, token, false)) {
        out->push_back(std::move(connection));
      }
    }
    if (!heap.empty()) earliest = std::min(earliest, heap.front().when);
  }
  return earliest;
}

void WaitingSet::take_all(std::vector<std::unique_ptr<Connection>>* out) {
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard.mu);
    for (size_t index = 0; index < shard.slots.size(); ++index) {
      Slot& slot = shard.slots[index];
      if (!slot.connection) continue;
      poller_.forget(slot.connection->socket);
      out->push_back(std::move(slot.connection));
      shard.free_slots.push_back(static_cast<uint32_t>(index));
    }
    // Every slot was emptied above, so all leftover expiry entries are stale.
    shard.waiting = 0;
    shard.expiries.clear();
  }
}

size_t WaitingSet::size() {
  size_t total = 0;
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard.mu);
    total += shard.waiting;
  }
  return total;
}

}  // namespace larkspire
