// The deadlock watch: what each thread of the rank is in the middle of, and the
// findings made of calls that stay blocked too long.
//
// Every thread that calls MPI gets a ThreadState of its own from a fixed table, on its
// first wrapped call (kernel thread id looked up once then, with gettid()), and gives it
// back when it ends. A wrapped call describes itself in its thread's InFlight while no
// call is in flight there; a call that can block (kinds kBlocking, kProbe, kWait and
// kFinalize) then marks it in flight by making its generation odd (begin()), and even
// again when the real call has returned (end()). That is all a call pays: two stores
// and a coarse clock read, no lock.
//
// How a finding is made, and on which thread: the writer thread (trovik.cc) calls
// find_blocked() about every quarter of a second. For each thread whose call has been
// in flight longer than the interval and was not reported yet, it copies the InFlight
// (the generation read before and after the copy must agree, else the call has just
// ended and is left alone), looks up what a wait waits for, and hands the Finding to
// its caller, which formats it (record.h, format_deadlock) and sends it. A call is
// reported at most once (its generation is remembered). The blocked thread itself
// does nothing for a finding; the Finding names it by its kernel thread id
// (Finding::tid), for whatever must be learnt of it while it is still blocked.
//
// Where a finding's call was made: the call keeps a copy of a few registers as it
// begins (ThreadState::registers, stack.h), the Finding carries it, and the writer
// unwinds the blocked thread's stack from it, with no lock and nothing asked of the
// thread; still_in_call() afterwards tells whether the call stayed blocked all along,
// and so whether what was read is its stack.
//
// A wrapped call made while another is on the same thread's stack (an MPI whose
// Fortran binding calls its C one, a signal handler calling MPI) is passed on
// untouched: ThreadState::depth counts them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "event.h"
#include "mpi_abi.h"
#include "names.h"
#include "requests.h"
#include "stack.h"

namespace trovik {

// The most threads of one rank that call MPI at once; a thread beyond them is not
// watched or traced, and its calls are passed on untouched.
inline constexpr size_t kMaxThreads = 512;
// The requests of a multi-request wait a finding names; the rest are counted.
inline constexpr size_t kMaxNamedRequests = 8;

// One call as its thread describes it. Written by its own thread only, and only while
// the thread's generation is even; read by the writer thread while it is odd.
struct InFlight {
  Call call = Call::kInit;
  Call request_call = Call::kInit;  // with kRequest: what made the request a wait completes
  uint16_t items = 0;               // event.h's Item bits
  int32_t peer = 0;
  int32_t tag = 0;
  int32_t root = 0;
  int32_t source = 0;
  int32_t count = 0;
  int32_t flag = 0;
  int32_t index = 0;
  int32_t outcount = 0;
  int32_t error = 0;
  const NameEntry* comm = nullptr;  // with kComm; this thread's entry (names.h)
  const NameEntry* win = nullptr;   // with kWin
  Handle datatype = 0;              // with kDatatype, asked for its name only when traced
  bool datatype_fortran = false;
  int64_t start_ns = 0;             // CLOCK_MONOTONIC_COARSE, when the call began
  // A wait on several requests: the caller's array, read by a finding.
  const void* requests = nullptr;
  int32_t request_count = 0;
  bool fortran_requests = false;
};

struct ThreadState {
  std::atomic<uint64_t> generation{0};  // odd while a watched call is in flight
  InFlight in_flight;
  pid_t tid = 0;                        // the kernel's id of the thread
  int depth = 0;                        // wrapped calls on the thread's stack
  // Calls of this thread left out of the trace. Only the thread adds (a load and a
  // store, no lock); the writer thread reads the total. Never reset, also when the
  // state passes to another thread, so that the sum over all states only grows.
  std::atomic<uint64_t> left_out{0};
  NameCache names;
  Registers registers;                  // of the frame of the call in flight; as in_flight
  uint64_t reported_generation = 0;     // writer thread only
  std::atomic<bool> taken{false};

  void begin(int64_t now_coarse_ns) {
    in_flight.start_ns = now_coarse_ns;
    generation.store(generation.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  void end() {
    generation.store(generation.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    // What the thread writes next must not be seen before the call is seen to end.
    std::atomic_thread_fence(std::memory_order_release);
  }
  bool in_call() const { return (generation.load(std::memory_order_relaxed) & 1) != 0; }
  void count_left_out() { left_out.store(left_out.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
};

// The calling thread's state; nullptr when every state is taken. The first call of a
// thread claims one.
ThreadState* this_thread_state();

// One request a blocked wait waits for.
struct NamedRequest {
  RequestInfo info;
  bool known = false;  // the request's making was seen
};

// A call blocked for longer than the interval.
struct Finding {
  Event event;     // the call, with its start; the trace record's items
  pid_t tid = 0;   // the blocked thread
  NamedRequest requests[kMaxNamedRequests];
  size_t request_count = 0;  // named in `requests`
  size_t more_requests = 0;  // pending beyond them
  Registers registers;       // where its stack is read from
  const ThreadState* state = nullptr;
  uint64_t generation = 0;   // of the call, in `state`
};

// Whether the call of `finding` is still the one in flight on its thread: then its
// frames stood where they are since the snapshot.
inline bool still_in_call(const Finding& finding) {
  std::atomic_thread_fence(std::memory_order_acquire);
  return finding.state != nullptr && finding.state->generation.load(std::memory_order_relaxed) == finding.generation;
}

// On the writer thread: calls `report` for every call in flight since before
// `now_ns - interval_ns` (CLOCK_MONOTONIC_COARSE) that was not reported yet, until it
// returns false (no room to send more now: those calls stay for the next round).
template <typename Report>
void find_blocked(int64_t now_ns, int64_t interval_ns, Report&& report);

// The sum of every state's left_out. Any thread.
uint64_t total_left_out();

// ---- for find_blocked ----------------------------------------------------------------

ThreadState* thread_states();
size_t thread_states_used();  // states ever claimed, from the first
// Copies `state`'s call into `finding` when it is in flight, blocked since before
// `deadline_ns` and not reported; false otherwise or when the call ended meanwhile.
bool snapshot(ThreadState& state, int64_t deadline_ns, Finding& finding, uint64_t& generation);

template <typename Report>
void find_blocked(int64_t now_ns, int64_t interval_ns, Report&& report) {
  ThreadState* states = thread_states();
  const size_t used = thread_states_used();
  for (size_t i = 0; i < used; ++i) {
    Finding finding;
    uint64_t generation = 0;
    if (!snapshot(states[i], now_ns - interval_ns, finding, generation)) continue;
    if (!report(finding)) return;
    states[i].reported_generation = generation;
  }
}

}  // namespace trovik
