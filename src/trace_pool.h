// The node master's buffers between the connection threads (producers) and the
// report and status threads (consumers).
//
// Each buffer has a lock of its own, held for exactly one operation and never while
// the caller logs or posts. Every operation may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

// How many trace records the node master keeps between two drains.
inline constexpr std::size_t BUFFER_CAPACITY = 100;

// A bounded first-in-first-out list of trace records. When full, the oldest record makes
// room for the new one, but not silently: the interception library's records carry a
// count of the calls left out before them ("dropped:N"), and a record dropped here is
// added, with the count it carried, to the next record of the same rank that leaves the
// pool, so that per rank records and counts still add up to the calls made. The records
// that begin and end a rank's trace (MPI_Init, MPI_Init_thread, MPI_Finalize) are kept
// while any other can go instead: a rank's last record, which collects what was dropped
// before it, is never the one dropped while the pool holds others.
class TracePool final {
 public:
  // A pool of capacity 0 keeps nothing.
  explicit TracePool(std::size_t capacity);
  TracePool(const TracePool&) = delete;
  TracePool& operator=(const TracePool&) = delete;

  // Adds `element` at the newest end, dropping the oldest when the pool is full.
  void append(std::string element);
  // The same as append() of each element in turn, under one acquisition of the lock.
  void append_all(std::vector<std::string> elements);
  // Removes and returns the oldest record; "" when the pool is empty.
  std::string pop();
  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  // Called with mutex_ held.
  void push_locked(std::string&& element);
  void drop_one_locked();

  // The most ranks whose dropped records are counted at once; beyond them (only a writer
  // that is not the library invents that many ranks) drops go uncounted.
  static constexpr std::size_t MAX_COUNTED_RANKS = 65536;

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<std::string> elements_;  // guarded by mutex_; oldest at the front
  // Per rank (its "rank:" value), the calls whose records were dropped here and not yet
  // added to a later record. Guarded by mutex_.
  std::map<std::string, std::uint64_t, std::less<>> dropped_;
};

// The rank a trace record names ("rank:<r>" after the first item), or "" when none.
std::string_view trace_rank(std::string_view record);
// The count a record carries in its "dropped:N" item, 0 when none.
std::uint64_t trace_dropped(std::string_view record);
// `record` with `more` added to its "dropped:N" item (which it gains when it had none).
std::string with_more_dropped(std::string record, std::uint64_t more);

// What the node master's status and deadlock lists hold at most: texts of this many
// bytes in all, each counted with PENDING_TEXT_OVERHEAD bytes more for its bookkeeping.
// The agents of a node send a few statuses of about 150 bytes each, and a deadlock
// finding is as small, so a real job stays far below; any process on the node can
// write to the collector, though, faster than the lists are drained, and without a
// bound it could fill the node master's memory. 16 receives of the largest size fit.
inline constexpr std::size_t PENDING_LIST_BYTES = 16 * 1024 * 1024;
inline constexpr std::size_t PENDING_TEXT_OVERHEAD = 64;

// A list of texts taken newest first (the status and deadlock lists).
class PendingList final {
 public:
  // Holds texts of at most `byte_limit` bytes in all (each counted with
  // PENDING_TEXT_OVERHEAD more); to make room, the oldest are dropped and counted. The
  // newest text is always kept, however long. The default holds any amount.
  explicit PendingList(std::size_t byte_limit = SIZE_MAX);
  PendingList(const PendingList&) = delete;
  PendingList& operator=(const PendingList&) = delete;

  void append(std::string element);
  // Removes and returns the newest text; nothing when the list is empty.
  std::optional<std::string> take();
  std::size_t size() const;
  // The count of texts dropped since the last call, which starts it again from 0.
  std::size_t take_dropped();

 private:
  const std::size_t byte_limit_;
  mutable std::mutex mutex_;
  std::deque<std::string> elements_;  // guarded by mutex_; newest at the back
  std::size_t bytes_ = 0;             // guarded by mutex_; counted as byte_limit_ counts
  std::size_t dropped_ = 0;           // guarded by mutex_
};

}  // namespace agent
