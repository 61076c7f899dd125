// The map layout shared by the in-memory indexes of both stores: entries
// keyed by id, added or replaced but never removed. The entries sit in one
// array in the order their ids were first added, so that a scan streams
// through memory in a fixed order; a hash map finds an entry's slot by id,
// and a list per agent holds the slots of that agent's entries, so that a
// request scans its own agent's entries and no one else's. Their
// embeddings lie side by side in the agent's arena.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "memory/embedding_arena.h"

namespace larkspire {

// `Entry` has a public `uint64_t id` and `uint32_t agent_id`. An entry
// that caches values derived from its other fields has a member
// `refresh_derived()`, which upsert calls: every entry in the table is then
// consistent, as long as those fields change only through upsert. An entry
// whose `embedding` is a std::pmr::vector has it stored in its agent's
// EmbeddingArena when it is added; a replacement of the same size is copied
// into that storage. An entry type with a `ScanRow` (a compact copy of what
// a scan reads, made by `ScanRow::of(entry)`) gets one per entry, kept in
// the agent's list beside the slot, so that a scan streams through the rows
// rather than visiting entries spread among other agents' ones.
template <typename Entry>
concept HasScanRow = requires(const Entry& entry) {
  { Entry::ScanRow::of(entry) } -> std::same_as<typename Entry::ScanRow>;
};

template <typename Entry>
concept HasArenaEmbedding = requires(Entry& entry) { entry.embedding.get_allocator().resource(); };

// An entry type with an `AgentDigest` (a summary of one agent's entries,
// default-constructed empty and grown by `add(entry, slot)` in any order
// of slots) gets one per agent. Additions fold into it; a replacement only
// marks it stale, and digest_of builds it again from the agent's entries
// when it is next asked for.
template <typename Entry>
concept HasAgentDigest = requires(typename Entry::AgentDigest& digest, const Entry& entry) {
  digest.add(entry, size_t{0});
};

namespace meta_table_detail {
struct NoScanRow {};
struct NoDigest {};
template <typename Entry>
struct DigestOf {
  using type = NoDigest;
};
template <HasAgentDigest Entry>
struct DigestOf<Entry> {
  using type = typename Entry::AgentDigest;
};
template <typename Entry>
struct ScanRowOf {
  using type = NoScanRow;
};
template <HasScanRow Entry>
struct ScanRowOf<Entry> {
  using type = typename Entry::ScanRow;
};
}  // namespace meta_table_detail

template <typename Entry>
class MetaTable {
 public:
  using ScanRow = typename meta_table_detail::ScanRowOf<Entry>::type;
  using AgentDigest = typename meta_table_detail::DigestOf<Entry>::type;

  MetaTable() = default;
  MetaTable(MetaTable&&) noexcept = default;
  // The entries go first: their embeddings may live in the arenas.
  MetaTable& operator=(MetaTable&& other) noexcept {
    entries_ = std::move(other.entries_);
    arenas_ = std::move(other.arenas_);
    slot_of_ = std::move(other.slot_of_);
    agents_ = std::move(other.agents_);
    return *this;
  }

  // Adds `entry`, or replaces the entry with the same id in place.
  void upsert(Entry entry) {
    if constexpr (requires { entry.refresh_derived(); }) entry.refresh_derived();
    const auto [it, added] = slot_of_.try_emplace(entry.id, entries_.size());
    const size_t slot = it->second;
    if (added) {
      AgentList& list = agents_[entry.agent_id];
      entries_.push_back(std::move(entry));
      if constexpr (HasArenaEmbedding<Entry>) place_in_arena(entries_.back());
      list.slots.push_back(slot);
      if constexpr (HasScanRow<Entry>) list.rows.push_back(ScanRow::of(entries_.back()));
      if constexpr (HasAgentDigest<Entry>) {
        if (!list.digest_stale) list.digest.add(entries_.back(), slot);
      }
      return;
    }
    const uint32_t previous_agent = entries_[slot].agent_id;
    const uint32_t agent = entry.agent_id;
    entries_[slot] = std::move(entry);
    if (previous_agent != agent) {
      // Rare (a record id reused for another agent): move the slot to the
      // new agent's list, keeping both lists in slot order.
      AgentList& old_list = agents_[previous_agent];
      old_list.digest_stale = true;
      const size_t old_at = old_list.index_of(slot);
      old_list.slots.erase(old_list.slots.begin() + old_at);
      if constexpr (HasScanRow<Entry>) old_list.rows.erase(old_list.rows.begin() + old_at);
      AgentList& new_list = agents_[agent];
      const size_t new_at = static_cast<size_t>(
          std::lower_bound(new_list.slots.begin(), new_list.slots.end(), slot) -
          new_list.slots.begin());
      new_list.slots.insert(new_list.slots.begin() + new_at, slot);
      new_list.digest_stale = true;
      if constexpr (HasScanRow<Entry>) {
        new_list.rows.insert(new_list.rows.begin() + new_at, ScanRow::of(entries_[slot]));
      }
      return;
    }
    refresh_row(slot);
    agents_[agent].digest_stale = true;
  }
  // Applies `change(Entry&)` to the entry with `id` and refreshes its scan
  // row; false, without calling `change`, when no entry has that id.
  // `change` must not alter the id, the agent, the derived values' inputs
  // or what the agent digest reads: for those, upsert.
  template <typename Fn>
  bool update(uint64_t id, Fn&& change) {
    const auto it = slot_of_.find(id);
    if (it == slot_of_.end()) return false;
    change(entries_[it->second]);
    refresh_row(it->second);
    return true;
  }
  // Fields that an entry's derived values, its scan row or its agent's
  // digest depend on must not be changed through this pointer.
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
    const AgentList* list = list_of(agent_id);
    return list == nullptr ? std::span<const size_t>() : std::span<const size_t>(list->slots);
  }
  // The digest of the entries of `agent_id` (empty for an agent without
  // entries). Valid until the next upsert or update.
  const AgentDigest& digest_of(uint32_t agent_id)
    requires HasAgentDigest<Entry>
  {
    static const AgentDigest empty;
    const auto it = agents_.find(agent_id);
    if (it == agents_.end()) return empty;
    AgentList& list = it->second;
    if (list.digest_stale) {
      list.digest = AgentDigest();
      for (const size_t slot : list.slots) list.digest.add(entries_[slot], slot);
      list.digest_stale = false;
    }
    return list.digest;
  }
  // The scan rows of the entries of `agent_id`, in the order of
  // positions_of. Valid until the next upsert or update.
  std::span<const ScanRow> scan_rows_of(uint32_t agent_id) const
    requires HasScanRow<Entry>
  {
    const AgentList* list = list_of(agent_id);
    return list == nullptr ? std::span<const ScanRow>() : std::span<const ScanRow>(list->rows);
  }

 private:
  struct AgentList {
    std::vector<size_t> slots;  // ascending
    std::vector<ScanRow> rows;  // rows[i] belongs to slots[i]; empty without ScanRow
    AgentDigest digest;
    bool digest_stale = false;

    size_t index_of(size_t slot) const {
      return static_cast<size_t>(std::lower_bound(slots.begin(), slots.end(), slot) -
                                 slots.begin());
    }
  };

  const AgentList* list_of(uint32_t agent_id) const {
    const auto it = agents_.find(agent_id);
    return it == agents_.end() ? nullptr : &it->second;
  }

  // Moves the new entry's embedding into its agent's arena. An assignment
  // would keep the vector's own allocator: only construction takes the
  // arena's.
  void place_in_arena(Entry& entry) {
    std::unique_ptr<EmbeddingArena>& arena = arenas_[entry.agent_id];
    if (arena == nullptr) arena = std::make_unique<EmbeddingArena>();
    using Embedding = decltype(entry.embedding);
    Embedding placed(entry.embedding, arena.get());
    std::destroy_at(&entry.embedding);
    std::construct_at(&entry.embedding, std::move(placed));
  }

  void refresh_row(size_t slot) {
    if constexpr (HasScanRow<Entry>) {
      AgentList& list = agents_[entries_[slot].agent_id];
      list.rows[list.index_of(slot)] = ScanRow::of(entries_[slot]);
    }
  }

  // Declared before the entries, so that they outlive them.
  std::unordered_map<uint32_t, std::unique_ptr<EmbeddingArena>> arenas_;
  std::vector<Entry> entries_;
  std::unordered_map<uint64_t, size_t> slot_of_;
  std::unordered_map<uint32_t, AgentList> agents_;
};

}  // namespace larkspire
