/*
 * Tests two text containers with opposite orders: TracePool gives out its oldest record first,
 * PendingList its newest. Both make room by dropping the oldest, but they account for it
 * differently: the pool adds the loss to a later record of the same rank, while the list keeps a
 * counter that its consumer collects. Table-driven cases fix the limits and the counting on one
 * thread. The two tests with several producers then check that nothing is torn, repeated or, in
 * the pool, reordered while one consumer takes.
 */
#include "trace_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using agent::PendingList;
using agent::TracePool;

// Stops on the size and not on an empty text, and so needs to be the only consumer.
std::vector<std::string> drain(TracePool& pool) {
  std::vector<std::string> out;
  while (pool.size() > 0) out.push_back(pool.pop());
  return out;
}

// The range is half open: numbered(1, 3) gives operation:1 and operation:2, and equal bounds give
// nothing.
std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("operation:" + std::to_string(i));
  return out;
}

// The cases put the capacity at 100: after 150 appends, operation:0 to operation:49 are gone and
// operation:50 to operation:149 come out. These elements name no rank, and the survivors must come
// back with their text unchanged.
TEST(TracePool, KeepsTheNewestUpToItsCapacityOldestFirst) {
  struct Case {
    int appended;
    int first_kept;
  } cases[] = {{0, 0}, {1, 0}, {99, 0}, {100, 0}, {101, 1}, {150, 50}, {1000, 900}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appended);
    TracePool pool(agent::BUFFER_CAPACITY);
    for (std::string& element : numbered(0, c.appended)) pool.append(std::move(element));
    EXPECT_EQ(drain(pool), numbered(c.first_kept, c.appended));
  }
}

// Per rank, the records that leave the pool and the counts they carry add up to the
// calls made, however many the pool had to drop; MPI_Init and MPI_Finalize records stay
// while others can go.
TEST(TracePool, DroppedRecordsAreCountedIntoTheRanksNextRecord) {
  struct Case {
    const char* name;
    int ranks;
    int calls_per_rank;  // MPI_Init, then calls that each carry dropped:2, then MPI_Finalize
  } cases[] = {{"under the capacity", 2, 10}, {"32 ranks", 32, 40}, {"one rank flooding", 1, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TracePool pool(agent::BUFFER_CAPACITY);
    std::map<std::string, std::uint64_t> made, arrived;
    std::map<std::string, std::set<std::string>> calls_arrived;
    auto take = [&] {
      while (pool.size() > 0) {
        const std::string record = pool.pop();
        const std::string rank(agent::trace_rank(record));
        // A record stands for itself and for the calls it reports as dropped, so one with
        // dropped:2 counts as 3 calls.
        arrived[rank] += 1 + agent::trace_dropped(record);
        calls_arrived[rank].insert(record.substr(0, record.find(';')));
      }
    };
    // Two rounds are added for MPI_Init and MPI_Finalize. With 32 ranks and 40 calls that makes 42
    // * 32 = 1344 records, far over the capacity, and each rank's total must be 1 + 40 * 3 + 6 =
    // 127.
    for (int call = 0; call < c.calls_per_rank + 2; ++call) {
      for (int rank = 0; rank < c.ranks; ++rank) {
        const std::string r = std::to_string(rank);
        std::string record;
        if (call == 0) {
          record = "operation:MPI_Init;rank:" + r + ";start:1.0";
          made[r] += 1;
        } else if (call == c.calls_per_rank + 1) {
          // This record already has a count, so whatever the pool dropped for the rank must be
          // added to the 5 and not replace it.
          record = "operation:MPI_Finalize;rank:" + r + ";start:9.0;dropped:5";
          made[r] += 1 + 5;
        } else {
          record = "operation:MPI_Send;rank:" + r + ";peer:1;dropped:2";
          made[r] += 1 + 2;
        }
        pool.append(record);
      }
      // Counts handed out by this drain must not appear again in the final one, or arrived would
      // exceed made.
      if (call == c.calls_per_rank / 2) take();  // one drain halfway
    }
    take();
    EXPECT_EQ(arrived, made);
    for (const auto& [rank, calls] : calls_arrived) {
      EXPECT_TRUE(calls.count("operation:MPI_Init")) << rank;
      EXPECT_TRUE(calls.count("operation:MPI_Finalize")) << rank;
    }
  }
}

TEST(TracePool, DroppedCountsJoinTheRecordsItem) {
  // An existing count is summed, 7 + 5 = 12. Without one the item is added at the end, and an
  // unreadable one such as dropped:x stays as it is while a new item follows.
  EXPECT_EQ(agent::with_more_dropped("operation:MPI_Send;rank:3;dropped:7", 5), "operation:MPI_Send;rank:3;dropped:12");
  EXPECT_EQ(agent::with_more_dropped("operation:MPI_Send;rank:3", 5), "operation:MPI_Send;rank:3;dropped:5");
  EXPECT_EQ(agent::with_more_dropped("operation:MPI_Send;dropped:x;rank:3", 1),
            "operation:MPI_Send;dropped:x;rank:3;dropped:1");
  EXPECT_EQ(agent::trace_rank("operation:MPI_Send;rank:12;peer:1"), "12");
  EXPECT_EQ(agent::trace_rank("operation:MPI_Send"), "");
  // A number too large for the counter reads as 0 instead of wrapping round.
  EXPECT_EQ(agent::trace_dropped("operation:MPI_Send;rank:12;dropped:99999999999999999999999"), 0u);
}

// The empty text is the pool's answer for "nothing there"; the consumer in the concurrent pool
// test below relies on it.
TEST(TracePool, PopOnAnEmptyPoolGivesTheEmptyText) {
  TracePool pool(agent::BUFFER_CAPACITY);
  EXPECT_EQ(pool.pop(), "");
  pool.append("operation:a");
  EXPECT_EQ(pool.pop(), "operation:a");
  EXPECT_EQ(pool.pop(), "");
  EXPECT_EQ(pool.size(), 0u);
}

// The case 98 + 3 passes the capacity by one, so only operation:0 falls out. In 100 + 150 the
// batch alone is larger than the pool, and just its own last 100 elements, operation:150 to
// operation:249, remain.
TEST(TracePool, AppendAllMatchesAppendingOneByOne) {
  struct Case {
    int already_held;
    int batch;
  } cases[] = {{0, 0}, {0, 3}, {98, 3}, {100, 1}, {40, 100}, {100, 150}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.already_held << " + " << c.batch);
    TracePool one_by_one(agent::BUFFER_CAPACITY), batched(agent::BUFFER_CAPACITY);
    for (const std::string& element : numbered(0, c.already_held)) {
      one_by_one.append(element);
      batched.append(element);
    }
    for (const std::string& element : numbered(c.already_held, c.already_held + c.batch)) {
      one_by_one.append(element);
    }
    batched.append_all(numbered(c.already_held, c.already_held + c.batch));
    EXPECT_EQ(drain(batched), drain(one_by_one));
  }
}

TEST(TracePool, CapacityZeroKeepsNothing) {
  TracePool pool(0);
  pool.append("operation:a");
  pool.append_all({"operation:b"});
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(pool.pop(), "");
}

TEST(PendingList, TakesNewestFirst) {
  PendingList list;
  EXPECT_FALSE(list.take().has_value());
  list.append("rank 1");
  list.append("rank 2");
  list.append("rank 3");
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(list.take(), "rank 3");
  // A text appended between two takes comes out before the older ones still waiting.
  list.append("rank 4");
  EXPECT_EQ(list.take(), "rank 4");
  EXPECT_EQ(list.take(), "rank 2");
  EXPECT_EQ(list.take(), "rank 1");
  EXPECT_FALSE(list.take().has_value());
  EXPECT_EQ(list.size(), 0u);
}

// An empty list answers with no value, so unlike in TracePool an empty text is an ordinary entry.
TEST(PendingList, KeepsTheEmptyText) {
  PendingList list;
  list.append("");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.take(), "");
}

// A bounded list makes room by dropping its oldest texts, each counted with its
// bookkeeping; the newest is kept whatever its length.
TEST(PendingList, ByteLimitDropsTheOldestAndCountsThem) {
  constexpr std::size_t O = agent::PENDING_TEXT_OVERHEAD;
  // A text of length n costs n + O. In the third case the fourth text brings the total to 41 + 4 *
  // O against a limit of 30 + 3 * O; one drop leaves 31 + 3 * O, still too much, so a second goes.
  // In the last case the first empty text pushes out a 500, because its O counts although its
  // length is 0.
  struct Case {
    std::size_t limit;
    std::vector<std::size_t> lengths;  // appended in this order
    std::vector<std::size_t> kept;     // lengths taken, newest first
    std::size_t dropped;
  } cases[] = {
      {3 * (10 + O), {10, 10, 10}, {10, 10, 10}, 0},
      {3 * (10 + O), {10, 10, 10, 10}, {10, 10, 10}, 1},
      {3 * (10 + O), {10, 10, 10, 11}, {11, 10}, 2},
      {100 + O, {1, 2, 3, 1000}, {1000}, 3},
      {0, {5, 6}, {6}, 1},
      {1000 + 2 * O, {500, 500, 0, 0}, {0, 0, 500}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", " << c.lengths.size() << " texts");
    PendingList list(c.limit);
    for (std::size_t length : c.lengths) list.append(std::string(length, 'x'));
    EXPECT_EQ(list.take_dropped(), c.dropped);
    // Reading the counter also resets it, so each drop is reported once.
    EXPECT_EQ(list.take_dropped(), 0u);
    std::vector<std::size_t> kept;
    while (auto text = list.take()) kept.push_back(text->size());
    EXPECT_EQ(kept, c.kept);
  }
  // Taking gives the room back.
  PendingList list(2 * (10 + O));
  // The limit holds exactly two such texts, so room not given back by a take would soon show as a
  // drop or a failed take.
  for (int i = 0; i < 1000; ++i) {
    list.append(std::string(10, 'a'));
    list.append(std::string(10, 'b'));
    ASSERT_EQ(list.take(), std::string(10, 'b'));
    ASSERT_EQ(list.take(), std::string(10, 'a'));
  }
  EXPECT_EQ(list.take_dropped(), 0u);
}

// Producers append "<producer>:<sequence>"; the one consumer takes until it has seen
// every text. Each producer's texts must come out whole and exactly once.
TEST(PendingList, ProducersAndAConsumerAtOnce) {
  constexpr int PRODUCERS = 4, EACH = 2000;
  PendingList list;
  std::vector<std::thread> producers;
  for (int p = 0; p < PRODUCERS; ++p) {
    // p is captured by value because the loop changes it while the threads run.
    producers.emplace_back([&list, p] {
      for (int i = 0; i < EACH; ++i) list.append(std::to_string(p) + ":" + std::to_string(i));
    });
  }
  std::set<std::string> seen;
  // Ends only when all 4 * 2000 = 8000 different texts have been seen. Order is not checked, as
  // newest-first taking mixes it.
  while (seen.size() < static_cast<std::size_t>(PRODUCERS * EACH)) {
    if (auto text = list.take()) {
      EXPECT_TRUE(seen.insert(*text).second) << *text;
    } else {
      std::this_thread::yield();
    }
  }
  for (std::thread& t : producers) t.join();
  EXPECT_EQ(list.size(), 0u);
}

// With drops allowed, what the consumer pops must still be in each producer's order,
// with no record twice, and the pool never beyond its capacity.
TEST(TracePool, ProducersAndAConsumerAtOnce) {
  constexpr int PRODUCERS = 4, EACH = 5000;
  TracePool pool(agent::BUFFER_CAPACITY);
  std::atomic<int> running{PRODUCERS};
  std::vector<std::thread> producers;
  for (int p = 0; p < PRODUCERS; ++p) {
    producers.emplace_back([&pool, &running, p] {
      for (int i = 0; i < EACH; ++i) {
        // Every tenth record goes through append_all, so that both ways in compete with each other
        // and with pop.
        if (i % 10 == 0) {
          pool.append_all({std::to_string(p) + ":" + std::to_string(i)});
        } else {
          pool.append(std::to_string(p) + ":" + std::to_string(i));
        }
      }
      // Comes after the producer's last append, so once the consumer reads 0 no more records can
      // arrive.
      running.fetch_sub(1);
    });
  }
  std::map<int, int> last_seen;
  const auto check = [&last_seen](const std::string& record) {
    const auto colon = record.find(':');
    ASSERT_NE(colon, std::string::npos) << record;
    const int producer = std::stoi(record.substr(0, colon));
    const int sequence = std::stoi(record.substr(colon + 1));
    auto [it, fresh] = last_seen.emplace(producer, sequence);
    if (!fresh) {
      // Gaps are fine, since records may be dropped, but a repeated or late sequence number is not
      // greater than the last one seen.
      EXPECT_GT(sequence, it->second) << record;
      it->second = sequence;
    }
  };
  while (running.load() > 0) {
    EXPECT_LE(pool.size(), agent::BUFFER_CAPACITY);
    const std::string record = pool.pop();
    if (record.empty()) {
      std::this_thread::yield();
    } else {
      check(record);
    }
  }
  for (std::thread& t : producers) t.join();
  for (const std::string& record : drain(pool)) check(record);
  // Guards against a run in which no record reached the check.
  EXPECT_FALSE(last_seen.empty());
}

}  // namespace
