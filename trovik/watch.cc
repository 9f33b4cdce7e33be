/*
 * Hands out slots of a fixed, process-wide table to threads and lets another thread read what a
 * slot's owner is blocked in. A thread claims its slot on first use, keeps the pointer in
 * thread-local storage, and its exit frees the slot. Readers walk only the part of the table ever
 * claimed. The copy of a call takes no lock: the generation is read first, the fields next, and
 * the generation again to prove that they belong together.
 */
#include "watch.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace trovik {
namespace {

constinit ThreadState g_states[kMaxThreads];
constinit std::atomic<size_t> g_used{0};

// Gives the state back when its thread ends. A thread_local with a destructor: glibc
// runs it at the thread's exit, the main thread's at exit() too.
struct Owner {
  ThreadState* state = nullptr;
  ~Owner() {
    if (state != nullptr) state->taken.store(false, std::memory_order_release);
  }
};

// Initial-exec: the library is preloaded, so its thread-local storage is in the static
// block and each access is one load relative to the thread pointer.
__attribute__((tls_model("initial-exec"))) thread_local ThreadState* t_state = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool t_no_state = false;
thread_local Owner t_owner;

ThreadState* claim() {
  for (size_t i = 0; i < kMaxThreads; ++i) {
    bool expected = false;
    // The plain load skips taken slots without a costlier exchange. Acquire pairs with the release
    // in ~Owner, so the previous owner's writes are visible here.
    if (g_states[i].taken.load(std::memory_order_relaxed) ||
        !g_states[i].taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      continue;
    }
    size_t used = g_used.load(std::memory_order_relaxed);
    // Raises the high-water mark and never lowers it: claiming slot 2 moves 1 to 3, but leaves a 5
    // set by another thread alone.
    while (used < i + 1 && !g_used.compare_exchange_weak(used, i + 1, std::memory_order_release)) {
    }
    // A reused slot still holds its last owner's values. The generation is deliberately not among
    // those reset: it runs on, so reported_generation cannot match a new owner's call.
    g_states[i].tid = static_cast<pid_t>(::syscall(SYS_gettid));
    g_states[i].depth = 0;
    return &g_states[i];
  }
  return nullptr;
}

}  // namespace

ThreadState* this_thread_state() {
  if (t_state != nullptr) return t_state;
  if (t_no_state) return nullptr;
  t_state = claim();
  if (t_state == nullptr) {
    // Remembered so that later calls skip the table scan; the thread stays without a state even if
    // a slot is freed.
    t_no_state = true;
    return nullptr;
  }
  t_owner.state = t_state;
  return t_state;
}

ThreadState* thread_states() { return g_states; }
size_t thread_states_used() { return g_used.load(std::memory_order_acquire); }

uint64_t total_left_out() {
  uint64_t total = 0;
  const size_t used = thread_states_used();
  for (size_t i = 0; i < used; ++i) total += g_states[i].left_out.load(std::memory_order_relaxed);
  return total;
}

namespace {

void copy_name(const NameEntry* entry, char* out, int32_t& size, int32_t& index) {
  std::memcpy(out, entry->name, kNameSize);
  out[kNameSize - 1] = '\0';
  size = entry->size;
  index = entry->index;
}

}  // namespace

// Expects a fresh `finding`, since request_count is only incremented; after false it may be partly
// filled.
bool snapshot(ThreadState& state, int64_t deadline_ns, Finding& finding, uint64_t& generation) {
  generation = state.generation.load(std::memory_order_acquire);
  // Generation 7 is a call in flight, 8 its end, 9 the next call; once 7 is reported, only 9
  // passes.
  if ((generation & 1) == 0 || generation == state.reported_generation) return false;
  const InFlight& call = state.in_flight;
  if (call.start_ns > deadline_ns) return false;

  Event& event = finding.event;
  event.call = call.call;
  event.request_call = call.request_call;
  event.items = call.items & (kPeer | kTag | kRoot | kSource | kRequest | kComm | kWin);
  event.peer = call.peer;
  event.tag = call.tag;
  event.root = call.root;
  event.source = call.source;
  event.start_ns = call.start_ns;
  if ((call.items & kComm) && call.comm != nullptr) {
    copy_name(call.comm, event.comm, event.comm_size, event.comm_index);
  } else {
    event.items &= static_cast<uint16_t>(~kComm);
  }
  if ((call.items & kWin) && call.win != nullptr) {
    int32_t size = 0, index = 0;
    copy_name(call.win, event.win, size, index);
  } else {
    event.items &= static_cast<uint16_t>(~kWin);
  }
  finding.tid = state.tid;
  finding.registers = state.registers;
  finding.state = &state;
  finding.generation = generation;

  // What a wait on several requests waits for: those of its requests not completed yet
  // (MPI makes a completed one MPI_REQUEST_NULL).
  if (call.requests != nullptr && call.request_count > 0) {
    const Abi& abi = process_abi();
    // The array's stride: element 3 is at byte 12 for Fortran, at 24 with 8-byte C handles.
    const size_t width = call.fortran_requests ? sizeof(int32_t) : abi.description().handle_size;
    for (int32_t i = 0; i < call.request_count; ++i) {
      const void* at = static_cast<const char*>(call.requests) + static_cast<size_t>(i) * width;
      RequestKey key;
      if (call.fortran_requests) {
        int32_t handle;
        std::memcpy(&handle, at, sizeof handle);
        if (handle == abi.description().fortran_request_null) continue;
        key = kFortranKey | static_cast<uint32_t>(handle);
      } else {
        key = abi.load(at);
        if (abi.is_null_request(key)) continue;
      }
      // Goes on past the limit to count: 11 pending requests give 8 named and 3 more.
      if (finding.request_count == kMaxNamedRequests) {
        ++finding.more_requests;
        continue;
      }
      NamedRequest& named = finding.requests[finding.request_count++];
      named.known = recall_request(key, named.info);
    }
  }

  // Keeps the copying above from being reordered after the second generation read.
  std::atomic_thread_fence(std::memory_order_acquire);
  return state.generation.load(std::memory_order_relaxed) == generation;
}

}  // namespace trovik
