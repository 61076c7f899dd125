// The map layout shared by the in-memory indexes of both stores: entries
// keyed by id, added or replaced but never removed. The entries sit in one
// array in the order their ids were first added, so that a scan streams
// through memory in a fixed order; a hash map finds an entry's slot by id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace larkspire {

// `Entry` has a public `uint64_t id`.
template <typename Entry>
class MetaTable {
 public:
  // Adds `entry`, or replaces the entry with the same id in place.
  void upsert(Entry entry) {
    const auto [it, added] = slot_of_.try_emplace(entry.id, entries_.size());
    if (added) {
      entries_.push_back(std::move(entry));
    } else {
      entries_[it->second] = std::move(entry);
    }
  }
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

 private:
  std::vector<Entry> entries_;
  std::unordered_map<uint64_t, size_t> slot_of_;
};

}  // namespace larkspire
