// What one wrapped MPI call records: the hand-written half of every wrapper that
// generate_wrappers.py writes from calls.table. A wrapper makes an Intercept, hands it
// the parameters that have a role in its row (peer(), comm(), data(), ...), brackets
// the real call with enter() (calls that can block) and returned(), and hands it what
// the call gave back (matched(), flag(), made_request(), ...); the Intercept's end
// publishes the trace record when the call is traced.
//
// An Intercept is off (false) before MPI_Init has succeeded and after MPI_Finalize,
// under an MPI the library does not know, on a thread beyond kMaxThreads, and inside
// another wrapped call on the same thread: the wrapper then passes its call on as it
// came and nothing more.
//
// The cost of a call beyond the budget (most calls of a busy rank) is what the
// constructor, the describing setters, enter() and returned() do: a few loads and
// stores into the thread's own ThreadState (watch.h), one lookup in its name cache
// (names.h), one coarse clock read for a call that can block. Only a traced call reads
// the precise clock, asks MPI for the datatype's name and queues a record.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "event.h"
#include "mpi_abi.h"
#include "names.h"
#include "real_mpi.h"
#include "requests.h"
#include "send_budget.h"
#include "stack.h"
#include "watch.h"

namespace trovik {

inline constexpr int kSuccess = 0;  // MPI_SUCCESS under every ABI
// What a wrapped C call returns when the process has no such MPI function at all, and
// so no MPI whose error codes could apply: any value but MPI_SUCCESS.
inline constexpr int kNoRealFunction = 16;

enum class Binding : uint8_t { kC, kFortran };

// The library's state, set up by MPI_Init (trovik.cc).
extern std::atomic<bool> g_tracing;  // from MPI_Init until MPI_Finalize
extern Abi g_abi;                    // written before g_tracing is set, read-only after
extern SendBudget g_budget;

inline int64_t clock_ns(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return now.tv_sec * 1'000'000'000 + now.tv_nsec;
}
inline int64_t monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }
// A few nanoseconds where CLOCK_MONOTONIC costs twenty, to the jiffy: what a watched
// call's start needs.
inline int64_t coarse_ns() { return clock_ns(CLOCK_MONOTONIC_COARSE); }

// A status to pass to the real call: the caller's, or one of the library's own when
// the caller ignores it, so that the message's source and tag can be read.
class StatusOf {
 public:
  explicit StatusOf(void* given) : used_(given == nullptr || g_abi.status_ignored(given) ? own_ : given) {}
  StatusOf(const StatusOf&) = delete;
  StatusOf& operator=(const StatusOf&) = delete;
  void* get() const { return used_; }
  int source() const { return g_abi.status_source(used_); }
  int tag() const { return g_abi.status_tag(used_); }

 private:
  alignas(8) unsigned char own_[kMaxStatusSize];  // written by the call before it is read
  void* used_;
};

// Whether `status` is one of the places this MPI's Fortran bindings keep
// MPI_STATUS_IGNORE at.
bool fortran_status_ignored(const void* status);

// The same for a Fortran status (an array of integers, mpi_f08's type alike).
class FortranStatusOf {
 public:
  explicit FortranStatusOf(void* given) : used_(fortran_status_ignored(given) ? own_ : given) {}
  FortranStatusOf(const FortranStatusOf&) = delete;
  FortranStatusOf& operator=(const FortranStatusOf&) = delete;
  void* get() const { return used_; }
  int source() const { return field(g_abi.description().fortran_status_source); }
  int tag() const { return field(g_abi.description().fortran_status_tag); }

 private:
  int field(size_t index) const {
    int32_t value;
    std::memcpy(&value, static_cast<const char*>(used_) + index * sizeof(int32_t), sizeof value);
    return value;
  }
  int32_t own_[kMaxFortranStatusSize];  // written by the call before it is read
  void* used_;
};

// The table key of the request at `request` (0 for none or MPI_REQUEST_NULL).
inline RequestKey request_key(const void* request) {
  if (request == nullptr) return 0;
  const Handle handle = g_abi.load(request);
  return g_abi.is_null_request(handle) ? 0 : handle;
}
inline RequestKey request_key_fortran(const void* request) {
  int32_t handle;
  std::memcpy(&handle, request, sizeof handle);
  return handle == g_abi.description().fortran_request_null ? 0 : kFortranKey | static_cast<uint32_t>(handle);
}

// A Fortran wrapper whose real symbol the process lacks: MPI_ERR_OTHER's stand-in.
void no_real_fortran(const RealSymbol& symbol, void* ierr);

class Intercept {
 public:
  // `always_traced`: MPI_Init and MPI_Finalize, traced whatever the budget.
  explicit Intercept(Call call, Binding binding = Binding::kC, bool always_traced = false) {
    if (!g_tracing.load(std::memory_order_acquire)) return;
    ThreadState* state = this_thread_state();
    if (state == nullptr || state->depth != 0) return;
    state_ = state;
    ++state->depth;
    InFlight& f = state->in_flight;
    f.call = call;
    f.items = 0;
    f.requests = nullptr;
    (void)binding;  // both bindings are described alike; the setters' names say which handles they take
    if (always_traced) g_budget.spend();
    traced_ = always_traced || g_budget.take();
    if (traced_) {
      precise_start_ns_ = monotonic_ns();
    } else {
      state->count_left_out();
    }
  }
  ~Intercept() {
    if (state_ == nullptr) return;
    if (traced_) publish();
    --state_->depth;
  }
  Intercept(const Intercept&) = delete;
  Intercept& operator=(const Intercept&) = delete;

  explicit operator bool() const { return state_ != nullptr; }

  // ---- the call as given
  void peer(int rank) { set(kPeer, f().peer, g_abi.rank_or_name(rank)); }
  void source(int rank) { set(kSource, f().source, g_abi.rank_or_name(rank)); }
  void root(int rank) { set(kRoot, f().root, g_abi.rank_or_name(rank)); }
  void tag(int tag) { set(kTag, f().tag, g_abi.tag_or_name(tag)); }
  void count(int count) { set(kCount, f().count, count); }
  void datatype(Handle type) {
    f().items |= kDatatype;
    f().datatype = g_abi.handle(type);
    f().datatype_fortran = false;
  }
  void datatype_fortran(int type) {
    f().items |= kDatatype;
    f().datatype = static_cast<uint32_t>(type);
    f().datatype_fortran = true;
  }
  void data(int count, Handle type) {
    this->count(count);
    datatype(type);
  }
  void data_fortran(int count, int type) {
    this->count(count);
    datatype_fortran(type);
  }
  void comm(Handle given) {
    const Handle comm = g_abi.handle(given);
    if (g_abi.is_null_comm(comm)) return;
    comm_key_ = comm;
    f().comm = state_->names.find(comm, NameKind::kComm);
    f().items |= kComm;
  }
  void comm_fortran(int comm) {
    comm_key_ = kFortranKey | static_cast<uint32_t>(comm);
    f().comm = state_->names.find(comm_key_, NameKind::kComm);
    f().items |= kComm;
  }
  void win(Handle given) {
    f().win = state_->names.find(g_abi.handle(given), NameKind::kWin);
    f().items |= kWin;
  }
  void win_fortran(int win) {
    f().win = state_->names.find(kFortranKey | static_cast<uint32_t>(win), NameKind::kWin);
    f().items |= kWin;
  }
  bool in_place(const void* buffer) const { return g_abi.in_place(buffer); }
  // The requests a multi-request call completes, for a finding while it waits.
  void requests(int count, const void* array) { set_requests(count, array, false); }
  void requests_fortran(int count, const void* array) { set_requests(count, array, true); }

  // ---- around the real call
  // Marks the call in flight for the watch; only calls that can block. Always inlined:
  // the registers it keeps (stack.h) must be those of the wrapper's frame, which stays
  // while the real call runs.
  __attribute__((always_inline)) void enter() {
    trovik_capture_registers(&state_->registers);
    state_->begin(coarse_ns());
  }
  void returned(int rc) {
    if (state_->in_call()) state_->end();
    if (traced_) duration_ns_ = monotonic_ns() - precise_start_ns_;
    if (rc != kSuccess) set(kError, f().error, rc);
  }

  // A call that began before its Intercept (MPI_Init, before tracing could start).
  void started_at(int64_t start_ns) { precise_start_ns_ = start_ns; }

  // ---- what the call gave back
  void flag(int flag) { set(kFlag, f().flag, flag); }
  void index(int index) { set(kIndex, f().index, index); }
  void outcount(int count) { set(kOutcount, f().outcount, count); }
  bool found() const { return (f().items & kFlag) && f().flag != 0; }
  template <typename Status>
  void matched(const Status& status) {
    peer(status.source());
    tag(status.tag());
  }
  template <typename Status>
  void matched_source(const Status& status) {
    source(status.source());
  }
  void made_request(RequestKey key, bool persistent);
  // Names the request a call waits for or starts (what made it, with whom).
  void recall(RequestKey key);
  // A wait's request completed: a received message's source and tag are read.
  template <typename Status>
  void completed(RequestKey key, const Status& status) {
    if (received()) matched(status);
    forget_request(key);
  }
  void completed(RequestKey key) { forget_request(key); }
  // A test's answer: the request is named when the call is traced.
  template <typename Status>
  void tested(RequestKey key, const Status& status) {
    if (traced_) recall(key);
    if (!found()) return;
    if (received()) matched(status);
    forget_request(key);
  }
  void tested(RequestKey key) {
    if (traced_) recall(key);
    if (found()) forget_request(key);
  }

 private:
  InFlight& f() const { return state_->in_flight; }
  void set(uint16_t item, int32_t& field, int32_t value) {
    f().items |= item;
    field = value;
  }
  void set_requests(int count, const void* array, bool fortran) {
    f().requests = array;
    f().request_count = count;
    f().fortran_requests = fortran;
  }
  // Whether the request this call completes was made by a receive.
  bool received() const {
    const InFlight& call = f();
    return (call.items & kRequest) &&
           (call.request_call == Call::kIrecv || call.request_call == Call::kImrecv ||
            call.request_call == Call::kRecvInit);
  }
  void publish();  // queues the trace record (intercept.cc)

  ThreadState* state_ = nullptr;
  bool traced_ = false;
  Handle comm_key_ = 0;
  int64_t precise_start_ns_ = 0;
  int64_t duration_ns_ = 0;
};

// Queues a traced call's record for the writer (trovik.cc). Any thread.
void publish_event(Event& event);

// MPI_Init and MPI_Init_thread, in either binding: `real` runs the real call and
// returns its error code; tracing starts once it has succeeded.
int start_tracing_after(Call call, int rc, int64_t start_ns);
template <typename Real>
int initialize(Call call, Real&& real) {
  const int64_t start = monotonic_ns();
  return start_tracing_after(call, real(), start);
}

// MPI_Finalize, in either binding: watched and traced as a wait, then tracing stops.
// Inside another wrapped call (MPICH's Fortran binding calling its C one) it is passed on.
void stop_tracing();
template <typename Real>
int finalize(Real&& real) {
  int rc;
  {
    Intercept call(Call::kFinalize, Binding::kC, true);
    if (!call) return real();
    call.comm(g_abi.comm_world());
    call.enter();
    rc = real();
    call.returned(rc);
  }
  stop_tracing();
  return rc;
}

}  // namespace trovik
