// libtrovik.so: the MPI interception library that the agent preloads into every
// process it starts. It wraps the MPI calls of a rank (each MPI_X calls PMPI_X)
// and tells the node master's collector, over "$ROOT_DIR/server.sock", about
// completed calls (trace records) and about every call that stays blocked longer
// than DEADLOCK_INTERVAL seconds (a deadlock record). record.h gives both texts.
//
// One build serves Open MPI and the MPICH family: it includes no mpi.h, and
// mpi_abi.h describes what differs. The ABI is recognised once the real MPI_Init
// has succeeded; under an MPI it does not recognise, the library says so once on
// standard error and passes every call on untouched.
//
// The program comes first:
// - A wrapped call only copies a few values into an Event and pushes it into a
//   bounded ring; a writer thread formats and sends. A full ring drops its oldest
//   event and counts it, and the count travels in the next record written. No
//   MPI call ever waits for the socket.
// - A rank traces at most SendBudget::kPerSecond calls a second (send_budget.h);
//   the calls beyond are counted, not traced, but still watched for deadlocks.
//   MPI_Init, MPI_Init_thread and MPI_Finalize are always traced, so that a
//   rank's last record, with the count of what was left out, always arrives.
// - The library is preloaded into processes that have nothing to do with MPI (the
//   debugger server itself, shells, tools): it links no libmpi (the real entry
//   points are looked up as PMPI_* on first use), has no constructor, and starts
//   its thread only in MPI_Init. Until then it costs a mapping and nothing else.
// - With ROOT_DIR unset, no collector listening, or a collector gone, events are
//   dropped on the writer thread and a connect is retried at most once a second.
// - Deadlock records go on a connection of their own: the collector reads each
//   receive as one text and files a text holding "operation" anywhere as traces,
//   so the two kinds must never share a receive.
// - MPI_Finalize gives the writer up to half a second to send what is left.
// - A deadlock record says where the call was made (stack.h): a blocking call keeps
//   a copy of nine registers in its own frame, and only a finding unwinds from it.
//
// DEADLOCK_INTERVAL: whole seconds from 1 to 86400; unset, empty or anything else
// means 30.
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "collector_connection.h"
#include "event.h"
#include "mpi_abi.h"
#include "record.h"
#include "send_budget.h"
#include "stack.h"
#include "stack_text.h"

using trovik::Handle;

// The real entry points as this library calls them: every handle a Handle,
// statuses and requests untyped memory whose layout the Abi knows. Declared for
// their types only (see CALL_REAL); nothing here is linked.
extern "C" {
int PMPI_Init(int*, char***);
int PMPI_Init_thread(int*, char***, int, int*);
int PMPI_Finalize(void);
int PMPI_Comm_rank(Handle, int*);
int PMPI_Comm_size(Handle, int*);
int PMPI_Comm_get_name(Handle, char*, int*);
int PMPI_Comm_c2f(Handle);
int PMPI_Type_get_name(Handle, char*, int*);
int PMPI_Send(const void*, int, Handle, int, int, Handle);
int PMPI_Ssend(const void*, int, Handle, int, int, Handle);
int PMPI_Isend(const void*, int, Handle, int, int, Handle, void*);
int PMPI_Recv(void*, int, Handle, int, int, Handle, void*);
int PMPI_Irecv(void*, int, Handle, int, int, Handle, void*);
int PMPI_Sendrecv(const void*, int, Handle, int, int, void*, int, Handle, int, int, Handle, void*);
int PMPI_Probe(int, int, Handle, void*);
int PMPI_Iprobe(int, int, Handle, int*, void*);
int PMPI_Wait(void*, void*);
int PMPI_Test(void*, int*, void*);
int PMPI_Waitall(int, void*, void*);
int PMPI_Waitany(int, void*, int*, void*);
int PMPI_Testall(int, void*, int*, void*);
int PMPI_Testany(int, void*, int*, int*, void*);
int PMPI_Barrier(Handle);
int PMPI_Bcast(void*, int, Handle, int, Handle);
int PMPI_Reduce(const void*, void*, int, Handle, Handle, int, Handle);
int PMPI_Allreduce(const void*, void*, int, Handle, Handle, Handle);
int PMPI_Gather(const void*, int, Handle, void*, int, Handle, int, Handle);
int PMPI_Scatter(const void*, int, Handle, void*, int, Handle, int, Handle);
int PMPI_Allgather(const void*, int, Handle, void*, int, Handle, Handle);
int PMPI_Alltoall(const void*, int, Handle, void*, int, Handle, Handle);
}

#define TROVIK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using trovik::Call;
using trovik::CollectorConnection;
using trovik::Event;

constexpr size_t kRingCapacity = 1024;           // events waiting for the writer
constexpr size_t kMaxWatched = 64;               // blocking calls in flight at once
constexpr size_t kRequestSlots = 256;            // non-blocking requests remembered
constexpr size_t kMaxSavedRequests = 64;         // requests of one Waitany/Testany/Testall followed
constexpr int64_t kDefaultDeadlockSeconds = 30;
constexpr int64_t kIdleWaitNs = 250'000'000;     // the writer wakes at least this often
constexpr int kBackedUpPollMs = 10;              // waiting for room on a collector that is behind
constexpr int64_t kFinalizeFlushNs = 500'000'000;
constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int kSuccess = 0;                      // MPI_SUCCESS under every ABI
// What a wrapped call returns when the process has no such MPI function at all,
// and so no MPI whose error codes could apply: any value but MPI_SUCCESS.
constexpr int kNoRealFunction = 16;

int64_t clock_ns(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return now.tv_sec * kNsPerSecond + now.tv_nsec;
}

int64_t monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }

// A CLOCK_MONOTONIC time in nanoseconds, as the condition waits take it.
timespec monotonic_timespec(int64_t ns) { return timespec{ns / kNsPerSecond, ns % kNsPerSecond}; }

// Looks up the real MPI entry point behind one of ours. PMPI_* is never defined
// here, so a global lookup cannot land back in this library.
template <typename Fn>
Fn real_function(const char* pmpi_name) {
  void* symbol = dlsym(RTLD_DEFAULT, pmpi_name);
  if (symbol == nullptr) symbol = dlsym(RTLD_NEXT, pmpi_name + 1);  // "MPI_..."
  return reinterpret_cast<Fn>(symbol);
}

// Calls the real PMPI_<name>, or fails the call when this process has no MPI.
#define CALL_REAL(name, ...)                                               \
  [&]() -> int {                                                           \
    static const auto pmpi = real_function<decltype(&P##name)>("P" #name); \
    return pmpi != nullptr ? pmpi(__VA_ARGS__) : kNoRealFunction;          \
  }()

void* lookup_symbol(const char* symbol) { return dlsym(RTLD_DEFAULT, symbol); }

// ---------------------------------------------------------------------------
// State. Everything is constant-initialised: loading the library runs no code,
// and the ring and tables lie in zero pages until a rank uses them.

constinit std::atomic<bool> g_tracing{false};  // from MPI_Init until MPI_Finalize
// Written once in MPI_Init before g_tracing is set, read only after it was seen.
constinit trovik::Abi g_abi;
constinit int g_world_rank = -1;
constinit int64_t g_realtime_offset_ns = 0;
constinit int64_t g_deadlock_interval_ns = 0;

constinit trovik::EventRing<kRingCapacity> g_ring;
constinit trovik::SendBudget g_budget;

// Waking the writer early, and telling MPI_Finalize that it is done.
constinit pthread_mutex_t g_wake_mutex = PTHREAD_MUTEX_INITIALIZER;
constinit pthread_cond_t g_wake = PTHREAD_COND_INITIALIZER;
constinit pthread_cond_t g_writer_done = PTHREAD_COND_INITIALIZER;
constinit bool g_wake_requested = false;  // under g_wake_mutex
constinit bool g_stopping = false;        // under g_wake_mutex
constinit bool g_done = false;            // under g_wake_mutex
constinit int64_t g_stop_deadline_ns = 0; // under g_wake_mutex

void wake_writer() {
  pthread_mutex_lock(&g_wake_mutex);
  g_wake_requested = true;
  pthread_cond_signal(&g_wake);
  pthread_mutex_unlock(&g_wake_mutex);
}

void publish(Event& event) {
  event.dropped_before = g_budget.take_left_out();
  if (g_ring.push(event)) wake_writer();
}

// ---------------------------------------------------------------------------
// Blocking calls in flight, for the deadlock watch. A slot points at the Event of
// its call, which lives on the calling thread's stack for as long as the slot is
// taken and is not changed meanwhile.

struct WatchSlot {
  const Event* event = nullptr;
  const trovik::Registers* registers = nullptr;  // where its thread's stack is read from
  bool reported = false;
};

constinit std::mutex g_watch_mutex;
constinit WatchSlot g_watched[kMaxWatched];

class Watched {
 public:
  Watched(const Event& event, const trovik::Registers& registers) {
    std::lock_guard<std::mutex> lock(g_watch_mutex);
    for (WatchSlot& slot : g_watched) {
      if (slot.event != nullptr) continue;
      slot = WatchSlot{&event, &registers, false};
      slot_ = &slot;
      return;
    }
    // More blocking calls in flight than slots: this one goes unwatched.
  }
  ~Watched() {
    if (slot_ == nullptr) return;
    std::lock_guard<std::mutex> lock(g_watch_mutex);
    slot_->event = nullptr;
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

 private:
  WatchSlot* slot_ = nullptr;
};

bool due(const WatchSlot& slot, int64_t now_ns) {
  return slot.event != nullptr && !slot.reported && now_ns - slot.event->start_ns > g_deadlock_interval_ns;
}

// Writer-only: the findings of one round, copied out of the watch, and their frames.
struct Finding {
  Event event;
  trovik::StackPcs pcs;
};
constexpr size_t kMaxFinding = trovik::kMaxRecord + trovik::kMaxStackItem;
constinit Finding g_findings[trovik::kMaxSend / kMaxFinding];
constinit trovik::Frame g_frames[trovik::StackPcs::kMaxPcs];

// Formats a record for every watched call blocked longer than the interval and
// not reported yet, with where its thread is, as far as `out` (kMaxSend bytes)
// holds them; returns the length.
size_t find_deadlocks(char* out, int64_t now_ns) {
  {
    std::lock_guard<std::mutex> lock(g_watch_mutex);
    if (std::none_of(std::begin(g_watched), std::end(g_watched), [&](const WatchSlot& slot) { return due(slot, now_ns); })) {
      return 0;
    }
  }
  trovik::StackReader stacks;  // libdw and the process's modules, outside the lock
  size_t found = 0;
  {
    std::lock_guard<std::mutex> lock(g_watch_mutex);
    for (WatchSlot& slot : g_watched) {
      if (!due(slot, now_ns)) continue;
      if (found == std::size(g_findings)) break;  // the rest in the next round
      g_findings[found].event = *slot.event;
      // The lock keeps the call's thread inside its call, and so its frames in place.
      stacks.unwind(*slot.registers, g_findings[found].pcs);
      slot.reported = true;
      ++found;
    }
  }
  size_t length = 0;
  for (size_t i = 0; i < found; ++i) {
    length += trovik::format_deadlock(g_findings[i].event, g_world_rank, g_realtime_offset_ns, now_ns, out + length);
    length += trovik::write_stack_item(g_frames, stacks.describe(g_findings[i].pcs, g_frames), out + length);
  }
  return length;
}

// ---------------------------------------------------------------------------
// Non-blocking requests, so that a wait or test can tell which call made the
// request it completed, and with whom. A direct-mapped table: a request that
// lands on a taken slot replaces what was there, which is then just not known.
// A slot whose request is 0 is free; no ABI has a request handle 0.

struct RequestInfo {
  Handle request = 0;
  Call call = Call::kInit;
  int32_t peer = 0;
  int32_t tag = 0;
  int32_t comm_size = 0;
  int32_t comm_index = 0;
  char comm[trovik::kNameSize]{};
};

constinit std::mutex g_requests_mutex;
constinit RequestInfo g_requests[kRequestSlots];

// Pointers and MPICH's small integers alike spread over the table: the top
// eight bits of a Fibonacci hash.
static_assert(kRequestSlots == 256);
RequestInfo& request_slot(Handle request) { return g_requests[(request * 0x9E3779B97F4A7C15u) >> 56]; }

void remember_request(Handle request, const Event& event) {
  if (g_abi.is_null_request(request)) return;
  std::lock_guard<std::mutex> lock(g_requests_mutex);
  RequestInfo& slot = request_slot(request);
  slot.request = request;
  slot.call = event.call;
  slot.peer = event.peer;
  slot.tag = event.tag;
  slot.comm_size = event.comm_size;
  slot.comm_index = event.comm_index;
  std::memcpy(slot.comm, event.comm, sizeof slot.comm);
}

// Copies what is known of `request` into `event`; with `forget` the request is
// forgotten too. Returns whether it was known.
bool recall_request(Handle request, Event& event, bool forget) {
  if (g_abi.is_null_request(request)) return false;
  std::lock_guard<std::mutex> lock(g_requests_mutex);
  RequestInfo& slot = request_slot(request);
  if (slot.request != request) return false;
  event.items |= trovik::kRequest | trovik::kPeer | trovik::kTag | trovik::kComm;
  event.request_call = slot.call;
  event.peer = slot.peer;
  event.tag = slot.tag;
  event.comm_size = slot.comm_size;
  event.comm_index = slot.comm_index;
  std::memcpy(event.comm, slot.comm, sizeof event.comm);
  if (forget) slot.request = 0;
  return true;
}

void forget_request(Handle request) {
  if (g_abi.is_null_request(request)) return;
  std::lock_guard<std::mutex> lock(g_requests_mutex);
  RequestInfo& slot = request_slot(request);
  if (slot.request == request) slot.request = 0;
}

// The requests of a multi-request call, kept from before the call: a completed
// request's handle is overwritten with MPI_REQUEST_NULL.
class SavedRequests {
 public:
  SavedRequests(int count, const void* requests)
      : count_(requests != nullptr && count > 0 && static_cast<size_t>(count) <= kMaxSavedRequests ? count : 0) {
    for (int i = 0; i < count_; ++i) saved_[i] = g_abi.load(g_abi.element(requests, i));
  }
  void forget(int index) const {
    if (index >= 0 && index < count_) forget_request(saved_[index]);
  }
  void forget_all() const {
    for (int i = 0; i < count_; ++i) forget_request(saved_[i]);
  }

 private:
  int count_;
  Handle saved_[kMaxSavedRequests];
};

// The request a single-request call was given, or 0 where there is none.
Handle request_at(const void* request) { return request != nullptr ? g_abi.load(request) : 0; }

// A status to pass to the real call: the caller's, or one of the library's own
// when the caller ignores it, so that the message's source and tag can be read.
class StatusOf {
 public:
  explicit StatusOf(void* given) : used_(given == nullptr || g_abi.status_ignored(given) ? own_ : given) {}
  StatusOf(const StatusOf&) = delete;
  StatusOf& operator=(const StatusOf&) = delete;
  void* get() const { return used_; }

 private:
  alignas(8) unsigned char own_[trovik::kMaxStatusSize]{};
  void* used_;
};

// A communicator's Fortran handle, which names it in records when it has no name.
int32_t fortran_handle(Handle comm) {
  if (g_abi.description().fortran_handle_is_handle) return static_cast<int32_t>(comm);
  return CALL_REAL(MPI_Comm_c2f, comm);
}

// ---------------------------------------------------------------------------
// One wrapped call, watched when the library is on: describe it, run() the real
// call, and the record is published when the Trace goes out of scope if the
// call is traced: within the rank's budget, or always for the calls that begin
// and end tracing. A call beyond the budget is still described as far as a
// deadlock record or a later wait needs it (its peer, tag and communicator),
// and no further: no datatype name or duration.

class Trace {
 public:
  enum class Budget { kDrawn, kExempt };

  explicit Trace(Call call, Budget budget = Budget::kDrawn)
      : active_(g_tracing.load(std::memory_order_acquire)),
        traced_(active_ && (budget == Budget::kExempt || g_budget.take())) {
    event_.call = call;
  }
  ~Trace() {
    if (traced_) publish(event_);
  }
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  explicit operator bool() const { return active_; }
  Event& event() { return event_; }

  void comm(Handle given) {
    const Handle comm = g_abi.handle(given);
    if (g_abi.is_null_comm(comm)) return;
    int length = 0;
    // A request's communicator is told with its size by the wait that completes it.
    const bool size_needed = traced_ || event_.call == Call::kIsend || event_.call == Call::kIrecv;
    if (size_needed && CALL_REAL(MPI_Comm_size, comm, &event_.comm_size) != kSuccess) event_.comm_size = -1;
    if (CALL_REAL(MPI_Comm_get_name, comm, event_.comm, &length) != kSuccess) length = 0;
    event_.comm[length > 0 && length < static_cast<int>(trovik::kNameSize) ? length : 0] = '\0';
    if (event_.comm[0] == '\0') event_.comm_index = fortran_handle(comm);
    event_.items |= trovik::kComm;
  }
  void peer(int peer) { set(trovik::kPeer, event_.peer, g_abi.rank_or_name(peer)); }
  void tag(int tag) { set(trovik::kTag, event_.tag, g_abi.tag_or_name(tag)); }
  void root(int root) { set(trovik::kRoot, event_.root, g_abi.rank_or_name(root)); }
  void source(int source) { set(trovik::kSource, event_.source, g_abi.rank_or_name(source)); }
  void count(int count) { set(trovik::kCount, event_.count, count); }
  void flag(int flag) { set(trovik::kFlag, event_.flag, flag); }
  void index(int index) { set(trovik::kIndex, event_.index, index); }
  void data(int count, Handle given) {
    this->count(count);
    if (!traced_) return;
    const Handle type = g_abi.handle(given);
    if (g_abi.is_null_datatype(type)) return;
    int length = 0;
    if (CALL_REAL(MPI_Type_get_name, type, event_.datatype, &length) != kSuccess) return;
    event_.datatype[length > 0 && length < static_cast<int>(trovik::kNameSize) ? length : 0] = '\0';
    event_.items |= trovik::kDatatype;
  }
  // A point-to-point message as the call gives it.
  void message(int peer, int tag, int count, Handle type, Handle comm) {
    this->peer(peer);
    this->tag(tag);
    data(count, type);
    this->comm(comm);
  }
  // The data of a gather or an all-to-all: the send side, or the receive side
  // when the send buffer is MPI_IN_PLACE (the send side is then ignored).
  void contributed(const void* sendbuf, int sendcount, Handle sendtype, int recvcount, Handle recvtype) {
    if (g_abi.in_place(sendbuf)) {
      data(recvcount, recvtype);
    } else {
      data(sendcount, sendtype);
    }
  }
  // The peer and tag a message actually came with.
  void matched(const StatusOf& status) {
    peer(g_abi.status_source(status.get()));
    tag(g_abi.status_tag(status.get()));
  }

  // Runs the real call (watched for deadlocks when `blocking`) and times it.
  template <typename Real>
  int run(bool blocking, Real&& real) {
    event_.start_ns = monotonic_ns();
    int rc;
    if (blocking) {
      // Where this thread's stack is read from, should the call block for too long;
      // taken here, in the frame that stays during the call.
      trovik::Registers registers;
      trovik_capture_registers(&registers);
      Watched watched(event_, registers);
      rc = real();
    } else {
      rc = real();
    }
    if (traced_) event_.duration_ns = monotonic_ns() - event_.start_ns;
    if (rc != kSuccess) set(trovik::kError, event_.error, rc);
    return rc;
  }

 private:
  void set(uint16_t item, int32_t& field, int value) {
    event_.items |= item;
    field = value;
  }

  bool active_;  // the library is on: the call is watched and its requests followed
  bool traced_;  // and the call gets a record
  Event event_;
};

// ---------------------------------------------------------------------------
// The writer thread: drains the ring into the trace connection and, a few times
// a second, reports blocked calls on the deadlock connection.

struct Outbox {
  CollectorConnection connection;
  char text[trovik::kMaxSend]{};
  size_t length = 0;
  bool backed_up = false;  // the last try found the collector behind

  void try_send(int64_t now_ns) {
    if (length == 0) return;
    CollectorConnection::Sent sent = connection.try_send(text, length, now_ns);
    backed_up = sent == CollectorConnection::Sent::kLater;
    if (!backed_up) length = 0;  // sent, or lost with the collector
  }
};

// Writer-only state, static so that the thread's stack stays small.
constinit Outbox g_traces;
constinit Outbox g_deadlocks;
constinit Event g_batch[64];

// Fills the trace outbox with whole records from the ring, as many as surely fit.
void fill_traces() {
  Outbox& box = g_traces;
  for (;;) {
    size_t room = std::min((trovik::kMaxSend - box.length) / trovik::kMaxRecord, std::size(g_batch));
    size_t taken = room == 0 ? 0 : g_ring.take(g_batch, room);
    if (taken == 0) return;
    for (size_t i = 0; i < taken; ++i) {
      box.length += trovik::format_trace(g_batch[i], g_world_rank, g_realtime_offset_ns, g_batch[i].dropped_before,
                                         box.text + box.length);
    }
  }
}

void* writer_main(void*) {
  int64_t next_watch_ns = 0;
  for (;;) {
    int64_t now = monotonic_ns();
    g_budget.refill(now);
    pthread_mutex_lock(&g_wake_mutex);
    bool stopping = g_stopping;
    int64_t stop_deadline = g_stop_deadline_ns;
    pthread_mutex_unlock(&g_wake_mutex);

    // Without a collector nothing is formatted: the events are let go at once.
    if (g_traces.length == 0 && !g_ring.empty()) {
      if (g_traces.connection.ready(now)) {
        fill_traces();
      } else {
        g_ring.clear();
      }
    }
    g_traces.try_send(now);
    if (!stopping && now >= next_watch_ns) {
      if (g_deadlocks.length == 0) g_deadlocks.length = find_deadlocks(g_deadlocks.text, now);
      next_watch_ns = now + kIdleWaitNs;
    }
    g_deadlocks.try_send(now);

    bool idle = g_traces.length == 0 && g_ring.empty();
    if (stopping && (idle || now >= stop_deadline)) break;
    if (g_traces.backed_up || g_deadlocks.backed_up) {
      pollfd fds[2] = {{g_traces.backed_up ? g_traces.connection.fd() : -1, POLLOUT, 0},
                       {g_deadlocks.backed_up ? g_deadlocks.connection.fd() : -1, POLLOUT, 0}};
      ::poll(fds, 2, kBackedUpPollMs);
    } else if (idle) {
      const timespec until = monotonic_timespec(now + kIdleWaitNs);
      pthread_mutex_lock(&g_wake_mutex);
      while (!g_wake_requested && !g_stopping) {
        if (pthread_cond_clockwait(&g_wake, &g_wake_mutex, CLOCK_MONOTONIC, &until) == ETIMEDOUT) break;
      }
      g_wake_requested = false;
      pthread_mutex_unlock(&g_wake_mutex);
    }
  }
  g_traces.connection.close();
  g_deadlocks.connection.close();
  pthread_mutex_lock(&g_wake_mutex);
  g_done = true;
  pthread_cond_broadcast(&g_writer_done);
  pthread_mutex_unlock(&g_wake_mutex);
  return nullptr;
}

// Whole seconds from 1 to 86400, or the default.
int64_t deadlock_interval_ns() {
  const char* text = std::getenv("DEADLOCK_INTERVAL");
  int64_t seconds = kDefaultDeadlockSeconds;
  if (text != nullptr && *text != '\0') {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno == 0 && *end == '\0' && value >= 1 && value <= 86'400) seconds = value;
  }
  return seconds * kNsPerSecond;
}

// Starts the writer, detached so that it never holds up the end of the program,
// and with every signal blocked so that the program's signals still reach its
// own threads.
bool start_writer() {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  sigset_t all_signals, program_mask;
  sigfillset(&all_signals);
  pthread_sigmask(SIG_SETMASK, &all_signals, &program_mask);
  pthread_t thread;
  bool started = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                 pthread_create(&thread, &attributes, writer_main, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &program_mask, nullptr);
  pthread_attr_destroy(&attributes);
  return started;
}

// Says on standard error, once per process, why nothing will be traced.
void say_inert(const char* why) {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  char line[256];
  int length = std::snprintf(line, sizeof line, "libtrovik.so: %s; this rank's MPI calls are not traced.\n", why);
  if (length <= 0) return;
  ssize_t ignored = ::write(STDERR_FILENO, line, std::min(static_cast<size_t>(length), sizeof line - 1));
  (void)ignored;
}

// Learns which MPI ABI the process has; false (having said why) when it is none
// the library can describe.
bool choose_abi() {
  const trovik::AbiDescription* description = trovik::recognise(lookup_symbol);
  if (description == nullptr) {
    say_inert("this MPI is neither Open MPI nor of MPICH's ABI");
    return false;
  }
  if (!g_abi.resolve(*description, lookup_symbol)) {
    say_inert("this MPI looks like Open MPI but lacks its predefined handles");
    return false;
  }
  if (CALL_REAL(MPI_Comm_rank, g_abi.comm_world(), &g_world_rank) != kSuccess || g_world_rank < 0) {
    say_inert("MPI_Comm_rank of MPI_COMM_WORLD failed");
    return false;
  }
  return true;
}

// Runs once the real MPI_Init or MPI_Init_thread succeeded: learns the ABI, sets
// up, starts the writer and traces the initialisation itself. Without a known
// ABI or without a writer nothing is traced.
void start_tracing(Call call, int64_t start_ns) {
  if (!choose_abi()) return;
  g_realtime_offset_ns = clock_ns(CLOCK_REALTIME) - monotonic_ns();
  g_deadlock_interval_ns = deadlock_interval_ns();
  g_budget.refill(monotonic_ns());
  if (!start_writer()) return;
  g_tracing.store(true, std::memory_order_release);

  Trace trace(call, Trace::Budget::kExempt);
  trace.comm(g_abi.comm_world());
  trace.event().start_ns = start_ns;
  trace.event().duration_ns = monotonic_ns() - start_ns;
}

// Stops tracing and gives the writer a bounded time to send what is left.
void stop_tracing() {
  g_tracing.store(false, std::memory_order_release);
  const int64_t deadline = monotonic_ns() + kFinalizeFlushNs;
  const timespec until = monotonic_timespec(deadline);
  pthread_mutex_lock(&g_wake_mutex);
  g_stopping = true;
  g_stop_deadline_ns = deadline;
  pthread_cond_signal(&g_wake);
  while (!g_done) {
    if (pthread_cond_clockwait(&g_writer_done, &g_wake_mutex, CLOCK_MONOTONIC, &until) == ETIMEDOUT) break;
  }
  pthread_mutex_unlock(&g_wake_mutex);
}

}  // namespace

// ---------------------------------------------------------------------------
// Initialisation and finalisation.

TROVIK_EXPORT int MPI_Init(int* argc, char*** argv) {
  int64_t start = monotonic_ns();
  int rc = CALL_REAL(MPI_Init, argc, argv);
  if (rc == kSuccess && !g_tracing.load(std::memory_order_acquire)) start_tracing(Call::kInit, start);
  return rc;
}

TROVIK_EXPORT int MPI_Init_thread(int* argc, char*** argv, int required, int* provided) {
  int64_t start = monotonic_ns();
  int rc = CALL_REAL(MPI_Init_thread, argc, argv, required, provided);
  if (rc == kSuccess && !g_tracing.load(std::memory_order_acquire)) start_tracing(Call::kInitThread, start);
  return rc;
}

TROVIK_EXPORT int MPI_Finalize(void) {
  if (!g_tracing.load(std::memory_order_acquire)) return CALL_REAL(MPI_Finalize);
  int rc;
  {
    Trace trace(Call::kFinalize, Trace::Budget::kExempt);
    trace.comm(g_abi.comm_world());
    rc = trace.run(false, [&] { return CALL_REAL(MPI_Finalize); });
  }
  stop_tracing();
  return rc;
}

// ---------------------------------------------------------------------------
// Point-to-point. Handles are passed on as the caller gave them; the Trace
// reads them through the Abi.

TROVIK_EXPORT int MPI_Send(const void* buf, int count, Handle datatype, int dest, int tag, Handle comm) {
  Trace trace(Call::kSend);
  auto real = [&] { return CALL_REAL(MPI_Send, buf, count, datatype, dest, tag, comm); };
  if (!trace) return real();
  trace.message(dest, tag, count, datatype, comm);
  return trace.run(true, real);
}

TROVIK_EXPORT int MPI_Ssend(const void* buf, int count, Handle datatype, int dest, int tag, Handle comm) {
  Trace trace(Call::kSsend);
  auto real = [&] { return CALL_REAL(MPI_Ssend, buf, count, datatype, dest, tag, comm); };
  if (!trace) return real();
  trace.message(dest, tag, count, datatype, comm);
  return trace.run(true, real);
}

TROVIK_EXPORT int MPI_Isend(const void* buf, int count, Handle datatype, int dest, int tag, Handle comm,
                            void* request) {
  Trace trace(Call::kIsend);
  auto real = [&] { return CALL_REAL(MPI_Isend, buf, count, datatype, dest, tag, comm, request); };
  if (!trace) return real();
  trace.message(dest, tag, count, datatype, comm);
  int rc = trace.run(false, real);
  if (rc == kSuccess) remember_request(request_at(request), trace.event());
  return rc;
}

TROVIK_EXPORT int MPI_Recv(void* buf, int count, Handle datatype, int source, int tag, Handle comm, void* status) {
  Trace trace(Call::kRecv);
  if (!trace) return CALL_REAL(MPI_Recv, buf, count, datatype, source, tag, comm, status);
  StatusOf used(status);
  trace.message(source, tag, count, datatype, comm);
  int rc = trace.run(true, [&] { return CALL_REAL(MPI_Recv, buf, count, datatype, source, tag, comm, used.get()); });
  if (rc == kSuccess) trace.matched(used);
  return rc;
}

TROVIK_EXPORT int MPI_Irecv(void* buf, int count, Handle datatype, int source, int tag, Handle comm, void* request) {
  Trace trace(Call::kIrecv);
  auto real = [&] { return CALL_REAL(MPI_Irecv, buf, count, datatype, source, tag, comm, request); };
  if (!trace) return real();
  trace.message(source, tag, count, datatype, comm);
  int rc = trace.run(false, real);
  if (rc == kSuccess) remember_request(request_at(request), trace.event());
  return rc;
}

// Traced as its send: peer, tag, count and datatype are the outgoing message's;
// source is where the incoming one came from.
TROVIK_EXPORT int MPI_Sendrecv(const void* sendbuf, int sendcount, Handle sendtype, int dest, int sendtag,
                               void* recvbuf, int recvcount, Handle recvtype, int source, int recvtag, Handle comm,
                               void* status) {
  Trace trace(Call::kSendrecv);
  if (!trace) {
    return CALL_REAL(MPI_Sendrecv, sendbuf, sendcount, sendtype, dest, sendtag, recvbuf, recvcount, recvtype,
                     source, recvtag, comm, status);
  }
  StatusOf used(status);
  trace.peer(dest);
  trace.source(source);
  trace.tag(sendtag);
  trace.data(sendcount, sendtype);
  trace.comm(comm);
  int rc = trace.run(true, [&] {
    return CALL_REAL(MPI_Sendrecv, sendbuf, sendcount, sendtype, dest, sendtag, recvbuf, recvcount, recvtype,
                     source, recvtag, comm, used.get());
  });
  if (rc == kSuccess) trace.source(g_abi.status_source(used.get()));
  return rc;
}

TROVIK_EXPORT int MPI_Probe(int source, int tag, Handle comm, void* status) {
  Trace trace(Call::kProbe);
  if (!trace) return CALL_REAL(MPI_Probe, source, tag, comm, status);
  StatusOf used(status);
  trace.peer(source);
  trace.tag(tag);
  trace.comm(comm);
  int rc = trace.run(true, [&] { return CALL_REAL(MPI_Probe, source, tag, comm, used.get()); });
  if (rc == kSuccess) trace.matched(used);
  return rc;
}

TROVIK_EXPORT int MPI_Iprobe(int source, int tag, Handle comm, int* flag, void* status) {
  Trace trace(Call::kIprobe);
  if (!trace) return CALL_REAL(MPI_Iprobe, source, tag, comm, flag, status);
  StatusOf used(status);
  trace.peer(source);
  trace.tag(tag);
  trace.comm(comm);
  int rc = trace.run(false, [&] { return CALL_REAL(MPI_Iprobe, source, tag, comm, flag, used.get()); });
  if (rc == kSuccess) {
    trace.flag(*flag);
    if (*flag) trace.matched(used);
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Waits and tests. A request made by a traced MPI_Isend or MPI_Irecv is named
// with its peer and tag; for a received message, the ones it came with.

TROVIK_EXPORT int MPI_Wait(void* request, void* status) {
  Trace trace(Call::kWait);
  if (!trace) return CALL_REAL(MPI_Wait, request, status);
  StatusOf used(status);
  bool known = recall_request(request_at(request), trace.event(), true);
  int rc = trace.run(true, [&] { return CALL_REAL(MPI_Wait, request, used.get()); });
  if (rc == kSuccess && known && trace.event().request_call == Call::kIrecv) trace.matched(used);
  return rc;
}

TROVIK_EXPORT int MPI_Test(void* request, int* flag, void* status) {
  Trace trace(Call::kTest);
  if (!trace) return CALL_REAL(MPI_Test, request, flag, status);
  StatusOf used(status);
  Handle before = request_at(request);
  bool known = recall_request(before, trace.event(), false);
  int rc = trace.run(false, [&] { return CALL_REAL(MPI_Test, request, flag, used.get()); });
  if (rc == kSuccess) {
    trace.flag(*flag);
    if (*flag && known) {
      forget_request(before);
      if (trace.event().request_call == Call::kIrecv) trace.matched(used);
    }
  }
  return rc;
}

TROVIK_EXPORT int MPI_Waitall(int count, void* requests, void* statuses) {
  Trace trace(Call::kWaitall);
  if (!trace) return CALL_REAL(MPI_Waitall, count, requests, statuses);
  SavedRequests saved(count, requests);
  trace.count(count);
  int rc = trace.run(true, [&] { return CALL_REAL(MPI_Waitall, count, requests, statuses); });
  if (rc == kSuccess) saved.forget_all();
  return rc;
}

TROVIK_EXPORT int MPI_Waitany(int count, void* requests, int* index, void* status) {
  Trace trace(Call::kWaitany);
  if (!trace) return CALL_REAL(MPI_Waitany, count, requests, index, status);
  SavedRequests saved(count, requests);
  trace.count(count);
  int rc = trace.run(true, [&] { return CALL_REAL(MPI_Waitany, count, requests, index, status); });
  if (rc == kSuccess && !g_abi.is_undefined(*index)) {
    trace.index(*index);
    saved.forget(*index);
  }
  return rc;
}

TROVIK_EXPORT int MPI_Testall(int count, void* requests, int* flag, void* statuses) {
  Trace trace(Call::kTestall);
  if (!trace) return CALL_REAL(MPI_Testall, count, requests, flag, statuses);
  SavedRequests saved(count, requests);
  trace.count(count);
  int rc = trace.run(false, [&] { return CALL_REAL(MPI_Testall, count, requests, flag, statuses); });
  if (rc == kSuccess) {
    trace.flag(*flag);
    if (*flag) saved.forget_all();
  }
  return rc;
}

TROVIK_EXPORT int MPI_Testany(int count, void* requests, int* index, int* flag, void* status) {
  Trace trace(Call::kTestany);
  if (!trace) return CALL_REAL(MPI_Testany, count, requests, index, flag, status);
  SavedRequests saved(count, requests);
  trace.count(count);
  int rc = trace.run(false, [&] { return CALL_REAL(MPI_Testany, count, requests, index, flag, status); });
  if (rc == kSuccess) {
    trace.flag(*flag);
    if (*flag && !g_abi.is_undefined(*index)) {
      trace.index(*index);
      saved.forget(*index);
    }
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Collectives. count and datatype are those significant on every rank: the send
// side, or the receive side where the send buffer is MPI_IN_PLACE (and for
// MPI_Scatter, whose send side counts only at the root).

TROVIK_EXPORT int MPI_Barrier(Handle comm) {
  Trace trace(Call::kBarrier);
  auto real = [&] { return CALL_REAL(MPI_Barrier, comm); };
  if (!trace) return real();
  trace.comm(comm);
  return trace.run(true, real);
}

TROVIK_EXPORT int MPI_Bcast(void* buffer, int count, Handle datatype, int root, Handle comm) {
  Trace trace(Call::kBcast);
  auto real = [&] { return CALL_REAL(MPI_Bcast, buffer, count, datatype, root, comm); };
  if (!trace) return real();
  trace.root(root);
  trace.data(count, datatype);
  trace.comm(comm);
  return trace.run(true, real);
}

TROVIK_EXPORT int MPI_Reduce(const void* sendbuf, void* recvbuf, int count, Handle datatype, Handle op, int root,
                             Handle comm) {
  Trace trace(Call::kReduce);
  auto real = [&] { return CALL_REAL(MPI_Reduce, sendbuf, recvbuf, count, datatype, op, root, comm); };
  if (!trace) return real();
  trace.root(root);
  trace.data(count, datatype);
  trace.comm(comm);
  return trace.run(true, real);
}

TROVIK_EXPORT int MPI_Allreduce(const void* sendbuf, void* recvbuf, int count, Handle datatype, Handle op,
                                Handle comm) {
  Trace trace(Call::kAllreduce);
  auto real = [&] { return CALL_REAL(MPI_Allreduce, sendbuf, recvbuf, count, datatype, op, comm); };
  if (!trace) return real();
  trace.data(count, datatype);
  trace.comm(comm);
  return trace.run(true, real);
}

TROVIK_EXPORT int MPI_Gather(const void* sendbuf, int sendcount, Handle sendtype, void* recvbuf, int recvcount,
                             Handle recvtype, int root, Handle comm) {
  Trace trace(Call::kGather);
  auto real = [&] {
    return CALL_REAL(MPI_Gather, sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root, comm);
  };
  if (!trace) return real();
  trace.root(root);
  trace.contributed(sendbuf, sendcount, sendtype, recvcount, recvtype);
  trace.comm(comm);
  return trace.run(true, real);
}

TROVIK_EXPORT int MPI_Scatter(const void* sendbuf, int sendcount, Handle sendtype, void* recvbuf, int recvcount,
                              Handle recvtype, int root, Handle comm) {
  Trace trace(Call::kScatter);
  auto real = [&] {
    return CALL_REAL(MPI_Scatter, sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root, comm);
  };
  if (!trace) return real();
  trace.root(root);
  if (g_abi.in_place(recvbuf)) {
    trace.data(sendcount, sendtype);
  } else {
    trace.data(recvcount, recvtype);
  }
  trace.comm(comm);
  return trace.run(true, real);
}

TROVIK_EXPORT int MPI_Allgather(const void* sendbuf, int sendcount, Handle sendtype, void* recvbuf, int recvcount,
                                Handle recvtype, Handle comm) {
  Trace trace(Call::kAllgather);
  auto real = [&] {
    return CALL_REAL(MPI_Allgather, sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm);
  };
  if (!trace) return real();
  trace.contributed(sendbuf, sendcount, sendtype, recvcount, recvtype);
  trace.comm(comm);
  return trace.run(true, real);
}

TROVIK_EXPORT int MPI_Alltoall(const void* sendbuf, int sendcount, Handle sendtype, void* recvbuf, int recvcount,
                               Handle recvtype, Handle comm) {
  Trace trace(Call::kAlltoall);
  auto real = [&] {
    return CALL_REAL(MPI_Alltoall, sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm);
  };
  if (!trace) return real();
  trace.contributed(sendbuf, sendcount, sendtype, recvcount, recvtype);
  trace.comm(comm);
  return trace.run(true, real);
}
