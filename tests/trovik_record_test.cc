// The interception library's texts and its event ring, without MPI: what the
// node master's collector will cut and parse, and what happens when the writer
// falls behind.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "event.h"
#include "record.h"

namespace {

using trovik::Call;
using trovik::Event;

std::string cleaned(const std::string& name) {
  char out[trovik::kNameSize];
  trovik::clean_name(name.c_str(), out);
  return out;
}

TEST(TrovikRecord, NamesLoseSeparatorsAndKeywords) {
  struct Case {
    std::string name, expected;
  } cases[] = {
      {"MPI_COMM_WORLD", "MPI_COMM_WORLD"},
      {"", ""},
      {"a;b:c d", "a_b_c_d"},
      {"x.y+z-1", "x.y+z-1"},
      {"my operation", "my_Operation"},
      {"deadlockdeadlock", "DeadlockDeadlock"},
      {"operationdeadlock;operation", "OperationDeadlock_Operation"},
      {"Operation", "Operation"},
      {"caf\xc3\xa9", "caf__"},
      {std::string(100, 'n'), std::string(trovik::kNameSize - 1, 'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleaned(c.name), c.expected);
  }
}

Event send_event() {
  Event event;
  event.call = Call::kSend;
  event.items = trovik::kPeer | trovik::kTag | trovik::kCount | trovik::kDatatype | trovik::kComm;
  event.peer = 3;
  event.tag = 17;
  event.count = 2;
  std::strcpy(event.datatype, "MPI_INT");
  std::strcpy(event.comm, "MPI_COMM_WORLD");
  event.comm_size = 4;
  event.start_ns = 5'000'000'123;
  event.duration_ns = 42'195;
  return event;
}

std::string trace_text(const Event& event, int64_t offset_ns, uint64_t dropped = 0) {
  char out[trovik::kMaxRecord];
  size_t length = trovik::format_trace(event, 1, offset_ns, dropped, out);
  EXPECT_EQ(length, std::strlen(out));
  return std::string(out, length);
}

TEST(TrovikRecord, TraceRecordsCarryTheirItemsInOrder) {
  const int64_t offset = 1'765'790'000'000'000'000 - 5'000'000'000;  // start lands on 1765790000 s
  struct Case {
    std::string name;
    Event event;
    uint64_t dropped;
    std::string expected;
  } cases[] = {
      {"send", send_event(), 0,
       "operation:MPI_Send;rank:1;peer:3;tag:17;count:2;datatype:MPI_INT;comm:MPI_COMM_WORLD;comm_size:4;"
       "start:1765790000.000000;duration_us:42.195"},
      {"drops are told", send_event(), 7,
       "operation:MPI_Send;rank:1;peer:3;tag:17;count:2;datatype:MPI_INT;comm:MPI_COMM_WORLD;comm_size:4;"
       "start:1765790000.000000;duration_us:42.195;dropped:7"},
  };
  Event wait;
  wait.call = Call::kWait;
  wait.request_call = Call::kIrecv;
  wait.items = trovik::kRequest | trovik::kPeer | trovik::kTag | trovik::kError;
  wait.peer = 0;
  wait.tag = -1;
  wait.error = 13;
  wait.start_ns = 5'000'000'000 + 999'999'999;
  wait.duration_ns = 1'000'000'001;
  Event unnamed = send_event();
  unnamed.call = Call::kAllreduce;
  unnamed.items = trovik::kCount | trovik::kDatatype | trovik::kComm;
  unnamed.datatype[0] = '\0';
  unnamed.comm[0] = '\0';
  unnamed.comm_index = 5;
  Event init;
  init.call = Call::kInitThread;
  init.start_ns = 5'000'000'000;
  std::vector<Case> more{
      {"a wait on a receive, failed, without communicator", wait, 0,
       "operation:MPI_Wait;rank:1;request:MPI_Irecv;peer:0;tag:-1;start:1765790000.999999;"
       "duration_us:1000000.001;error:13"},
      {"unnamed datatype and communicator", unnamed, 0,
       "operation:MPI_Allreduce;rank:1;count:2;datatype:unnamed;comm:comm_5;comm_size:4;"
       "start:1765790000.000000;duration_us:42.195"},
      {"no items", init, 0, "operation:MPI_Init_thread;rank:1;start:1765790000.000000;duration_us:0.000"},
  };
  for (const Case& c : cases) more.push_back(c);
  for (const Case& c : more) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trace_text(c.event, offset, c.dropped), c.expected);
  }
}

TEST(TrovikRecord, LongNamesStillMakeWholeRecords) {
  Event event = send_event();
  std::memset(event.datatype, 'd', sizeof event.datatype - 1);
  std::memset(event.comm, 'c', sizeof event.comm - 1);
  event.items = 0xFFFF;
  event.request_call = Call::kIsend;
  std::string text = trace_text(event, 0, UINT64_MAX);
  EXPECT_LT(text.size(), trovik::kMaxRecord);
  EXPECT_NE(text.find(";dropped:18446744073709551615"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string(trovik::kNameSize - 1, 'd')), std::string::npos) << text;
}

TEST(TrovikRecord, DeadlockRecordsTellHowLongTheCallHasWaited) {
  Event recv = send_event();
  recv.call = Call::kRecv;
  std::strcpy(recv.comm, "ring deadlock");
  Event sendrecv = send_event();
  sendrecv.call = Call::kSendrecv;
  sendrecv.items |= trovik::kSource;
  sendrecv.source = -1;
  Event barrier = send_event();
  barrier.call = Call::kBarrier;
  barrier.items = trovik::kComm;
  struct Case {
    Event event;
    int64_t now_ns;
    std::string expected;
  } cases[] = {
      {recv, 15'250'000'123,
       "deadlock;rank:1;call:MPI_Recv;peer:3;tag:17;comm:ring_Deadlock;start:5.000000;waited:10.250"},
      {sendrecv, 35'000'000'123,
       "deadlock;rank:1;call:MPI_Sendrecv;peer:3;source:-1;tag:17;comm:MPI_COMM_WORLD;start:5.000000;waited:30.000"},
      {barrier, 5'000'000'123, "deadlock;rank:1;call:MPI_Barrier;comm:MPI_COMM_WORLD;start:5.000000;waited:0.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    char out[trovik::kMaxRecord];
    size_t length = trovik::format_deadlock(c.event, 1, 0, c.now_ns, out);
    EXPECT_EQ(std::string(out, length), c.expected);
  }
}

TEST(TrovikRing, AFullRingDropsTheOldestAndCountsThem) {
  trovik::EventRing<8> ring;
  EXPECT_TRUE(ring.empty());
  int half_full_signals = 0;
  for (int i = 0; i < 11; ++i) {
    Event event;
    event.tag = i;
    half_full_signals += ring.push(event) ? 1 : 0;
  }
  EXPECT_EQ(half_full_signals, 1);
  EXPECT_EQ(ring.take_dropped(), 3u);
  EXPECT_EQ(ring.take_dropped(), 0u);

  Event out[16];
  ASSERT_EQ(ring.take(out, 5), 5u);
  ASSERT_EQ(ring.take(out + 5, 16), 3u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i].tag, i + 3);
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(ring.take(out, 16), 0u);
}

// Callers on several threads and one writer: every event is either taken or
// counted as dropped, none twice.
TEST(TrovikRing, EveryEventIsTakenOrCountedOnce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20'000;
  trovik::EventRing<64> ring;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Event event;
        event.peer = t;
        event.tag = i;
        ring.push(event);
      }
      running.fetch_sub(1);
    });
  }
  std::vector<int> last_tag(kThreads, -1);
  uint64_t taken = 0, dropped = 0;
  Event batch[16];
  for (;;) {
    bool finished = running.load() == 0;
    size_t n = ring.take(batch, std::size(batch));
    for (size_t i = 0; i < n; ++i) {
      // Per caller, events come out in the order they went in.
      EXPECT_GT(batch[i].tag, last_tag[batch[i].peer]);
      last_tag[batch[i].peer] = batch[i].tag;
    }
    taken += n;
    dropped += ring.take_dropped();
    if (finished && n == 0) break;
  }
  for (std::thread& caller : callers) caller.join();
  dropped += ring.take_dropped();
  EXPECT_EQ(taken + dropped, static_cast<uint64_t>(kThreads) * kPerThread);
}

}  // namespace
