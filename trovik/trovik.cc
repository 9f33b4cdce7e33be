// libtrovik.so: the MPI interception library that the agent preloads into every
// process it starts. Its wrappers (generated from calls.table, see
// generate_wrappers.py and intercept.h) stand between a rank and its MPI in every
// binding the MPI offers, and it tells the node master's collector, over
// "$ROOT_DIR/server.sock", about completed calls (trace records) and about every call
// that stays blocked longer than DEADLOCK_INTERVAL seconds (a deadlock record).
// record.h gives both texts.
//
// This unit holds what is not one call's: starting and stopping, the ring of traced
// calls, and the writer thread that formats and sends them and makes the deadlock
// findings (watch.h says how).
//
// One build serves Open MPI and the MPICH family: it includes no mpi.h, and mpi_abi.h
// describes what differs. The ABI is recognised once the real MPI_Init has succeeded;
// under an MPI it does not recognise, or one without a profiling interface, the
// library says so once on standard error and passes every call on untouched.
//
// The program comes first:
// - A wrapped call only notes a few values in its thread's state; a traced one copies
//   them into an Event and pushes it into a bounded ring; the writer thread formats and
//   sends. A full ring drops its oldest event and counts it, and the count travels in
//   the next record written. No MPI call ever waits for the socket.
// - The node's ranks trace at most SendBudget::kPerSecond calls a second together
//   (send_budget.h); the calls beyond are counted, not traced, but still watched.
//   MPI_Init, MPI_Init_thread and MPI_Finalize are always traced, so that a rank's last
//   record, with the count of what was left out, always arrives.
// - The library is preloaded into processes that have nothing to do with MPI (the
//   debugger server itself, shells, tools): it links no libmpi, has no constructor, and
//   starts its thread only in MPI_Init. Until then it costs a mapping and nothing else.
// - What cannot be sent yet waits: while the collector cannot be reached (a connect is
//   retried at most once a second) traced calls stay in the ring, and findings in their
//   outbox; a text lost with a broken connection is counted into the next record. Only
//   with ROOT_DIR unset, where nothing could ever be sent, are events let go at once.
// - Deadlock records go on a connection of their own: the collector reads each
//   receive as one text and files a text holding "operation" anywhere as traces, so the
//   two kinds must never share a receive. A finding that could not be delivered by the
//   end of MPI_Finalize is said on standard error, with how many.
// - MPI_Finalize gives the writer up to half a second to send what is left.
// - A deadlock record says where the call was made (stack.h): a call that can block
//   keeps a copy of nine registers as it begins, and only a finding unwinds from it.
//
// DEADLOCK_INTERVAL: whole seconds from 1 to 86400; unset, empty or anything else
// means 30.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "collector_connection.h"
#include "event.h"
#include "intercept.h"
#include "mpi_abi.h"
#include "real_mpi.h"
#include "record.h"
#include "send_budget.h"
#include "stack.h"
#include "stack_text.h"
#include "watch.h"

namespace trovik {

constinit std::atomic<bool> g_tracing{false};
constinit Abi g_abi;
constinit SendBudget g_budget;

const Abi& process_abi() { return g_abi; }

}  // namespace trovik

namespace {

using trovik::Call;
using trovik::CollectorConnection;
using trovik::Event;
using trovik::g_abi;
using trovik::g_budget;
using trovik::g_tracing;
using trovik::Handle;
using trovik::monotonic_ns;

constexpr size_t kRingCapacity = 1024;           // events waiting for the writer
constexpr int64_t kDefaultDeadlockSeconds = 30;
constexpr int64_t kIdleWaitNs = 250'000'000;     // the writer wakes at least this often
constexpr int kBackedUpPollMs = 10;              // waiting for room on a collector that is behind
constexpr int64_t kFinalizeFlushNs = 500'000'000;
constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr char kBudgetFile[] = "trovik.budget";

// A CLOCK_MONOTONIC time in nanoseconds, as the condition waits take it.
timespec monotonic_timespec(int64_t ns) { return timespec{ns / kNsPerSecond, ns % kNsPerSecond}; }

// ---------------------------------------------------------------------------
// State. Everything is constant-initialised: loading the library runs no code,
// and the ring and tables lie in zero pages until a rank uses them.

// Written once in MPI_Init before g_tracing is set, read only after it was seen.
constinit int g_world_rank = -1;
constinit int64_t g_realtime_offset_ns = 0;
constinit int64_t g_deadlock_interval_ns = 0;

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

// ---------------------------------------------------------------------------
// The writer thread: drains the ring into the trace connection and, a few times
// a second, reports blocked calls on the deadlock connection.

struct Outbox {
  CollectorConnection connection;
  char text[trovik::kMaxSend]{};
  size_t length = 0;
  uint64_t records = 0;   // in `text`
  uint64_t counted = 0;   // the calls its records count as left out
  bool backed_up = false; // the last try found the collector behind

  // Sends what waits; true when it went (or there was nothing). What a broken
  // connection took with it is handed to `lost` (records, and the counts they carried).
  bool try_send(int64_t now_ns, uint64_t* lost) {
    if (length == 0) return true;
    CollectorConnection::Sent sent = connection.try_send(text, length, now_ns);
    backed_up = sent == CollectorConnection::Sent::kLater;
    if (sent == CollectorConnection::Sent::kAll) {
      clear();
      return true;
    }
    if (sent == CollectorConnection::Sent::kLost && lost != nullptr && connection.fd() < 0 && was_connected_) {
      *lost += records + counted;
      clear();
    }
    was_connected_ = connection.fd() >= 0;
    return false;
  }
  void note_connected() { was_connected_ = connection.fd() >= 0; }
  void clear() {
    length = 0;
    records = 0;
    counted = 0;
  }

 private:
  bool was_connected_ = false;
};

// Writer-only state, static so that the thread's stack stays small.
constinit Outbox g_traces;
constinit Outbox g_deadlocks;
constinit Event g_batch[64];
constinit uint64_t g_left_out_sent = 0;  // of trovik::total_left_out(), counted in records written
constinit uint64_t g_lost_unsent = 0;    // records lost with a connection, and their counts

bool have_root_dir() {
  const char* root = std::getenv("ROOT_DIR");
  return root != nullptr && *root != '\0';
}

// Fills the trace outbox with whole records from the ring, as many as surely fit. The
// first record written carries every count not written yet: the calls left out of the
// trace, those the ring dropped, and those lost with a connection.
void fill_traces() {
  Outbox& box = g_traces;
  for (;;) {
    size_t room = std::min((trovik::kMaxSend - box.length) / trovik::kMaxRecord, std::size(g_batch));
    size_t taken = room == 0 ? 0 : g_ring.take(g_batch, room);
    if (taken == 0) return;
    const uint64_t left_out = trovik::total_left_out();
    g_batch[0].dropped_before += left_out - g_left_out_sent + g_lost_unsent;
    g_left_out_sent = left_out;
    g_lost_unsent = 0;
    for (size_t i = 0; i < taken; ++i) {
      box.length += trovik::format_trace(g_batch[i], g_world_rank, g_realtime_offset_ns, g_batch[i].dropped_before,
                                         box.text + box.length);
      ++box.records;
      box.counted += g_batch[i].dropped_before;
    }
  }
}

// Writer-only: one finding's stack as unwound, and its frames named.
constinit trovik::StackPcs g_pcs;
constinit trovik::Frame g_frames[trovik::StackPcs::kMaxPcs];

// Formats a record for every watched call blocked longer than the interval and not
// reported yet, with where its thread is (stack.h), as far as the deadlock outbox holds
// them.
void find_deadlocks(int64_t now_ns) {
  Outbox& box = g_deadlocks;
  const int64_t now_coarse = trovik::coarse_ns();
  std::optional<trovik::StackReader> stacks;  // libdw and the modules, once a round has a finding
  trovik::find_blocked(now_coarse, g_deadlock_interval_ns, [&](const trovik::Finding& finding) {
    if (box.length + trovik::kMaxRecord + trovik::kMaxStackItem > trovik::kMaxSend) return false;  // next round
    if (!stacks) stacks.emplace();
    stacks->unwind(finding.registers, g_pcs);
    // A call that returned while its stack was read leaves no stack: its frames moved.
    const bool stack_read = trovik::still_in_call(finding);
    // Times from the coarse clock, whose start the watch took: waited as measured.
    box.length += trovik::format_deadlock(finding, g_world_rank, g_realtime_offset_ns + (now_ns - now_coarse),
                                          now_coarse, box.text + box.length);
    if (stack_read) {
      const size_t frames = stacks->describe(g_pcs, trovik::call_name(finding.event.call), g_frames);
      box.length += trovik::write_stack_item(g_frames, frames, box.text + box.length);
    }
    ++box.records;
    return true;
  });
}

// Says on standard error what the writer could not deliver by the end.
void say_lost(const char* what, uint64_t count) {
  char line[200];
  const int length = std::snprintf(line, sizeof line,
                                   "libtrovik.so: rank %d could not deliver %llu %s%s to the node master's collector; "
                                   "they are lost.\n",
                                   g_world_rank, static_cast<unsigned long long>(count), what, count == 1 ? "" : "s");
  if (length <= 0) return;
  ssize_t ignored = ::write(STDERR_FILENO, line, std::min(static_cast<size_t>(length), sizeof line - 1));
  (void)ignored;
}

void* writer_main(void*) {
  int64_t next_watch_ns = 0;
  bool stop_connect_tried = false;
  const bool root_dir = have_root_dir();
  for (;;) {
    int64_t now = monotonic_ns();
    g_budget.refill(now);
    pthread_mutex_lock(&g_wake_mutex);
    bool stopping = g_stopping;
    int64_t stop_deadline = g_stop_deadline_ns;
    pthread_mutex_unlock(&g_wake_mutex);

    // With nowhere to send them, the events are let go at once; otherwise they wait in
    // the ring (bounded, its drops counted) until a connect succeeds.
    if (g_traces.length == 0 && !g_ring.empty()) {
      if (g_traces.connection.ready(now)) {
        g_traces.note_connected();
        fill_traces();
      } else if (!root_dir) {
        g_ring.clear();
      }
    }
    g_traces.try_send(now, &g_lost_unsent);
    if (!stopping && now >= next_watch_ns) {
      if (g_deadlocks.length == 0) find_deadlocks(now);
      next_watch_ns = now + kIdleWaitNs;
    }
    if (g_deadlocks.length > 0 && g_deadlocks.connection.ready(now)) g_deadlocks.note_connected();
    g_deadlocks.try_send(now, nullptr);  // a finding lost with its connection is sent again

    bool idle = g_traces.length == 0 && g_ring.empty() && g_deadlocks.length == 0;
    if (stopping && (idle || now >= stop_deadline)) break;
    // At the end, with nothing waiting but what a collector that cannot be reached would
    // take, one more connect decides: no half second is spent waiting for nobody.
    if (stopping && !stop_connect_tried) {
      stop_connect_tried = true;
      const bool traces_waiting = g_traces.length > 0 || !g_ring.empty();
      const bool traces_stuck = traces_waiting && !g_traces.connection.ready_now(now);
      const bool findings_stuck = g_deadlocks.length > 0 && !g_deadlocks.connection.ready_now(now);
      if ((traces_stuck || !traces_waiting) && (findings_stuck || g_deadlocks.length == 0)) break;
      continue;
    }
    if (g_traces.backed_up || g_deadlocks.backed_up) {
      pollfd fds[2] = {{g_traces.backed_up ? g_traces.connection.fd() : -1, POLLOUT, 0},
                       {g_deadlocks.backed_up ? g_deadlocks.connection.fd() : -1, POLLOUT, 0}};
      ::poll(fds, 2, kBackedUpPollMs);
    } else {
      // Waits for the ring, or a quarter of a second (the next watch round, or the next
      // connect while something waits for one).
      const timespec until = monotonic_timespec(now + kIdleWaitNs);
      pthread_mutex_lock(&g_wake_mutex);
      while (!g_wake_requested && !g_stopping) {
        if (pthread_cond_clockwait(&g_wake, &g_wake_mutex, CLOCK_MONOTONIC, &until) == ETIMEDOUT) break;
      }
      g_wake_requested = false;
      pthread_mutex_unlock(&g_wake_mutex);
    }
  }
  const uint64_t undelivered = g_deadlocks.records;
  const uint64_t unsent = root_dir ? g_traces.records + g_ring.size() : 0;
  g_traces.connection.close();
  g_deadlocks.connection.close();
  if (undelivered > 0) {
    say_lost("deadlock finding", undelivered);
  }
  if (unsent > 0) say_lost("trace record", unsent);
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

// The node's shared budget, "$ROOT_DIR/trovik.budget", mapped; nullptr when it cannot
// be (the rank then keeps a budget of its own).
trovik::SendBudget::Shared* map_node_budget() {
  const char* root = std::getenv("ROOT_DIR");
  if (root == nullptr || *root == '\0') return nullptr;
  char path[4096];
  const int length = std::snprintf(path, sizeof path, "%s/%s", root, kBudgetFile);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return nullptr;
  const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  struct stat status{};
  void* page = MAP_FAILED;
  // Every rank extends it to the same size; the first refill fills it.
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
      (static_cast<size_t>(status.st_size) >= size || ::ftruncate(fd, static_cast<off_t>(size)) == 0)) {
    page = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  ::close(fd);
  return page == MAP_FAILED ? nullptr : static_cast<trovik::SendBudget::Shared*>(page);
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
  if (!trovik::profiling_interface_found()) return false;  // said when it was found missing
  const trovik::AbiDescription* description = trovik::recognise(trovik::lookup_mpi_symbol);
  if (description == nullptr) {
    say_inert("this MPI is neither Open MPI nor of MPICH's ABI");
    return false;
  }
  if (!g_abi.resolve(*description, trovik::lookup_mpi_symbol)) {
    say_inert("this MPI looks like Open MPI but lacks its predefined handles");
    return false;
  }
  using RankFn = int (*)(Handle, int*);
  auto rank_of = reinterpret_cast<RankFn>(trovik::lookup_mpi_symbol("PMPI_Comm_rank"));
  if (rank_of == nullptr || rank_of(g_abi.comm_world(), &g_world_rank) != trovik::kSuccess || g_world_rank < 0) {
    say_inert("MPI_Comm_rank of MPI_COMM_WORLD failed");
    return false;
  }
  return true;
}

}  // namespace

namespace trovik {

void publish_event(Event& event) {
  event.dropped_before = 0;
  if (g_ring.push(event)) wake_writer();
}

// Runs once the real MPI_Init or MPI_Init_thread succeeded: learns the ABI, sets up,
// starts the writer and traces the initialisation itself. Without a known ABI or
// without a writer nothing is traced.
int start_tracing_after(Call call, int rc, int64_t start_ns) {
  if (rc != kSuccess || g_tracing.load(std::memory_order_acquire)) return rc;
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return rc;
  if (!choose_abi()) return rc;
  g_realtime_offset_ns = clock_ns(CLOCK_REALTIME) - monotonic_ns();
  g_deadlock_interval_ns = deadlock_interval_ns();
  if (SendBudget::Shared* node = map_node_budget()) g_budget.share(node);
  g_budget.refill(monotonic_ns());
  if (!start_writer()) return rc;
  g_tracing.store(true, std::memory_order_release);

  Intercept trace(call, Binding::kC, true);
  if (trace) {
    trace.comm(g_abi.comm_world());
    trace.started_at(start_ns);
    trace.returned(rc);
  }
  return rc;
}

// Stops tracing and gives the writer a bounded time to send what is left.
void stop_tracing() {
  if (!g_tracing.exchange(false, std::memory_order_acq_rel)) return;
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

}  // namespace trovik
