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
#include "mpi_abi.h"
#include "record.h"
#include "send_budget.h"

namespace {

using trovik::Call;
using trovik::Event;

// A process's symbols, for recognise() and resolve(): each name gets an address
// of its own.
using SymbolSet = std::vector<std::string>;
// A lookup is handed only a symbol's name, so the set it should search reaches fake_lookup through
// this pointer. It owns nothing: the tests point it at sets local to themselves, so it has to be
// set again or cleared before those go.
const SymbolSet* g_symbols = nullptr;
// The address comes from the name's place in the set: the first gets 0x1000, the third 0x3000.
// Adding one keeps the first name from getting address zero, which would read as not found. With
// no set in place, every name is not found.
void* fake_lookup(const char* symbol) {
  for (size_t i = 0; g_symbols != nullptr && i < g_symbols->size(); ++i) {
    if ((*g_symbols)[i] == symbol) return reinterpret_cast<void*>(0x1000 * (i + 1));
  }
  return nullptr;
}

std::string cleaned(const std::string& name) {
  char out[trovik::kNameSize];
  trovik::clean_name(name.c_str(), out);
  return out;
}

// Cleaning replaces byte for byte, so a name keeps its length unless it is cut: the two UTF-8
// bytes of an accented letter become two underscores. A lower-case keyword only has its first
// letter raised, even inside a longer word, and one already capitalised stays as it is. The
// hundred-letter name is cut to leave room for the terminator.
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

// The base event that the tests copy and alter. The items mask decides which fields are printed,
// so a test that sets another field must also add its bit, and clearing a bit hides a field that
// still holds a value.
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
  // The odd 123 ns must vanish from the text: with the offset of the trace test the start is
  // 1765790000.000000123 s, printed with six decimals as 1765790000.000000.
  event.start_ns = 5'000'000'123;
  event.duration_ns = 42'195;
  return event;
}

// The rank is fixed at 1, as the expected texts assume. Comparing the returned length with strlen
// checks that the text is terminated exactly there and has no zero byte inside.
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
  // A wait names the call that made its request. It has no communicator bit, so neither comm nor
  // comm_size is printed, and its tag of -1 has to come out as a plain number, not as a wildcard's
  // name.
  Event wait;
  wait.call = Call::kWait;
  wait.request_call = Call::kIrecv;
  wait.items = trovik::kRequest | trovik::kPeer | trovik::kTag | trovik::kError;
  wait.peer = 0;
  wait.tag = -1;
  wait.error = 13;
  // This start is 5.999999999 s before the offset. The expected .999999 shows that digits beyond
  // the microsecond are cut, not rounded; rounding would carry into the next second.
  wait.start_ns = 5'000'000'000 + 999'999'999;
  wait.duration_ns = 1'000'000'001;
  Event unnamed = send_event();
  unnamed.call = Call::kAllreduce;
  unnamed.items = trovik::kCount | trovik::kDatatype | trovik::kComm;
  // Empty names still give an item each: the datatype is told as "unnamed", and the communicator
  // by its index, here comm_5.
  unnamed.datatype[0] = '\0';
  unnamed.comm[0] = '\0';
  unnamed.comm_index = 5;
  // No item is set on this event, so only the parts that do not depend on the mask remain:
  // operation, rank, start and duration.
  Event init;
  init.call = Call::kInitThread;
  init.start_ns = 5'000'000'000;
  Event any = send_event();
  any.call = Call::kIrecv;
  any.peer = trovik::kAnySource;
  any.tag = trovik::kAnyTag;
  // Special ranks are told by name, while -7, which is none of them, stays a number. The formatter
  // fixes the order of the items: source and root are printed between peer and tag although their
  // bits are added last here.
  Event nobody = send_event();
  nobody.call = Call::kSendrecv;
  nobody.items |= trovik::kSource | trovik::kRoot;
  nobody.peer = trovik::kProcNull;
  nobody.source = -7;
  nobody.root = trovik::kRootRank;
  std::vector<Case> more{
      {"any source, any tag", any, 0,
       "operation:MPI_Irecv;rank:1;peer:MPI_ANY_SOURCE;tag:MPI_ANY_TAG;count:2;datatype:MPI_INT;"
       "comm:MPI_COMM_WORLD;comm_size:4;start:1765790000.000000;duration_us:42.195"},
      {"null process, root, an ordinary negative number", nobody, 0,
       "operation:MPI_Sendrecv;rank:1;peer:MPI_PROC_NULL;source:-7;root:MPI_ROOT;tag:17;count:2;datatype:MPI_INT;"
       "comm:MPI_COMM_WORLD;comm_size:4;start:1765790000.000000;duration_us:42.195"},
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
  // The fill stops one byte short of each array's end, so the terminator there must come from the
  // event's initial state.
  std::memset(event.datatype, 'd', sizeof event.datatype - 1);
  std::memset(event.comm, 'c', sizeof event.comm - 1);
  // Sets the low sixteen item bits at once, to make the record about as long as it can get.
  event.items = 0xFFFF;
  event.request_call = Call::kIsend;
  // The largest drop count has twenty digits and is the last item of the record, so finding it
  // whole below shows that nothing was cut off at the end.
  std::string text = trace_text(event, 0, UINT64_MAX);
  EXPECT_LT(text.size(), trovik::kMaxRecord);
  EXPECT_NE(text.find(";dropped:18446744073709551615"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string(trovik::kNameSize - 1, 'd')), std::string::npos) << text;
}

TEST(TrovikRecord, DeadlockRecordsTellHowLongTheCallHasWaitedAndWhatFor) {
  Event recv = send_event();
  recv.call = Call::kRecv;
  // The name goes into the event uncleaned; the expected ring_Deadlock shows that format_deadlock
  // does the cleaning itself.
  std::strcpy(recv.comm, "ring deadlock");
  Event sendrecv = send_event();
  sendrecv.call = Call::kSendrecv;
  sendrecv.items |= trovik::kSource;
  sendrecv.source = -1;
  Event barrier = send_event();
  barrier.call = Call::kBarrier;
  barrier.items = trovik::kComm;
  Event fence = send_event();
  fence.call = Call::kWinFence;
  fence.items = trovik::kWin;
  std::strcpy(fence.win, "halo exchange");
  Event waitall = send_event();
  waitall.call = Call::kWaitall;
  waitall.items = 0;
  // The numbers after the mask are peer, tag and root, and the mask picks which of them appear in
  // the brackets, so the root of 0 here is not told. The last flag says whether the request is
  // known; without it the text is just "unknown".
  trovik::NamedRequest irecv{{Call::kIrecv, false, trovik::kPeer | trovik::kTag, trovik::kAnySource, 5, 0, 0}, true};
  trovik::NamedRequest ibcast{{Call::kIbcast, false, trovik::kRoot, 0, 0, 2, 0}, true};
  trovik::NamedRequest unknown{{}, false};
  // Requests are appended with no check against the size of the finding's array, so a new case
  // must stay within it. The last argument counts requests beyond those listed: 40 gives
  // "+40_more".
  auto finding = [](const Event& event, pid_t tid, std::vector<trovik::NamedRequest> requests = {}, size_t more = 0) {
    trovik::Finding made;
    made.event = event;
    made.tid = tid;
    for (const trovik::NamedRequest& request : requests) made.requests[made.request_count++] = request;
    made.more_requests = more;
    return made;
  };
  struct Case {
    trovik::Finding finding;
    int64_t now_ns;
    std::string expected;
  } cases[] = {
      {finding(recv, 4711), 15'250'000'123,
       "deadlock;rank:1;call:MPI_Recv;peer:3;tag:17;comm:ring_Deadlock;tid:4711;start:5.000000;waited:10.250"},
      {finding(sendrecv, 12), 35'000'000'123,
       "deadlock;rank:1;call:MPI_Sendrecv;peer:3;source:-1;tag:17;comm:MPI_COMM_WORLD;tid:12;start:5.000000;"
       "waited:30.000"},
      {finding(barrier, 12), 5'000'000'123,
       "deadlock;rank:1;call:MPI_Barrier;comm:MPI_COMM_WORLD;tid:12;start:5.000000;waited:0.000"},
      {finding(fence, 12), 5'000'000'123, "deadlock;rank:1;call:MPI_Win_fence;win:halo_exchange;tid:12;start:5.000000;waited:0.000"},
      {finding(waitall, 12, {irecv, ibcast, unknown}), 5'000'000'123,
       "deadlock;rank:1;call:MPI_Waitall;waits_for:MPI_Irecv(peer=MPI_ANY_SOURCE,tag=5)+MPI_Ibcast(root=2)+unknown;"
       "tid:12;start:5.000000;waited:0.000"},
      {finding(waitall, 12, {irecv}, 40), 5'000'000'123,
       "deadlock;rank:1;call:MPI_Waitall;waits_for:MPI_Irecv(peer=MPI_ANY_SOURCE,tag=5)+40_more;tid:12;"
       "start:5.000000;waited:0.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    char out[trovik::kMaxRecord];
    // The offset is 0, so start shows the event's own clock. The wait is now less start:
    // 15'250'000'123 - 5'000'000'123 ns is printed as 10.250 seconds.
    size_t length = trovik::format_deadlock(c.finding, 1, 0, c.now_ns, out);
    EXPECT_EQ(std::string(out, length), c.expected);
  }
}

// The dropped events, and the calls they counted as left out before them, are
// told by the first event taken after them.
TEST(TrovikRing, AFullRingDropsTheOldestAndCountsThem) {
  trovik::EventRing<8> ring;
  EXPECT_TRUE(ring.empty());
  int half_full_signals = 0;
  // Eleven pushes into eight places: events 0 to 2 are pushed out and 3 to 10 remain. Event 1
  // carries a count of 10 and is itself dropped, so its count must pass on to a survivor.
  for (int i = 0; i < 11; ++i) {
    Event event;
    event.tag = i;
    event.dropped_before = i == 1 ? 10 : 0;
    half_full_signals += ring.push(event) ? 1 : 0;
  }
  // Nothing is taken during the pushes, so the ring stays more than half full once it gets there;
  // the signal must still come just once.
  EXPECT_EQ(half_full_signals, 1);

  Event out[16];
  // A take returns at most the number asked for and leaves the rest in order: five of the eight,
  // then the remaining three.
  ASSERT_EQ(ring.take(out, 5), 5u);
  ASSERT_EQ(ring.take(out + 5, 16), 3u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i].tag, i + 3);
  EXPECT_EQ(out[0].dropped_before, 3u + 10u);  // events 0, 1 and 2, and the 10 calls event 1 counted
  for (int i = 1; i < 8; ++i) EXPECT_EQ(out[i].dropped_before, 0u);
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(ring.take(out, 16), 0u);
}

// Callers on several threads and one writer: every event is either taken or
// counted as dropped, none twice.
TEST(TrovikRing, EveryEventIsTakenOrCountedOnce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20'000;
  // Far smaller than the 80,000 events pushed, so the writer can fall behind. How many are dropped
  // depends on timing; only the sum of taken and dropped is fixed.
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
  // Starting at -1 lets tag 0 pass the strict comparison below, which also fails if an event is
  // taken twice.
  std::vector<int> last_tag(kThreads, -1);
  uint64_t taken = 0, dropped = 0;
  Event batch[16];
  for (;;) {
    // Must be read before the take. Read after an empty take, it could miss a caller that pushed
    // its last events in between and then finished, and the loop would end with those still in the
    // ring.
    bool finished = running.load() == 0;
    size_t n = ring.take(batch, std::size(batch));
    for (size_t i = 0; i < n; ++i) {
      // Per caller, events come out in the order they went in.
      EXPECT_GT(batch[i].tag, last_tag[batch[i].peer]);
      last_tag[batch[i].peer] = batch[i].tag;
      // Summing these counts at the end misses no drop: an event is dropped only when a newer one
      // is pushed, and the count travels on until an event that carries it is taken.
      dropped += batch[i].dropped_before;
    }
    taken += n;
    if (finished && n == 0) break;
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(taken + dropped, static_cast<uint64_t>(kThreads) * kPerThread);
}

// A budget of kPerSecond calls from one refill to the next, a period apart at the
// least, whichever of the node's ranks refills; what MPI_Init and MPI_Finalize spend
// below zero is taken from the next period.
TEST(TrovikBudget, AtMostTheBudgetPerPeriodForTheWholeNode) {
  trovik::SendBudget::Shared node;  // the page every rank of the node maps
  trovik::SendBudget rank_a, rank_b;
  rank_a.share(&node);
  rank_b.share(&node);
  constexpr int64_t kStart = 7'000'000'000;
  EXPECT_FALSE(rank_a.take()) << "no budget before the first refill";
  rank_a.refill(kStart);
  // The steps run in order on one shared budget, each starting from what the last one left, so
  // they cannot be reordered or run alone.
  struct Step {
    int64_t refill_at;  // 0: no refill before this step
    trovik::SendBudget* refiller;
    int exempt;         // MPI_Init or MPI_Finalize records first
    int calls;          // then this many calls, half from each rank
    int64_t traced;
  } steps[] = {
      {0, nullptr, 0, 250, trovik::SendBudget::kPerSecond},
      {kStart + trovik::SendBudget::kPeriodNs - 1, &rank_b, 0, 50, 0},  // too early, whoever asks
      {kStart + trovik::SendBudget::kPeriodNs, &rank_b, 0, 30, 30},
      {0, nullptr, 0, 200, trovik::SendBudget::kPerSecond - 30},
      {kStart + 3 * trovik::SendBudget::kPeriodNs, &rank_a, 0, 1000, trovik::SendBudget::kPerSecond},  // none saved
      {0, nullptr, 32, 10, 0},  // 32 ranks' MPI_Finalize on a spent budget
      {kStart + 4 * trovik::SendBudget::kPeriodNs, &rank_b, 0, 1000, trovik::SendBudget::kPerSecond - 32},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.refill_at);
    if (step.refill_at != 0) step.refiller->refill(step.refill_at);
    // Spending asks no permission and may go below zero: 32 on an empty budget leave -32, and the
    // next refill gives 32 fewer calls. Refused takes cost nothing, or the many refused before
    // that refill would lower it further.
    for (int i = 0; i < step.exempt; ++i) (i % 2 ? rank_a : rank_b).spend();
    int64_t traced = 0;
    for (int i = 0; i < step.calls; ++i) traced += (i % 2 ? rank_a : rank_b).take() ? 1 : 0;
    EXPECT_EQ(traced, step.traced);
  }
}

// The ABI is the one whose marker the process has; none, or two at once, leave
// the library inert.
TEST(TrovikAbiChoice, TheMarkerSymbolDecides) {
  // The choice is compared by address, so recognise must return the library's own description
  // object, not a copy. MPI_Send is in both sets that are recognised and in one that is not, so it
  // decides nothing.
  struct Case {
    const char* name;
    SymbolSet symbols;
    const trovik::AbiDescription* chosen;
  } cases[] = {
      {"Open MPI", {"ompi_mpi_comm_world", "ompi_mpi_comm_null", "MPI_Send"}, &trovik::kOpenMpi},
      {"MPICH", {"MPIR_Dup_fn", "MPI_Send"}, &trovik::kMpich},
      {"both", {"ompi_mpi_comm_world", "MPIR_Dup_fn"}, nullptr},
      {"neither (another MPI)", {"MPI_Send", "PMPI_Send"}, nullptr},
      {"no MPI", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_symbols = &c.symbols;
    EXPECT_EQ(trovik::recognise(fake_lookup), c.chosen);
  }
  g_symbols = nullptr;
}

// Open MPI's predefined handles are its objects' addresses: found, or the ABI
// cannot be used. MPICH's are constants that need no lookup.
TEST(TrovikAbiChoice, PredefinedHandlesAreResolvedOrTheAbiRefused) {
  const SymbolSet all{"ompi_mpi_comm_world", "ompi_mpi_comm_null", "ompi_mpi_datatype_null", "ompi_request_null"};
  // A single missing symbol is enough for resolve to refuse the whole ABI.
  const SymbolSet no_request_null{"ompi_mpi_comm_world", "ompi_mpi_comm_null", "ompi_mpi_datatype_null"};
  trovik::Abi abi;
  g_symbols = &no_request_null;
  EXPECT_FALSE(abi.resolve(trovik::kOpenMpi, fake_lookup));
  // The same Abi object is resolved again after a refusal, and later for the other MPI, so each
  // resolve must replace what the one before left.
  g_symbols = &all;
  ASSERT_TRUE(abi.resolve(trovik::kOpenMpi, fake_lookup));
  EXPECT_EQ(abi.comm_world(), reinterpret_cast<trovik::Handle>(fake_lookup("ompi_mpi_comm_world")));
  EXPECT_EQ(abi.handle(~trovik::Handle{0}), ~trovik::Handle{0});  // pointers are whole

  // With an empty set every lookup fails, so a success here proves that the constants alone are
  // enough.
  const SymbolSet none;
  g_symbols = &none;
  ASSERT_TRUE(abi.resolve(trovik::kMpich, fake_lookup));
  EXPECT_EQ(abi.comm_world(), trovik::Handle{0x44000000});
  EXPECT_EQ(abi.handle(0xffffffff'44000000), trovik::Handle{0x44000000});  // the upper half is not the caller's
  // Two different values count as a null request under this ABI: this constant and plain zero.
  EXPECT_TRUE(abi.is_null_request(0x2c000000));
  EXPECT_TRUE(abi.is_null_request(0));
  g_symbols = nullptr;
}

}  // namespace
