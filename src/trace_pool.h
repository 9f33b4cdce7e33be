// The node master's buffers between the connection threads (producers) and the
// report and status threads (consumers).
//
// Each buffer has a lock of its own, held for exactly one operation and never while
// the caller logs or posts. Every operation may be called from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace agent {

// How many trace records the node master keeps between two drains.
inline constexpr std::size_t BUFFER_CAPACITY = 100;

// A bounded first-in-first-out list of trace records. When full, the oldest record
// makes room for the new one, silently: traces are a sample, not a ledger.
class TracePool final {
 public:
  // A pool of capacity 0 keeps nothing.
  explicit TracePool(std::size_t capacity);
  TracePool(const TracePool&) = delete;
  TracePool& operator=(const TracePool&) = delete;

  // Adds `element` at the newest end, dropping the oldest when the pool is full.
  void append(std::string element);
  // The same as append() of each element in turn, under one acquisition of the lock.
  // A caller that holds more than capacity() records may pass only the newest
  // capacity() of them: the others would be dropped within this very call.
  void append_all(std::vector<std::string> elements);
  // Removes and returns the oldest record; "" when the pool is empty.
  std::string pop();
  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  // Called with mutex_ held.
  void push_locked(std::string&& element);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<std::string> elements_;  // guarded by mutex_; oldest at the front
};

// An unbounded list of texts taken newest first (the status and deadlock lists).
class PendingList final {
 public:
  PendingList() = default;
  PendingList(const PendingList&) = delete;
  PendingList& operator=(const PendingList&) = delete;

  void append(std::string element);
  // Removes and returns the newest text; nothing when the list is empty.
  std::optional<std::string> take();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> elements_;  // guarded by mutex_; newest at the back
};

}  // namespace agent
