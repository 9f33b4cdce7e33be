// libtrovik.so: the MPI interception library that the agent preloads into every
// process it starts.
//
// What it sends, over a UNIX stream socket connected to "$ROOT_DIR/server.sock"
// (the node master's collector; no framing, nothing is ever read back):
//
//   Trace record, one per intercepted call, written when the call starts:
//     operation:<call>;rank:<world rank>;peer:<peer rank or -1>;tag:<tag or -1>;count:<count>;comm_size:<size>
//   <call> is the MPI name ("MPI_Send"). For point-to-point calls the peer is the
//   destination or source as passed (MPI_ANY_SOURCE is -1; MPI_Sendrecv names its
//   destination), for rooted collectives the root, otherwise -1. Calls without a
//   tag give -1; count is the element count (1 request for MPI_Wait, 0 for calls
//   without data). comm_size is the size of the call's communicator, or of
//   MPI_COMM_WORLD for calls without one. The collector cuts a received text
//   apart at every "operation", so records need no separator of their own.
//
//   Deadlock record, once per blocking call (MPI_Send, MPI_Recv, MPI_Sendrecv,
//   MPI_Wait, MPI_Barrier, MPI_Bcast, MPI_Allreduce, MPI_Reduce) that outlasts
//   DEADLOCK_INTERVAL seconds, written within a second after that:
//     deadlock;rank:<world rank>;call:<call>;peer:<peer rank or -1>;waited:<whole seconds>
//   The peer is the rank waited for (MPI_Sendrecv: its source). The collector
//   files a receive that holds "operation" anywhere as trace text, so deadlock
//   records travel on a connection of their own and never share a receive with
//   trace records.
//
// Keys and values never hold ";" or ":", and only the first item of a record
// holds either keyword.
//
// The library is preloaded into processes that have nothing to do with MPI (the
// debugger server itself, shells, tools), so it stays inert until MPI_Init: no
// constructor, no link against libmpi (the real entry points are looked up as
// PMPI_* when first called), no thread. With ROOT_DIR unset, or no collector
// listening, the program runs exactly as without the library; a failed connect
// is retried at most once a second, and a failed write never ends the program
// (a collector that takes no data for a second loses the connection instead of
// stalling the job).
//
// DEADLOCK_INTERVAL: a whole number of seconds above zero turns on a watchdog
// thread, started by MPI_Init and told to stop by MPI_Finalize; unset, empty or
// anything else leaves detection off.

// Only declarations and types come from mpi.h; nothing of libmpi is linked.
#define OMPI_SKIP_MPICXX 1
#define MPICH_SKIP_MPICXX 1
#include <mpi.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#define TROVIK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr char SOCKET_FILE[] = "server.sock";
constexpr long RECONNECT_PERIOD_NS = 1'000'000'000;  // at most one connect attempt a second
constexpr int SEND_TIMEOUT_SECONDS = 1;               // a stalled collector must not stall MPI
constexpr int MAX_WATCHED_CALLS = 64;                 // blocking calls in flight at once

long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1'000'000'000L + now.tv_nsec;
}

// Looks up the real MPI entry point behind one of ours. PMPI_* is never defined
// here, so a global lookup cannot land back in this library.
template <typename Fn>
Fn real_function(const char* pmpi_name) {
  void* symbol = dlsym(RTLD_DEFAULT, pmpi_name);
  if (symbol == nullptr) symbol = dlsym(RTLD_NEXT, pmpi_name + 1);  // "MPI_..."
  return reinterpret_cast<Fn>(symbol);
}

// Calls the real PMPI_<name>, or fails the call when this process has no MPI.
#define CALL_REAL(name, ...)                                                   \
  [&]() -> int {                                                               \
    static const auto real = real_function<decltype(&P##name)>("P" #name);     \
    return real != nullptr ? real(__VA_ARGS__) : MPI_ERR_INTERN;               \
  }()

// One client connection to the collector. Connecting is lazy and rate-limited,
// so a missing collector costs one failed connect a second at most.
class Connection {
 public:
  // Sends the whole text, or drops the connection when it cannot.
  void send_text(const char* text, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0 && !connect_locked()) return;
    while (length > 0) {
      ssize_t sent = ::send(fd_, text, length, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) {
        close_locked();
        return;
      }
      text += sent;
      length -= static_cast<size_t>(sent);
    }
  }

  // Closes the connection for good: nothing is sent after this.
  void shut() {
    std::lock_guard<std::mutex> lock(mutex_);
    close_locked();
    shut_ = true;
  }

 private:
  bool connect_locked() {
    if (shut_) return false;
    long now = monotonic_ns();
    if (tried_ && now - last_attempt_ns_ < RECONNECT_PERIOD_NS) return false;
    tried_ = true;
    last_attempt_ns_ = now;

    const char* root = getenv("ROOT_DIR");
    if (root == nullptr || *root == '\0') return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    int length = snprintf(address.sun_path, sizeof address.sun_path, "%s/%s", root, SOCKET_FILE);
    if (length < 0 || static_cast<size_t>(length) >= sizeof address.sun_path) return false;

    // Non-blocking connect: a collector with a full backlog fails the attempt
    // instead of holding MPI_Init.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    timeval timeout{SEND_TIMEOUT_SECONDS, 0};
    if (rc != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
      ::close(fd);
      return false;
    }
    fd_ = fd;
    return true;
  }

  void close_locked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::mutex mutex_;
  int fd_ = -1;
  bool tried_ = false;
  bool shut_ = false;
  long last_attempt_ns_ = 0;
};

// A blocking call in flight, as the watchdog sees it.
struct WatchedCall {
  bool active = false;
  bool reported = false;
  const char* name = nullptr;
  int peer = -1;
  long start_ns = 0;
};

// Everything below is constant-initialised: loading the library runs no code.
constinit std::atomic<bool> g_tracing{false};  // between MPI_Init and MPI_Finalize
constinit int g_world_rank = -1;                // written once in MPI_Init, before g_tracing
constinit int g_world_size = 0;
constinit Connection g_traces;
constinit Connection g_deadlocks;  // used by the watchdog thread only

constinit std::atomic<bool> g_watchdog_stop{false};
constinit long g_deadlock_interval_ns = 0;  // 0: detection off
constinit std::mutex g_calls_mutex;
constinit WatchedCall g_calls[MAX_WATCHED_CALLS];

// Open MPI's predefined handles (MPI_COMM_WORLD, MPI_COMM_NULL, ...) are
// addresses of libmpi variables; naming one here would make the loader demand
// libmpi in every process, so the one needed is looked up instead.
MPI_Comm world_comm() {
  return static_cast<MPI_Comm>(dlsym(RTLD_DEFAULT, "ompi_mpi_comm_world"));
}

int comm_size(MPI_Comm comm) {
  int size = 0;
  if (CALL_REAL(MPI_Comm_size, comm, &size) != MPI_SUCCESS) return -1;
  return size;
}

void trace(const char* call, int peer, int tag, int count, int size) {
  if (!g_tracing.load(std::memory_order_acquire)) return;
  char record[256];
  int length = snprintf(record, sizeof record, "operation:%s;rank:%d;peer:%d;tag:%d;count:%d;comm_size:%d",
                        call, g_world_rank, peer, tag, count, size);
  if (length > 0) g_traces.send_text(record, static_cast<size_t>(length));
}

void trace(const char* call, int peer, int tag, int count, MPI_Comm comm) {
  if (g_tracing.load(std::memory_order_acquire)) trace(call, peer, tag, count, comm_size(comm));
}

// Registers a blocking call with the watchdog for as long as it lasts.
class Watched {
 public:
  Watched(const char* call, int peer) {
    if (!g_tracing.load(std::memory_order_acquire) || g_deadlock_interval_ns == 0) return;
    std::lock_guard<std::mutex> lock(g_calls_mutex);
    for (WatchedCall& slot : g_calls) {
      if (slot.active) continue;
      slot = WatchedCall{true, false, call, peer, monotonic_ns()};
      slot_ = &slot;
      return;
    }
    // More blocking calls in flight than slots: this one goes unwatched.
  }
  ~Watched() {
    if (slot_ == nullptr) return;
    std::lock_guard<std::mutex> lock(g_calls_mutex);
    slot_->active = false;
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

 private:
  WatchedCall* slot_ = nullptr;
};

void* watchdog(void*) {
  while (!g_watchdog_stop.load(std::memory_order_acquire)) {
    sleep(1);
    char text[1024];
    size_t length = 0;
    {
      std::lock_guard<std::mutex> lock(g_calls_mutex);
      long now = monotonic_ns();
      for (WatchedCall& slot : g_calls) {
        if (!slot.active || slot.reported || now - slot.start_ns <= g_deadlock_interval_ns) continue;
        int n = snprintf(text + length, sizeof text - length, "deadlock;rank:%d;call:%s;peer:%d;waited:%ld",
                         g_world_rank, slot.name, slot.peer, (now - slot.start_ns) / 1'000'000'000L);
        if (n < 0 || static_cast<size_t>(n) >= sizeof text - length) break;  // the rest next second
        length += static_cast<size_t>(n);
        slot.reported = true;
      }
    }
    if (length > 0 && !g_watchdog_stop.load(std::memory_order_acquire)) g_deadlocks.send_text(text, length);
  }
  g_deadlocks.shut();
  return nullptr;
}

// A whole number of seconds above zero, or 0 for "detection off".
long deadlock_interval_ns() {
  const char* text = getenv("DEADLOCK_INTERVAL");
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  errno = 0;
  long seconds = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || seconds <= 0 || seconds > 86'400) return 0;
  return seconds * 1'000'000'000L;
}

// Runs once, right after the real MPI_Init or MPI_Init_thread succeeded.
void start_after_init() {
  MPI_Comm world = world_comm();
  if (world == nullptr || CALL_REAL(MPI_Comm_rank, world, &g_world_rank) != MPI_SUCCESS) g_world_rank = -1;
  g_world_size = world != nullptr ? comm_size(world) : -1;
  g_deadlock_interval_ns = deadlock_interval_ns();
  if (g_deadlock_interval_ns != 0) {
    // Detached, so that it never holds up the end of the program, and with every
    // signal blocked, so that the program's signals still reach its own threads.
    bool started = false;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) == 0) {
      sigset_t all_signals, program_mask;
      sigfillset(&all_signals);
      pthread_sigmask(SIG_SETMASK, &all_signals, &program_mask);
      pthread_t thread;
      started = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                pthread_create(&thread, &attributes, watchdog, nullptr) == 0;
      pthread_sigmask(SIG_SETMASK, &program_mask, nullptr);
      pthread_attr_destroy(&attributes);
    }
    if (!started) g_deadlock_interval_ns = 0;  // no thread, no detection; the program goes on
  }
  // Publishes the rank and the interval to every thread that traces.
  g_tracing.store(true, std::memory_order_release);
}

}  // namespace

TROVIK_EXPORT int MPI_Init(int* argc, char*** argv) {
  int rc = CALL_REAL(MPI_Init, argc, argv);
  if (rc == MPI_SUCCESS) {
    start_after_init();
    trace("MPI_Init", -1, -1, 0, g_world_size);
  }
  return rc;
}

TROVIK_EXPORT int MPI_Init_thread(int* argc, char*** argv, int required, int* provided) {
  int rc = CALL_REAL(MPI_Init_thread, argc, argv, required, provided);
  if (rc == MPI_SUCCESS) {
    start_after_init();
    trace("MPI_Init_thread", -1, -1, 0, g_world_size);
  }
  return rc;
}

TROVIK_EXPORT int MPI_Finalize(void) {
  trace("MPI_Finalize", -1, -1, 0, g_world_size);
  g_tracing.store(false, std::memory_order_release);
  g_watchdog_stop.store(true, std::memory_order_release);
  g_traces.shut();
  return CALL_REAL(MPI_Finalize);
}

TROVIK_EXPORT int MPI_Send(const void* buf, int count, MPI_Datatype datatype, int dest, int tag, MPI_Comm comm) {
  trace("MPI_Send", dest, tag, count, comm);
  Watched watched("MPI_Send", dest);
  return CALL_REAL(MPI_Send, buf, count, datatype, dest, tag, comm);
}

TROVIK_EXPORT int MPI_Recv(void* buf, int count, MPI_Datatype datatype, int source, int tag, MPI_Comm comm,
                           MPI_Status* status) {
  trace("MPI_Recv", source, tag, count, comm);
  Watched watched("MPI_Recv", source);
  return CALL_REAL(MPI_Recv, buf, count, datatype, source, tag, comm, status);
}

TROVIK_EXPORT int MPI_Sendrecv(const void* sendbuf, int sendcount, MPI_Datatype sendtype, int dest, int sendtag,
                               void* recvbuf, int recvcount, MPI_Datatype recvtype, int source, int recvtag,
                               MPI_Comm comm, MPI_Status* status) {
  trace("MPI_Sendrecv", dest, sendtag, sendcount, comm);
  Watched watched("MPI_Sendrecv", source);
  return CALL_REAL(MPI_Sendrecv, sendbuf, sendcount, sendtype, dest, sendtag, recvbuf, recvcount, recvtype,
                   source, recvtag, comm, status);
}

TROVIK_EXPORT int MPI_Isend(const void* buf, int count, MPI_Datatype datatype, int dest, int tag, MPI_Comm comm,
                            MPI_Request* request) {
  trace("MPI_Isend", dest, tag, count, comm);
  return CALL_REAL(MPI_Isend, buf, count, datatype, dest, tag, comm, request);
}

TROVIK_EXPORT int MPI_Irecv(void* buf, int count, MPI_Datatype datatype, int source, int tag, MPI_Comm comm,
                            MPI_Request* request) {
  trace("MPI_Irecv", source, tag, count, comm);
  return CALL_REAL(MPI_Irecv, buf, count, datatype, source, tag, comm, request);
}

TROVIK_EXPORT int MPI_Wait(MPI_Request* request, MPI_Status* status) {
  trace("MPI_Wait", -1, -1, 1, g_world_size);
  Watched watched("MPI_Wait", -1);
  return CALL_REAL(MPI_Wait, request, status);
}

TROVIK_EXPORT int MPI_Barrier(MPI_Comm comm) {
  trace("MPI_Barrier", -1, -1, 0, comm);
  Watched watched("MPI_Barrier", -1);
  return CALL_REAL(MPI_Barrier, comm);
}

TROVIK_EXPORT int MPI_Bcast(void* buffer, int count, MPI_Datatype datatype, int root, MPI_Comm comm) {
  trace("MPI_Bcast", root, -1, count, comm);
  Watched watched("MPI_Bcast", root);
  return CALL_REAL(MPI_Bcast, buffer, count, datatype, root, comm);
}

TROVIK_EXPORT int MPI_Allreduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype datatype, MPI_Op op,
                                MPI_Comm comm) {
  trace("MPI_Allreduce", -1, -1, count, comm);
  Watched watched("MPI_Allreduce", -1);
  return CALL_REAL(MPI_Allreduce, sendbuf, recvbuf, count, datatype, op, comm);
}

TROVIK_EXPORT int MPI_Reduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype datatype, MPI_Op op,
                             int root, MPI_Comm comm) {
  trace("MPI_Reduce", root, -1, count, comm);
  Watched watched("MPI_Reduce", root);
  return CALL_REAL(MPI_Reduce, sendbuf, recvbuf, count, datatype, op, root, comm);
}
