// How many trace records the ranks of one node send per second, together.
//
// The node master keeps BUFFER_CAPACITY (100) trace records between two of its
// one-second drains, for its whole node, and would drop the oldest beyond them. So
// the node's ranks share one budget of kPerSecond records a second, kept in a page of
// shared memory beside the node master's socket ("$ROOT_DIR/trovik.budget"): what a
// rank cannot send it does not trace, and counts, so that drops are counted where the
// calls are made, whatever the number of ranks on the node. A rank that cannot map the
// page (no ROOT_DIR, a directory it cannot write) keeps a budget of its own.
//
// A call that draws nothing (the budget is spent) costs one load of the shared line;
// drawing costs an atomic decrement, kPerSecond times a second for the whole node.
// MPI_Init and MPI_Finalize are always traced and spend from the budget all the same,
// below zero if need be, so that a node's ranks starting together do not add their
// MPI_Init records on top of a full second's budget. Deadlock findings draw nothing.
#pragma once

#include <atomic>
#include <cstdint>

namespace trovik {

class SendBudget {
 public:
  static constexpr int64_t kPerSecond = 100;
  static constexpr int64_t kPeriodNs = 1'000'000'000;

  // The budget as the node's ranks share it: in shared memory, or this process's.
  struct Shared {
    std::atomic<int64_t> left{0};
    std::atomic<int64_t> last_refill_ns{0};  // CLOCK_MONOTONIC, the same for every process of the node
  };
  static_assert(std::atomic<int64_t>::is_always_lock_free, "shared between processes");

  constexpr SendBudget() = default;
  SendBudget(const SendBudget&) = delete;
  SendBudget& operator=(const SendBudget&) = delete;

  // Before the first take(), from MPI_Init: draw on `shared` (a page mapped by every
  // rank of the node) instead of this process's own budget.
  void share(Shared* shared) { shared_.store(shared, std::memory_order_release); }

  // On any calling thread: whether one more call may be traced.
  bool take() {
    Shared& budget = *shared_.load(std::memory_order_relaxed);
    return budget.left.load(std::memory_order_relaxed) > 0 && budget.left.fetch_sub(1, std::memory_order_relaxed) > 0;
  }

  // A record traced whatever the budget (MPI_Init, MPI_Finalize).
  void spend() { shared_.load(std::memory_order_relaxed)->left.fetch_sub(1, std::memory_order_relaxed); }

  // On the one thread of each rank that keeps time (its writer): a full budget once a
  // period has passed since the last refill of any rank of the node. What MPI_Init and
  // MPI_Finalize spent below zero stays spent.
  void refill(int64_t now_ns) {
    Shared& budget = *shared_.load(std::memory_order_relaxed);
    int64_t last = budget.last_refill_ns.load(std::memory_order_relaxed);
    if (last != 0 && now_ns - last < kPeriodNs) return;
    if (!budget.last_refill_ns.compare_exchange_strong(last, now_ns, std::memory_order_relaxed)) return;
    int64_t left = budget.left.load(std::memory_order_relaxed);
    while (!budget.left.compare_exchange_weak(left, left < 0 ? left + kPerSecond : kPerSecond,
                                              std::memory_order_relaxed)) {
    }
  }

 private:
  Shared own_;
  std::atomic<Shared*> shared_{&own_};
};

}  // namespace trovik
