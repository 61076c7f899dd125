// Ids for the records that cognitive training creates.
//
// Each kind of record derives its id from the time in seconds (episodes,
// thread summaries, habits), so two records made in the same second can
// derive the same value. A store refuses a second record with a stored id,
// and indexing it would replace the first record's entry. The candidate is
// therefore only a starting point: the id issued is the first value from it
// on (counting upward, wrapping, never 0) that neither the store's index
// holds nor this process has issued before.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_set>

#include "memory/habits_core.h"

namespace larkspire {

// The ids one store's records have been given by this process.
class IdLedger {
 public:
  // The first value from `candidate` on that is not 0, not issued before and
  // for which `taken` is false; it is recorded as issued.
  uint64_t issue(uint64_t candidate, const std::function<bool(uint64_t)>& taken);

 private:
  std::mutex mu_;  // guards issued_; a leaf lock, taken last
  std::unordered_set<uint64_t> issued_;
};

// An id for a new memory record (episode or thread summary), checked against
// the process-wide MemoryIndex when its slot is filled (taking its mutex).
uint64_t issue_memory_record_id(uint64_t candidate);

// An id for a new habit, checked against `index` when given.
// REQUIRES: the index's mutex held (for the process-wide index).
uint64_t issue_habit_id(const HabitsIndex* index, uint64_t candidate);

}  // namespace larkspire
