// libtrovik.so: the MPI interception library that the agent preloads into every
// process it starts. It wraps the MPI calls of a rank (each MPI_X calls PMPI_X)
// and tells the node master's collector, over "$ROOT_DIR/server.sock", about every
// completed call (a trace record) and about every call that stays blocked longer
// than DEADLOCK_INTERVAL seconds (a deadlock record). record.h gives both texts.
//
// The program comes first:
// - A wrapped call only copies a few values into an Event and pushes it into a
//   bounded ring; a writer thread formats and sends. A full ring drops its oldest
//   event and counts it, and the count travels in the next record written. No
//   MPI call ever waits for the socket.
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
//
// DEADLOCK_INTERVAL: whole seconds from 1 to 86400; unset, empty or anything else
// means 30.

// Only declarations and types come from mpi.h; nothing of libmpi is linked.
#define OMPI_SKIP_MPICXX 1
#define MPICH_SKIP_MPICXX 1
#include <mpi.h>

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "collector_connection.h"
#include "event.h"
#include "record.h"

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
    return pmpi != nullptr ? pmpi(__VA_ARGS__) : MPI_ERR_INTERN;           \
  }()

// Open MPI's predefined handles (MPI_COMM_WORLD, MPI_COMM_NULL, ...) are addresses
// of libmpi variables; naming one here would make the loader demand libmpi in
// every process, so the ones needed are looked up in MPI_Init.
template <typename Handle>
Handle predefined(const char* symbol) {
  return static_cast<Handle>(dlsym(RTLD_DEFAULT, symbol));
}

// ---------------------------------------------------------------------------
// State. Everything is constant-initialised: loading the library runs no code,
// and the ring and tables lie in zero pages until a rank uses them.

constinit std::atomic<bool> g_tracing{false};  // from MPI_Init until MPI_Finalize
// Written once in MPI_Init before g_tracing is set, read only after it was seen.
constinit int g_world_rank = -1;
constinit int64_t g_realtime_offset_ns = 0;
constinit int64_t g_deadlock_interval_ns = 0;
constinit MPI_Comm g_world = nullptr;
constinit MPI_Comm g_comm_null = nullptr;
constinit MPI_Datatype g_type_null = nullptr;

constinit trovik::EventRing<kRingCapacity> g_ring;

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

void publish(const Event& event) {
  if (g_ring.push(event)) wake_writer();
}

// ---------------------------------------------------------------------------
// Blocking calls in flight, for the deadlock watch. A slot points at the Event of
// its call, which lives on the calling thread's stack for as long as the slot is
// taken and is not changed meanwhile.

struct WatchSlot {
  const Event* event = nullptr;
  bool reported = false;
};

constinit std::mutex g_watch_mutex;
constinit WatchSlot g_watched[kMaxWatched];

class Watched {
 public:
  explicit Watched(const Event& event) {
    std::lock_guard<std::mutex> lock(g_watch_mutex);
    for (WatchSlot& slot : g_watched) {
      if (slot.event != nullptr) continue;
      slot = WatchSlot{&event, false};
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

// Formats a record for every watched call blocked longer than the interval and
// not reported yet, as far as `out` (kMaxSend bytes) holds them; returns the length.
size_t find_deadlocks(char* out, int64_t now_ns) {
  size_t length = 0;
  std::lock_guard<std::mutex> lock(g_watch_mutex);
  for (WatchSlot& slot : g_watched) {
    if (slot.event == nullptr || slot.reported || now_ns - slot.event->start_ns <= g_deadlock_interval_ns) continue;
    if (length + trovik::kMaxRecord > trovik::kMaxSend) break;  // the rest in the next round
    length += trovik::format_deadlock(*slot.event, g_world_rank, g_realtime_offset_ns, now_ns, out + length);
    slot.reported = true;
  }
  return length;
}

// ---------------------------------------------------------------------------
// Non-blocking requests, so that a wait or test can tell which call made the
// request it completed, and with whom. A direct-mapped table: a request that
// lands on a taken slot replaces what was there, which is then just not known.

struct RequestInfo {
  MPI_Request request = nullptr;
  Call call = Call::kInit;
  int32_t peer = 0;
  int32_t tag = 0;
  int32_t comm_size = 0;
  int32_t comm_index = 0;
  char comm[trovik::kNameSize]{};
};

constinit std::mutex g_requests_mutex;
constinit RequestInfo g_requests[kRequestSlots];

RequestInfo& request_slot(MPI_Request request) {
  auto bits = reinterpret_cast<uintptr_t>(request);
  return g_requests[((bits >> 4) ^ (bits >> 12)) % kRequestSlots];
}

void remember_request(MPI_Request request, const Event& event) {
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
bool recall_request(MPI_Request request, Event& event, bool forget) {
  std::lock_guard<std::mutex> lock(g_requests_mutex);
  RequestInfo& slot = request_slot(request);
  if (request == nullptr || slot.request != request) return false;
  event.items |= trovik::kRequest | trovik::kPeer | trovik::kTag | trovik::kComm;
  event.request_call = slot.call;
  event.peer = slot.peer;
  event.tag = slot.tag;
  event.comm_size = slot.comm_size;
  event.comm_index = slot.comm_index;
  std::memcpy(event.comm, slot.comm, sizeof event.comm);
  if (forget) slot.request = nullptr;
  return true;
}

void forget_request(MPI_Request request) {
  std::lock_guard<std::mutex> lock(g_requests_mutex);
  RequestInfo& slot = request_slot(request);
  if (request != nullptr && slot.request == request) slot.request = nullptr;
}

// The requests of a multi-request call, kept from before the call: a completed
// request's handle is overwritten with MPI_REQUEST_NULL.
class SavedRequests {
 public:
  SavedRequests(int count, const MPI_Request* requests)
      : count_(requests != nullptr && count > 0 && static_cast<size_t>(count) <= kMaxSavedRequests ? count : 0) {
    for (int i = 0; i < count_; ++i) saved_[i] = requests[i];
  }
  void forget(int index) const {
    if (index >= 0 && index < count_) forget_request(saved_[index]);
  }
  void forget_all() const {
    for (int i = 0; i < count_; ++i) forget_request(saved_[i]);
  }

 private:
  int count_;
  MPI_Request saved_[kMaxSavedRequests];
};

// ---------------------------------------------------------------------------
// One wrapped call, traced when the library is on: describe it, run() the real
// call, and the record is published when the Trace goes out of scope.

class Trace {
 public:
  explicit Trace(Call call) : active_(g_tracing.load(std::memory_order_acquire)) { event_.call = call; }
  ~Trace() {
    if (active_) publish(event_);
  }
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  explicit operator bool() const { return active_; }
  Event& event() { return event_; }

  void comm(MPI_Comm comm) {
    if (comm == nullptr || comm == g_comm_null) return;
    int length = 0;
    if (CALL_REAL(MPI_Comm_size, comm, &event_.comm_size) != MPI_SUCCESS) event_.comm_size = -1;
    if (CALL_REAL(MPI_Comm_get_name, comm, event_.comm, &length) != MPI_SUCCESS) length = 0;
    event_.comm[length > 0 && length < static_cast<int>(trovik::kNameSize) ? length : 0] = '\0';
    if (event_.comm[0] == '\0') event_.comm_index = CALL_REAL(MPI_Comm_c2f, comm);
    event_.items |= trovik::kComm;
  }
  void peer(int peer) { set(trovik::kPeer, event_.peer, peer); }
  void tag(int tag) { set(trovik::kTag, event_.tag, tag); }
  void root(int root) { set(trovik::kRoot, event_.root, root); }
  void source(int source) { set(trovik::kSource, event_.source, source); }
  void count(int count) { set(trovik::kCount, event_.count, count); }
  void flag(int flag) { set(trovik::kFlag, event_.flag, flag); }
  void index(int index) { set(trovik::kIndex, event_.index, index); }
  void data(int count, MPI_Datatype type) {
    this->count(count);
    if (type == nullptr || type == g_type_null) return;
    int length = 0;
    if (CALL_REAL(MPI_Type_get_name, type, event_.datatype, &length) != MPI_SUCCESS) return;
    event_.datatype[length > 0 && length < static_cast<int>(trovik::kNameSize) ? length : 0] = '\0';
    event_.items |= trovik::kDatatype;
  }
  // A point-to-point message as the call gives it.
  void message(int peer, int tag, int count, MPI_Datatype type, MPI_Comm comm) {
    this->peer(peer);
    this->tag(tag);
    data(count, type);
    this->comm(comm);
  }
  // The data of a gather or an all-to-all: the send side, or the receive side
  // when the send buffer is MPI_IN_PLACE (the send side is then ignored).
  void contributed(const void* sendbuf, int sendcount, MPI_Datatype sendtype, int recvcount, MPI_Datatype recvtype) {
    if (sendbuf == MPI_IN_PLACE) {
      data(recvcount, recvtype);
    } else {
      data(sendcount, sendtype);
    }
  }
  // The peer and tag a message actually came with.
  void matched(const MPI_Status& status) {
    peer(status.MPI_SOURCE);
    tag(status.MPI_TAG);
  }

  // Runs the real call (watched for deadlocks when `blocking`) and times it.
  template <typename Real>
  int run(bool blocking, Real&& real) {
    event_.start_ns = monotonic_ns();
    int rc;
    if (blocking) {
      Watched watched(event_);
      rc = real();
    } else {
      rc = real();
    }
    event_.duration_ns = monotonic_ns() - event_.start_ns;
    if (rc != MPI_SUCCESS) set(trovik::kError, event_.error, rc);
    return rc;
  }

 private:
  void set(uint16_t item, int32_t& field, int value) {
    event_.items |= item;
    field = value;
  }

  bool active_;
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
constinit uint64_t g_unreported_drops = 0;  // dropped by the ring, not yet told in a record

// Fills the trace outbox with whole records from the ring, as many as surely fit.
void fill_traces() {
  Outbox& box = g_traces;
  g_unreported_drops += g_ring.take_dropped();
  for (;;) {
    size_t room = std::min((trovik::kMaxSend - box.length) / trovik::kMaxRecord, std::size(g_batch));
    size_t taken = room == 0 ? 0 : g_ring.take(g_batch, room);
    if (taken == 0) return;
    for (size_t i = 0; i < taken; ++i) {
      box.length += trovik::format_trace(g_batch[i], g_world_rank, g_realtime_offset_ns, g_unreported_drops,
                                         box.text + box.length);
      g_unreported_drops = 0;
    }
  }
}

void* writer_main(void*) {
  int64_t next_watch_ns = 0;
  for (;;) {
    int64_t now = monotonic_ns();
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

// Runs once the real MPI_Init or MPI_Init_thread succeeded: sets up, starts the
// writer and traces the initialisation itself. Without a writer nothing is traced.
void start_tracing(Call call, int64_t start_ns) {
  g_world = predefined<MPI_Comm>("ompi_mpi_comm_world");
  g_comm_null = predefined<MPI_Comm>("ompi_mpi_comm_null");
  g_type_null = predefined<MPI_Datatype>("ompi_mpi_datatype_null");
  if (g_world == nullptr || CALL_REAL(MPI_Comm_rank, g_world, &g_world_rank) != MPI_SUCCESS) g_world_rank = -1;
  g_realtime_offset_ns = clock_ns(CLOCK_REALTIME) - monotonic_ns();
  g_deadlock_interval_ns = deadlock_interval_ns();
  if (!start_writer()) return;
  g_tracing.store(true, std::memory_order_release);

  Trace trace(call);
  trace.comm(g_world);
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
  if (rc == MPI_SUCCESS && !g_tracing.load(std::memory_order_acquire)) start_tracing(Call::kInit, start);
  return rc;
}

TROVIK_EXPORT int MPI_Init_thread(int* argc, char*** argv, int required, int* provided) {
  int64_t start = monotonic_ns();
  int rc = CALL_REAL(MPI_Init_thread, argc, argv, required, provided);
  if (rc == MPI_SUCCESS && !g_tracing.load(std::memory_order_acquire)) start_tracing(Call::kInitThread, start);
  return rc;
}

TROVIK_EXPORT int MPI_Finalize(void) {
  if (!g_tracing.load(std::memory_order_acquire)) return CALL_REAL(MPI_Finalize);
  int rc;
  {
    Trace trace(Call::kFinalize);
    trace.comm(g_world);
    rc = trace.run(false, [&] { return CALL_REAL(MPI_Finalize); });
  }
  stop_tracing();
  return rc;
}

// ---------------------------------------------------------------------------
// Point-to-point.

TROVIK_EXPORT int MPI_Send(const void* buf, int count, MPI_Datatype datatype, int dest, int tag, MPI_Comm comm) {
  Trace trace(Call::kSend);
  auto real = [&] { return CALL_REAL(MPI_Send, buf, count, datatype, dest, tag, comm); };
  if (!trace) return real();
  trace.message(dest, tag, count, datatype, comm);
  return trace.run(true, real);
}

TROVIK_EXPORT int MPI_Ssend(const void* buf, int count, MPI_Datatype datatype, int dest, int tag, MPI_Comm comm) {
  Trace trace(Call::kSsend);
  auto real = [&] { return CALL_REAL(MPI_Ssend, buf, count, datatype, dest, tag, comm); };
  if (!trace) return real();
  trace.message(dest, tag, count, datatype, comm);
  return trace.run(true, real);
}

TROVIK_EXPORT int MPI_Isend(const void* buf, int count, MPI_Datatype datatype, int dest, int tag, MPI_Comm comm,
                            MPI_Request* request) {
  Trace trace(Call::kIsend);
  auto real = [&] { return CALL_REAL(MPI_Isend, buf, count, datatype, dest, tag, comm, request); };
  if (!trace) return real();
  trace.message(dest, tag, count, datatype, comm);
  int rc = trace.run(false, real);
  if (rc == MPI_SUCCESS) remember_request(*request, trace.event());
  return rc;
}

TROVIK_EXPORT int MPI_Recv(void* buf, int count, MPI_Datatype datatype, int source, int tag, MPI_Comm comm,
                           MPI_Status* status) {
  Trace trace(Call::kRecv);
  if (!trace) return CALL_REAL(MPI_Recv, buf, count, datatype, source, tag, comm, status);
  MPI_Status own;
  MPI_Status* used = status != MPI_STATUS_IGNORE ? status : &own;
  trace.message(source, tag, count, datatype, comm);
  int rc = trace.run(true, [&] { return CALL_REAL(MPI_Recv, buf, count, datatype, source, tag, comm, used); });
  if (rc == MPI_SUCCESS) trace.matched(*used);
  return rc;
}

TROVIK_EXPORT int MPI_Irecv(void* buf, int count, MPI_Datatype datatype, int source, int tag, MPI_Comm comm,
                            MPI_Request* request) {
  Trace trace(Call::kIrecv);
  auto real = [&] { return CALL_REAL(MPI_Irecv, buf, count, datatype, source, tag, comm, request); };
  if (!trace) return real();
  trace.message(source, tag, count, datatype, comm);
  int rc = trace.run(false, real);
  if (rc == MPI_SUCCESS) remember_request(*request, trace.event());
  return rc;
}

// Traced as its send: peer, tag, count and datatype are the outgoing message's;
// source is where the incoming one came from.
TROVIK_EXPORT int MPI_Sendrecv(const void* sendbuf, int sendcount, MPI_Datatype sendtype, int dest, int sendtag,
                               void* recvbuf, int recvcount, MPI_Datatype recvtype, int source, int recvtag,
                               MPI_Comm comm, MPI_Status* status) {
  Trace trace(Call::kSendrecv);
  if (!trace) {
    return CALL_REAL(MPI_Sendrecv, sendbuf, sendcount, sendtype, dest, sendtag, recvbuf, recvcount, recvtype,
                     source, recvtag, comm, status);
  }
  MPI_Status own;
  MPI_Status* used = status != MPI_STATUS_IGNORE ? status : &own;
  trace.peer(dest);
  trace.source(source);
  trace.tag(sendtag);
  trace.data(sendcount, sendtype);
  trace.comm(comm);
  int rc = trace.run(true, [&] {
    return CALL_REAL(MPI_Sendrecv, sendbuf, sendcount, sendtype, dest, sendtag, recvbuf, recvcount, recvtype,
                     source, recvtag, comm, used);
  });
  if (rc == MPI_SUCCESS) trace.source(used->MPI_SOURCE);
  return rc;
}

TROVIK_EXPORT int MPI_Probe(int source, int tag, MPI_Comm comm, MPI_Status* status) {
  Trace trace(Call::kProbe);
  if (!trace) return CALL_REAL(MPI_Probe, source, tag, comm, status);
  MPI_Status own;
  MPI_Status* used = status != MPI_STATUS_IGNORE ? status : &own;
  trace.peer(source);
  trace.tag(tag);
  trace.comm(comm);
  int rc = trace.run(true, [&] { return CALL_REAL(MPI_Probe, source, tag, comm, used); });
  if (rc == MPI_SUCCESS) trace.matched(*used);
  return rc;
}

TROVIK_EXPORT int MPI_Iprobe(int source, int tag, MPI_Comm comm, int* flag, MPI_Status* status) {
  Trace trace(Call::kIprobe);
  if (!trace) return CALL_REAL(MPI_Iprobe, source, tag, comm, flag, status);
  MPI_Status own;
  MPI_Status* used = status != MPI_STATUS_IGNORE ? status : &own;
  trace.peer(source);
  trace.tag(tag);
  trace.comm(comm);
  int rc = trace.run(false, [&] { return CALL_REAL(MPI_Iprobe, source, tag, comm, flag, used); });
  if (rc == MPI_SUCCESS) {
    trace.flag(*flag);
    if (*flag) trace.matched(*used);
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Waits and tests. A request made by a traced MPI_Isend or MPI_Irecv is named
// with its peer and tag; for a received message, the ones it came with.

TROVIK_EXPORT int MPI_Wait(MPI_Request* request, MPI_Status* status) {
  Trace trace(Call::kWait);
  if (!trace) return CALL_REAL(MPI_Wait, request, status);
  MPI_Status own;
  MPI_Status* used = status != MPI_STATUS_IGNORE ? status : &own;
  bool known = request != nullptr && recall_request(*request, trace.event(), true);
  int rc = trace.run(true, [&] { return CALL_REAL(MPI_Wait, request, used); });
  if (rc == MPI_SUCCESS && known && trace.event().request_call == Call::kIrecv) trace.matched(*used);
  return rc;
}

TROVIK_EXPORT int MPI_Test(MPI_Request* request, int* flag, MPI_Status* status) {
  Trace trace(Call::kTest);
  if (!trace) return CALL_REAL(MPI_Test, request, flag, status);
  MPI_Status own;
  MPI_Status* used = status != MPI_STATUS_IGNORE ? status : &own;
  MPI_Request before = request != nullptr ? *request : nullptr;
  bool known = recall_request(before, trace.event(), false);
  int rc = trace.run(false, [&] { return CALL_REAL(MPI_Test, request, flag, used); });
  if (rc == MPI_SUCCESS) {
    trace.flag(*flag);
    if (*flag && known) {
      forget_request(before);
      if (trace.event().request_call == Call::kIrecv) trace.matched(*used);
    }
  }
  return rc;
}

TROVIK_EXPORT int MPI_Waitall(int count, MPI_Request requests[], MPI_Status statuses[]) {
  Trace trace(Call::kWaitall);
  if (!trace) return CALL_REAL(MPI_Waitall, count, requests, statuses);
  SavedRequests saved(count, requests);
  trace.count(count);
  int rc = trace.run(true, [&] { return CALL_REAL(MPI_Waitall, count, requests, statuses); });
  if (rc == MPI_SUCCESS) saved.forget_all();
  return rc;
}

TROVIK_EXPORT int MPI_Waitany(int count, MPI_Request requests[], int* index, MPI_Status* status) {
  Trace trace(Call::kWaitany);
  if (!trace) return CALL_REAL(MPI_Waitany, count, requests, index, status);
  SavedRequests saved(count, requests);
  trace.count(count);
  int rc = trace.run(true, [&] { return CALL_REAL(MPI_Waitany, count, requests, index, status); });
  if (rc == MPI_SUCCESS) {
    trace.index(*index);
    saved.forget(*index);
  }
  return rc;
}

TROVIK_EXPORT int MPI_Testall(int count, MPI_Request requests[], int* flag, MPI_Status statuses[]) {
  Trace trace(Call::kTestall);
  if (!trace) return CALL_REAL(MPI_Testall, count, requests, flag, statuses);
  SavedRequests saved(count, requests);
  trace.count(count);
  int rc = trace.run(false, [&] { return CALL_REAL(MPI_Testall, count, requests, flag, statuses); });
  if (rc == MPI_SUCCESS) {
    trace.flag(*flag);
    if (*flag) saved.forget_all();
  }
  return rc;
}

TROVIK_EXPORT int MPI_Testany(int count, MPI_Request requests[], int* index, int* flag, MPI_Status* status) {
  Trace trace(Call::kTestany);
  if (!trace) return CALL_REAL(MPI_Testany, count, requests, index, flag, status);
  SavedRequests saved(count, requests);
  trace.count(count);
  int rc = trace.run(false, [&] { return CALL_REAL(MPI_Testany, count, requests, index, flag, status); });
  if (rc == MPI_SUCCESS) {
    trace.flag(*flag);
    if (*flag && *index != MPI_UNDEFINED) {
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

TROVIK_EXPORT int MPI_Barrier(MPI_Comm comm) {
  Trace trace(Call::kBarrier);
  auto real = [&] { return CALL_REAL(MPI_Barrier, comm); };
  if (!trace) return real();
  trace.comm(comm);
  return trace.run(true, real);
}

TROVIK_EXPORT int MPI_Bcast(void* buffer, int count, MPI_Datatype datatype, int root, MPI_Comm comm) {
  Trace trace(Call::kBcast);
  auto real = [&] { return CALL_REAL(MPI_Bcast, buffer, count, datatype, root, comm); };
  if (!trace) return real();
  trace.root(root);
  trace.data(count, datatype);
  trace.comm(comm);
  return trace.run(true, real);
}

TROVIK_EXPORT int MPI_Reduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype datatype, MPI_Op op,
                             int root, MPI_Comm comm) {
  Trace trace(Call::kReduce);
  auto real = [&] { return CALL_REAL(MPI_Reduce, sendbuf, recvbuf, count, datatype, op, root, comm); };
  if (!trace) return real();
  trace.root(root);
  trace.data(count, datatype);
  trace.comm(comm);
  return trace.run(true, real);
}

TROVIK_EXPORT int MPI_Allreduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype datatype, MPI_Op op,
                                MPI_Comm comm) {
  Trace trace(Call::kAllreduce);
  auto real = [&] { return CALL_REAL(MPI_Allreduce, sendbuf, recvbuf, count, datatype, op, comm); };
  if (!trace) return real();
  trace.data(count, datatype);
  trace.comm(comm);
  return trace.run(true, real);
}

TROVIK_EXPORT int MPI_Gather(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf,
                             int recvcount, MPI_Datatype recvtype, int root, MPI_Comm comm) {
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

TROVIK_EXPORT int MPI_Scatter(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf,
                              int recvcount, MPI_Datatype recvtype, int root, MPI_Comm comm) {
  Trace trace(Call::kScatter);
  auto real = [&] {
    return CALL_REAL(MPI_Scatter, sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root, comm);
  };
  if (!trace) return real();
  trace.root(root);
  if (recvbuf == MPI_IN_PLACE) {
    trace.data(sendcount, sendtype);
  } else {
    trace.data(recvcount, recvtype);
  }
  trace.comm(comm);
  return trace.run(true, real);
}

TROVIK_EXPORT int MPI_Allgather(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf,
                                int recvcount, MPI_Datatype recvtype, MPI_Comm comm) {
  Trace trace(Call::kAllgather);
  auto real = [&] {
    return CALL_REAL(MPI_Allgather, sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm);
  };
  if (!trace) return real();
  trace.contributed(sendbuf, sendcount, sendtype, recvcount, recvtype);
  trace.comm(comm);
  return trace.run(true, real);
}

TROVIK_EXPORT int MPI_Alltoall(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf,
                               int recvcount, MPI_Datatype recvtype, MPI_Comm comm) {
  Trace trace(Call::kAlltoall);
  auto real = [&] {
    return CALL_REAL(MPI_Alltoall, sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm);
  };
  if (!trace) return real();
  trace.contributed(sendbuf, sendcount, sendtype, recvcount, recvtype);
  trace.comm(comm);
  return trace.run(true, real);
}
