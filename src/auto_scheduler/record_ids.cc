/*
 * Issues ids for new records from two process-wide ledgers, one for memory records and one for
 * habits. Each call walks upward from a candidate past 0, past ids that ledger already issued and
 * past ids the caller's predicate reports as taken. The walk and the insert happen under the
 * ledger's mutex, so two threads never receive the same id.
 */
#include "auto_scheduler/record_ids.h"

#include "memory/memory_index.h"

namespace larkspire {
namespace {

IdLedger& memory_record_ids() {
  // The ledger is never deleted, so it stays usable by code that runs during static destruction at
  // exit.
  static IdLedger* ledger = new IdLedger();  // lives until the process ends
  return *ledger;
}

IdLedger& habit_ids() {
  static IdLedger* ledger = new IdLedger();
  return *ledger;
}

}  // namespace

uint64_t IdLedger::issue(uint64_t candidate, const std::function<bool(uint64_t)>& taken) {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t id = candidate;
  // Terminates: the ledger and any index hold far fewer than 2^64 ids.
  while (id == 0 || issued_.contains(id) || taken(id)) ++id;
  issued_.insert(id);
  return id;
}

uint64_t issue_memory_record_id(uint64_t candidate) {
  uint64_t id = 0;
  const bool indexed = with_memory_index([&](MemoryIndex& index) {
    id = memory_record_ids().issue(candidate,
                                   [&](uint64_t value) { return index.find(value) != nullptr; });
  });
  if (!indexed) id = memory_record_ids().issue(candidate, [](uint64_t) { return false; });
  return id;
}

uint64_t issue_habit_id(const HabitsIndex* index, uint64_t candidate) {
  return habit_ids().issue(
      candidate, [&](uint64_t value) { return index != nullptr && index->find(value) != nullptr; });
}

}  // namespace larkspire
