// The memory store's and habits store's part of process start-up and of the
// stop sequence. Start-up calls, in its order:
//
//   step 8a  init_embedding_engine()   (its own module)
//   steps 8b-8g  start_memory_chain("./data"), only when 8a succeeded; a
//            failure of 8a or of this call is counted once
//   step 13  start_memory_ack_processor()
//   step 14  start_habits_ack_processor()
//
// and the stop sequence, right after setting SHUTDOWN, calls
// stop_memory_stores(bound).
#pragma once

#include <chrono>
#include <string>

#include "utils/result.h"

namespace larkspire {

// Steps 8b to 8g in order, stopping at the first failure and returning its
// message (the caller counts it once and drops it):
//   b. load the MemoryIndex from main.db in `data_dir` and fill its slot;
//   c. start the memory writer on main.db and wal.log and fill the
//      MemoryWriterHandle;
//   d. register the memory acknowledgement queue in its slot;
//   e. load the HabitsIndex from habits.db and fill its slot;
//   f. start "habits-writer" on habits.db and habits_wal.log and fill the
//      HabitsWriterHandle;
//   g. register the habits acknowledgement queue in its slot.
// Each writer has opened, repaired and replayed its store before this
// returns.
Status start_memory_chain(const std::string& data_dir);

// The stop sequence's part: closes both writers' request queues, so that
// each stores what is queued, empties its log and ends, and waits up to
// `bound` for each. The acknowledgement processors end by themselves within
// two seconds of SHUTDOWN. Producers that submit afterwards find no writer.
void stop_memory_stores(std::chrono::milliseconds bound);

}  // namespace larkspire
