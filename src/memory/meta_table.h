// The map layout shared by the in-memory indexes of both stores: entries
// keyed by id, added or replaced but never removed. The entries sit in one
// array in the order their ids were first added, so that a scan streams
// through memory in a fixed order; a hash map finds an entry's slot by id,
// and a list per agent holds the slots of that agent's entries, so that a
// request scans its own agent's entries and no one else's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace larkspire {

// `Entry` has a public `uint64_t id` and `uint32_t agent_id`. An entry
// that caches values derived from its other fields has a member
// `refresh_derived()`, which upsert calls: every entry in the table is then
// consistent, as long as those fields change only through upsert.
template <typename Entry>
class MetaTable {
 public:
  // Adds `entry`, or replaces the entry with the same id in place.
  void upsert(Entry entry) {
    if constexpr (requires { entry.refresh_derived(); }) entry.refresh_derived();
    const auto [it, added] = slot_of_.try_emplace(entry.id, entries_.size());
    const size_t slot = it->second;
    if (added) {
      slots_of_agent_[entry.agent_id].push_back(slot);
      entries_.push_back(std::move(entry));
      return;
    }
    const uint32_t previous_agent = entries_[slot].agent_id;
    if (previous_agent != entry.agent_id) {
      // Rare (a record id reused for another agent): move the slot to the
      // new agent's list, keeping both lists in slot order.
      std::vector<size_t>& old_slots = slots_of_agent_[previous_agent];
      old_slots.erase(std::find(old_slots.begin(), old_slots.end(), slot));
      std::vector<size_t>& new_slots = slots_of_agent_[entry.agent_id];
      new_slots.insert(std::lower_bound(new_slots.begin(), new_slots.end(), slot), slot);
    }
    entries_[slot] = std::move(entry);
  }
  // Fields that an entry's derived values depend on must not be changed
  // through this pointer.
  Entry* find(uint64_t id) {
    const auto it = slot_of_.find(id);
    return it == slot_of_.end() ? nullptr : &entries_[it->second];
  }
  const Entry* find(uint64_t id) const {
    const auto it = slot_of_.find(id);
    return it == slot_of_.end() ? nullptr : &entries_[it->second];
  }
  // Every entry, in the order its id was first added.
  const std::vector<Entry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  // The positions in entries() of the entries of `agent_id`, ascending.
  // Valid until the next upsert.
  std::span<const size_t> positions_of(uint32_t agent_id) const {
    const auto it = slots_of_agent_.find(agent_id);
    if (it == slots_of_agent_.end()) return {};
    return it->second;
  }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<uint64_t, size_t> slot_of_;
  std::unordered_map<uint32_t, std::vector<size_t>> slots_of_agent_;
};

}  // namespace larkspire
