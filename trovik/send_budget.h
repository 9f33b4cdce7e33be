// How many trace records one rank sends per second.
//
// The node master forwards at most BUFFER_CAPACITY (100) trace records a second
// for its whole node and drops the rest, so a rank that sends more only burns
// its own cores (the writer formats and sends every record) and the node
// master's. A rank gets kPerSecond records a second: a program making fewer
// calls has every call traced, one making a million a second pays for 100
// records and one cheap count per call left out. The count travels in the next
// traced record as "dropped:N". Deadlock findings do not draw on the budget.
#pragma once

#include <atomic>
#include <cstdint>

namespace trovik {

class SendBudget {
 public:
  static constexpr int64_t kPerSecond = 100;
  static constexpr int64_t kPeriodNs = 1'000'000'000;

  constexpr SendBudget() = default;
  SendBudget(const SendBudget&) = delete;
  SendBudget& operator=(const SendBudget&) = delete;

  // On any calling thread: whether one more call may be traced; a call that may
  // not is counted as left out.
  bool take() {
    if (left_.load(std::memory_order_relaxed) > 0 && left_.fetch_sub(1, std::memory_order_relaxed) > 0) return true;
    left_out_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }

  // The calls left out since the last call of this, for the record traced next.
  uint64_t take_left_out() { return left_out_.exchange(0, std::memory_order_relaxed); }

  // On the one thread that keeps time (the writer): a full budget at the start
  // and again whenever a period has passed since the last refill.
  void refill(int64_t now_ns) {
    if (refilled_ && now_ns - last_refill_ns_ < kPeriodNs) return;
    refilled_ = true;
    last_refill_ns_ = now_ns;
    left_.store(kPerSecond, std::memory_order_relaxed);
  }

 private:
  std::atomic<int64_t> left_{0};
  std::atomic<uint64_t> left_out_{0};
  bool refilled_ = false;      // refill() only
  int64_t last_refill_ns_ = 0;  // refill() only
};

}  // namespace trovik
