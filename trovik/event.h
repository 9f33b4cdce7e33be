// One intercepted MPI call as libtrovik.so keeps it between the call and the
// background thread that writes it out, and the bounded ring it waits in.
//
// An Event is filled on the calling thread with plain copies only (no allocation,
// no formatting); record.cc turns it into text later, on the writer thread. All
// members start as zero bytes, so that a ring of them in static storage costs no
// memory until it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "calls.gen.h"

namespace trovik {

// Which of the optional items an Event carries, as bits of Event::items.
enum Item : uint16_t {
  kPeer = 1 << 0,      // the other rank of a point-to-point call
  kTag = 1 << 1,
  kRoot = 1 << 2,      // the root of a rooted collective
  kCount = 1 << 3,     // elements, or requests for the multi-request calls
  kDatatype = 1 << 4,
  kSource = 1 << 5,    // where MPI_Sendrecv's incoming message came from
  kRequest = 1 << 6,   // the call that made the request a wait or test completed
  kFlag = 1 << 7,      // the answer of a test or MPI_Iprobe
  kIndex = 1 << 8,     // the request that MPI_Waitany or MPI_Testany completed
  kError = 1 << 9,     // the call returned something other than MPI_SUCCESS
  kComm = 1 << 10,     // comm, comm_size and comm_index are known
  kWin = 1 << 11,      // the window of a one-sided call, by name
  kOutcount = 1 << 12, // the requests MPI_Waitsome or MPI_Testsome completed
};

// Ranks and tags with a special meaning in MPI, whose numbers differ between
// MPIs: an Event holds these instead, and records name them
// ("peer:MPI_ANY_SOURCE").
inline constexpr int32_t kAnySource = INT32_MIN;
inline constexpr int32_t kProcNull = INT32_MIN + 1;
inline constexpr int32_t kRootRank = INT32_MIN + 2;  // MPI_ROOT
inline constexpr int32_t kAnyTag = INT32_MIN + 3;

// Names as MPI gives them: at most this many bytes, NUL-terminated.
inline constexpr size_t kNameSize = 64;

struct Event {
  Call call = Call::kInit;
  Call request_call = Call::kInit;  // with kRequest
  uint16_t items = 0;
  int32_t peer = 0;
  int32_t tag = 0;
  int32_t root = 0;
  int32_t count = 0;
  int32_t source = 0;
  int32_t flag = 0;
  int32_t index = 0;
  int32_t error = 0;
  int32_t comm_size = 0;
  int32_t comm_index = 0;       // the communicator's Fortran handle, shown when it has no name
  int32_t outcount = 0;
  int64_t start_ns = 0;         // CLOCK_MONOTONIC
  int64_t duration_ns = 0;
  uint64_t dropped_before = 0;  // calls left out of the trace just before this one
  char datatype[kNameSize]{};  // with kDatatype; as MPI names it, cleaned only when written
  char comm[kNameSize]{};      // with kComm; "" for an unnamed communicator
  char win[kNameSize]{};       // with kWin; "" for an unnamed window
};

// A bounded first-in-first-out buffer of events between any number of calling
// threads and one writer thread. When it is full the oldest event makes room for
// the newest and is counted as dropped, together with the calls it counted: a
// caller never waits for the writer, and no count is lost.
template <size_t kCapacity>
class EventRing {
 public:
  // Adds `event`; returns true when the ring just became half full, the moment to
  // wake the writer early.
  bool push(const Event& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (head_ - tail_ == kCapacity) {
      dropped_ += 1 + slots_[tail_ % kCapacity].dropped_before;
      ++tail_;
    }
    slots_[head_ % kCapacity] = event;
    ++head_;
    return head_ - tail_ == kCapacity / 2;
  }

  // Moves up to `max` of the oldest events to `out`; returns how many. The
  // events dropped since the last take came just before the first one taken,
  // whose dropped_before counts them too. (A drop always makes room for a newer
  // event, so a count never waits without an event to carry it.)
  size_t take(Event* out, size_t max) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t taken = 0;
    for (; taken < max && tail_ != head_; ++taken, ++tail_) out[taken] = slots_[tail_ % kCapacity];
    if (taken > 0) {
      out[0].dropped_before += dropped_;
      dropped_ = 0;
    }
    return taken;
  }

  // Empties the ring without counting anything as dropped.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    tail_ = head_;
    dropped_ = 0;
  }

  bool empty() {
    std::lock_guard<std::mutex> lock(mutex_);
    return head_ == tail_;
  }

  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(head_ - tail_);
  }

 private:
  std::mutex mutex_;
  uint64_t head_ = 0;  // next to write
  uint64_t tail_ = 0;  // next to take
  uint64_t dropped_ = 0;
  Event slots_[kCapacity];
};

}  // namespace trovik
