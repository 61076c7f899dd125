// The writer handle and acknowledgement slots, and the acknowledgement
// processor's loop.
#include "memory/store_slots.h"

#include <gtest/gtest.h>

#include <thread>

#include "memory/writer_actor.h"
#include "store_test_util.h"
#include "support/temp_dir.h"

namespace larkspire {
namespace {

using std::chrono::milliseconds;

TEST(AckSlot, IsFilledOnce) {
  AckSlot<StoreAck> slot("ACK channel already registered");
  EXPECT_FALSE(slot.is_set());
  auto [first_sender, first_receiver] = make_channel<StoreAck>();
  auto [second_sender, second_receiver] = make_channel<StoreAck>();
  EXPECT_TRUE(slot.set(first_receiver).is_ok());
  const Status again = slot.set(second_receiver);
  ASSERT_FALSE(again.is_ok());
  EXPECT_EQ(again.message(), "ACK channel already registered");
}

TEST(AckProcessor, EndsAtOnceWhenTheSlotWasNeverFilled) {
  AckSlot<StoreAck> slot("unused");
  std::atomic<bool> stop{false};
  int applied = 0;
  run_ack_processor(slot, stop, milliseconds(60000), [&](const StoreAck&) { ++applied; });
  EXPECT_EQ(applied, 0);
}

TEST(AckProcessor, AppliesPositiveAcknowledgementsInOrderUntilTheQueueCloses) {
  AckSlot<StoreAck> slot("unused");
  auto [sender, receiver] = make_channel<StoreAck>();
  ASSERT_TRUE(slot.set(receiver).is_ok());
  sender.send({1, 0, 10, true});
  sender.send({2, 0, 0, false});
  sender.send({3, 10, 20, true});
  sender.reset();
  std::atomic<bool> stop{false};
  std::vector<uint64_t> applied;
  run_ack_processor(slot, stop, milliseconds(60000),
                    [&](const StoreAck& ack) { applied.push_back(ack.id); });
  EXPECT_EQ(applied, (std::vector<uint64_t>{1, 3}));
}

TEST(AckProcessor, EndsOnceTheStopFlagIsSeen) {
  AckSlot<StoreAck> slot("unused");
  auto [sender, receiver] = make_channel<StoreAck>();
  ASSERT_TRUE(slot.set(receiver).is_ok());
  std::atomic<bool> stop{false};
  std::atomic<int> applied{0};
  std::thread processor([&] {
    run_ack_processor(slot, stop, milliseconds(20), [&](const StoreAck&) { ++applied; });
  });
  sender.send({1, 0, 10, true});
  while (applied.load() == 0) std::this_thread::sleep_for(milliseconds(1));
  stop.store(true);
  processor.join();  // returns within one wait after the flag is set
  EXPECT_EQ(applied.load(), 1);
}

class WriterHandleTest : public ::testing::Test {
 protected:
  MemoryWriter start() {
    Result<MemoryWriter> writer =
        start_memory_writer((dir_.path() / "main.db").string(), (dir_.path() / "wal.log").string());
    EXPECT_TRUE(writer.is_ok());
    return std::move(*writer);
  }
  testing::TempDir dir_;
};

TEST_F(WriterHandleTest, SubmitsUnderItsMutexAndRefusesWithoutAWriter) {
  MemoryWriterHandle handle("Writer handle already set");
  EXPECT_FALSE(handle.submit(testing::sample_record(1)));

  MemoryWriter writer = start();
  Receiver<StoreAck> acks = writer.acks;
  ASSERT_TRUE(handle.set(std::move(writer)).is_ok());
  bool ran_while_held = false;
  EXPECT_TRUE(handle.submit(testing::sample_record(1), [&] { ran_while_held = true; }));
  EXPECT_TRUE(ran_while_held);
  EXPECT_TRUE(testing::next_ack(acks).ok);

  // A second writer is refused, and stopped rather than left running.
  MemoryWriter second = start();
  const Status again = handle.set(std::move(second));
  ASSERT_FALSE(again.is_ok());
  EXPECT_EQ(again.message(), "Writer handle already set");

  // Closing lets the writer finish and empty its log; later submissions find
  // no writer.
  handle.close();
  EXPECT_TRUE(handle.wait_until_ended(milliseconds(30000)));
  EXPECT_EQ(testing::size_of_file(dir_.path() / "wal.log"), 0u);
  EXPECT_FALSE(handle.submit(testing::sample_record(2)));
}

// The producer indexes its record (at an unknown location) while it holds
// the handle; the writer's acknowledgement then publishes the location. Were
// the record sent first, the writer could store it and the acknowledgement
// could be applied before the index held the id, and the location would be
// lost for the rest of the run.
TEST_F(WriterHandleTest, NothingIsSentBeforeTheProducerHasIndexedItsRecord) {
  MemoryWriterHandle handle("Writer handle already set");
  MemoryWriter writer = start();
  Receiver<StoreAck> acks = writer.acks;
  ASSERT_TRUE(handle.set(std::move(writer)).is_ok());
  RecvStatus while_indexing = RecvStatus::kItem;
  StoreAck ack;
  ASSERT_TRUE(handle.submit(testing::sample_record(1),
                            [&] { while_indexing = acks.recv_for(milliseconds(1000), &ack); }));
  EXPECT_EQ(while_indexing, RecvStatus::kTimeout);
  if (while_indexing == RecvStatus::kTimeout) ack = testing::next_ack(acks);
  EXPECT_TRUE(ack.ok);
  handle.close();
  EXPECT_TRUE(handle.wait_until_ended(milliseconds(30000)));
}

}  // namespace
}  // namespace larkspire
