// The memory store's and habits store's part of process start-up and of the
// stop sequence. Start-up calls, in its order:
//
//   lock_stores("./data")             before anything in ./data is opened for
//                                     writing; a start that finds the stores
//                                     in use touches nothing there
//   init_embedding_engine()           the first link of the memory chain
//   start_memory_chain("./data")      the rest of the chain, only when the
//                                     engine started; a failure of either is
//                                     counted once
//   ... dialog index, personas, upstream pool, auto-scheduler ...
//   start_memory_ack_processor()      "ack-processor"
//   start_habits_ack_processor()      "habits-ack-processor"
//   ... HTTP workers ...
//
// and the stop sequence, right after setting SHUTDOWN, calls
// stop_memory_stores(bound).
#pragma once

#include <chrono>
#include <string>

#include "utils/result.h"

namespace larkspire {

// What lock_stores found.
enum class StoreLock {
  kHeld,    // this process holds both stores' locks until it ends
  kInUse,   // another process holds one: nothing in the data directory may
            // be touched, not even read for the indexes
  kFailed,  // a record file could not be opened to be locked; the store
            // would not open for writing either
};

// Takes an exclusive advisory lock on each store's record file in
// `data_dir` (main.db, then habits.db; created empty when missing), without
// waiting, and keeps it for the rest of the process's life. Two processes
// that both wrote a store would cut each other's appends as torn, enter
// duplicates and empty each other's log. Called once per process: a second
// call finds the locks held by the first.
StoreLock lock_stores(const std::string& data_dir);

// "another larkspire process is using " followed by `data_dir`.
std::string stores_in_use_message(const std::string& data_dir);

// The memory chain after the embedding engine, in order, stopping at the
// first failure and returning its message (the caller counts it once and
// drops it):
//   1. load the MemoryIndex from main.db in `data_dir` and fill its slot;
//   2. start the memory writer on main.db and wal.log and fill the
//      MemoryWriterHandle;
//   3. register the memory acknowledgement queue in its slot;
//   4. load the HabitsIndex from habits.db and fill its slot;
//   5. start "habits-writer" on habits.db and habits_wal.log and fill the
//      HabitsWriterHandle;
//   6. register the habits acknowledgement queue in its slot.
// Each writer has opened, repaired and replayed its store before this
// returns.
Status start_memory_chain(const std::string& data_dir);

// The stop sequence's part: closes both writers' request queues, so that
// each stores what is queued, empties its log and ends, and waits up to
// `bound` in all for them. The acknowledgement processors end by themselves within
// two seconds of SHUTDOWN. Producers that submit afterwards find no writer.
void stop_memory_stores(std::chrono::milliseconds bound);

}  // namespace larkspire
