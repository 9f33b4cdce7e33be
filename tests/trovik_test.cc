// The interception library libtrovik.so, preloaded into real MPI jobs under both
// ABIs it knows (Open MPI's mpirun, MPICH's mpirun.mpich, each with programs built
// by its own compiler wrapper), talking to a collector on a real UNIX socket; and
// preloaded into programs without MPI, where it must change nothing.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "send_budget.h"
#include "server.h"
#include "trace_pool.h"
#include "test_support.h"
#include "unique_fd.h"

extern char** environ;

namespace agent_test {
namespace {

using agent_test::read_file;

using namespace std::chrono_literals;
using agent::UniqueFd;
using Clock = std::chrono::steady_clock;
using Record = std::vector<std::pair<std::string, std::string>>;

constexpr auto JOB_LIMIT = 120s;  // far beyond what a two-rank job needs, even on a busy machine
constexpr int RING_LAPS = 3;

// ---------------------------------------------------------------------------
// Records, read the way the node master reads them.

std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + separator.size()) {
    pieces.push_back(text.substr(start, at - start));
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

// Items "key:value" separated by ";"; an item with no ":" or more than one is skipped.
Record parse_record(const std::string& record) {
  Record items;
  for (const std::string& item : split(record, ";")) {
    std::vector<std::string> parts = split(item, ":");
    if (parts.size() == 2) items.emplace_back(parts[0], parts[1]);
  }
  return items;
}

std::string value_of(const Record& record, const std::string& key) {
  for (const auto& [k, v] : record) {
    if (k == key) return v;
  }
  return "<missing " + key + ">";
}

std::vector<std::string> keys_of(const Record& record) {
  std::vector<std::string> keys;
  for (const auto& item : record) keys.push_back(item.first);
  return keys;
}

// A trace text cut into its records: each begins with "operation".
std::vector<std::string> trace_records(const std::string& text) {
  std::vector<std::string> records;
  for (const std::string& piece : split(text, "operation")) {
    if (!piece.empty()) records.push_back("operation" + piece);
  }
  return records;
}

// A deadlock text cut into its records; "deadlock" itself is not kept.
std::vector<std::string> deadlock_records(const std::string& text) {
  std::vector<std::string> records;
  for (const std::string& piece : split(text, "deadlock")) {
    if (!piece.empty()) records.push_back(piece);
  }
  return records;
}

// ---------------------------------------------------------------------------
// A stand-in for the node master's collector: listens on "server.sock" in a
// directory and keeps what each receive brings as one text, in arrival order.

class Collector {
 public:
  explicit Collector(const std::string& directory) {
    std::string path = directory + "/server.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof address.sun_path);
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    EXPECT_TRUE(listener_.valid());
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    EXPECT_EQ(::listen(listener_.get(), 16), 0);
  }

  // Accepts and reads until `done` holds or `limit` has passed; returns `done()`.
  bool serve_until(const std::function<bool()>& done, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      serve_once(50);
    }
    return true;
  }

  // Takes in whatever is pending right now, without waiting.
  void serve_pending() { serve_once(0); }

  // Reads at most once per `pause`, leaving what arrives meanwhile in the
  // sockets, as a node master that falls behind would.
  void read_at_most_every(Clock::duration pause) { read_pause_ = pause; }

  const std::vector<std::string>& texts() const { return texts_; }
  int accepted() const { return accepted_; }
  bool all_closed() const { return connections_.empty(); }

 private:
  void serve_once(int timeout_ms) {
    const bool reading = Clock::now() >= next_read_;
    std::vector<pollfd> fds{{listener_.get(), POLLIN, 0}};
    for (const UniqueFd& connection : connections_) fds.push_back({reading ? connection.get() : -1, POLLIN, 0});
    if (reading) next_read_ = Clock::now() + read_pause_;
    if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return;

    for (size_t i = fds.size() - 1; i >= 1; --i) {
      if (fds[i].revents == 0) continue;
      std::string buffer(1 << 20, '\0');
      ssize_t got = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
      if (got > 0) {
        texts_.push_back(buffer.substr(0, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i - 1));
      }
    }
    if (fds[0].revents != 0) {
      for (int fd; (fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        connections_.emplace_back(fd);
        ++accepted_;
      }
    }
  }

  UniqueFd listener_;
  std::vector<UniqueFd> connections_;
  std::vector<std::string> texts_;
  int accepted_ = 0;
  Clock::duration read_pause_{};
  Clock::time_point next_read_{};
};

// ---------------------------------------------------------------------------
// A child started in a session of its own, its output going to a file. mpirun
// puts every rank in a process group of its own, but all of them stay in the
// session, so the session is what gets swept when the child must be ended.

class Job {
 public:
  Job(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env_changes,
      const std::string& output_path) {
    const std::vector<std::string> env_texts = agent_test::environment_with(env_changes);

    std::vector<char*> argv_ptrs, env_ptrs;
    for (const std::string& arg : argv) argv_ptrs.push_back(const_cast<char*>(arg.c_str()));
    argv_ptrs.push_back(nullptr);
    for (const std::string& text : env_texts) env_ptrs.push_back(const_cast<char*>(text.c_str()));
    env_ptrs.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t no_signals, all_signals;
    sigemptyset(&no_signals);
    sigfillset(&all_signals);
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    posix_spawnattr_setsigdefault(&attributes, &all_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int rc = ::posix_spawn(&pid_, argv_ptrs[0], &actions, &attributes, argv_ptrs.data(), env_ptrs.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << argv[0] << ": " << std::strerror(rc);
    if (rc != 0) pid_ = -1;
  }

  ~Job() { end(); }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // True once the child has ended; reaps it.
  bool exited() {
    if (pid_ < 0 || status_) return true;
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid_ || got < 0) status_ = got == pid_ ? status : -1;
    return status_.has_value();
  }

  // The wait status, once exited() has seen the end.
  std::optional<int> status() const { return status_; }

  // Ends the child if it still runs: a polite SIGTERM first (mpirun then takes its
  // ranks down), SIGKILL after a grace period; then whatever is left in its session.
  void end() {
    if (pid_ < 0) return;
    if (!exited()) {
      ::kill(pid_, SIGTERM);
      const auto grace_end = Clock::now() + 10s;
      while (!exited() && Clock::now() < grace_end) std::this_thread::sleep_for(20ms);
      if (!exited()) {
        ::kill(pid_, SIGKILL);
        while (!exited()) std::this_thread::sleep_for(5ms);
      }
    }
    // Ranks the launcher left behind are not our children: kill them and wait
    // until they are gone (or mere zombies), so no test leaves a process running.
    const auto sweep_end = Clock::now() + 10s;
    while (kill_session(pid_) > 0 && Clock::now() < sweep_end) std::this_thread::sleep_for(20ms);
    pid_ = -1;
  }

 private:
  // Sends SIGKILL to every live process of the session, whose id is the pid of
  // its leader, the child itself; returns how many there were.
  static int kill_session(pid_t session) {
    int alive = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      size_t after_name = line.rfind(')');
      if (after_name == std::string::npos) continue;
      std::istringstream fields(line.substr(after_name + 1));
      std::string state;
      long parent = 0, group = 0, sid = 0;
      if (!(fields >> state >> parent >> group >> sid) || sid != session || state == "Z") continue;
      ::kill(static_cast<pid_t>(std::stol(entry.path().filename().string())), SIGKILL);
      ++alive;
    }
    return alive;
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
};

// An MPI, its launcher and the test programs built for it.
struct Mpi {
  const char* name;
  bool open_mpi;  // Open MPI's mpirun; otherwise MPICH's hydra
  std::string launcher;
  std::string program_dir;  // empty: Open MPI's builds, named by the build

  // The test program `file` built for this MPI.
  std::string program(const std::string& file) const {
    if (!program_dir.empty()) return program_dir + "/" + file;
    if (file == "mpi_ring") return MPI_RING;
    if (file == "mpi_stuck") return MPI_STUCK;
    if (file == "mpi_hang") return MPI_HANG;
    if (file == "mpi_calls") return MPI_CALLS;
    if (file == "mpi_deadlocks") return MPI_DEADLOCKS;
    if (file == "mpi_flood") return MPI_FLOOD;
    if (file == "mpi_families") return MPI_FAMILIES;
    if (file.rfind("use_mpi", 0) == 0) return std::string(FORTRAN_PROGRAMS) + "/" + file;
    return MPI_PINGPONG;
  }

  // `ranks` ranks of `program`, the library preloaded, and `extra` ("NAME=VALUE")
  // given to the ranks only.
  std::vector<std::string> launch(const std::string& program, const std::vector<std::string>& extra,
                                  const std::vector<std::string>& program_args, int ranks = 2) const {
    std::vector<std::string> argv{launcher, "-np", std::to_string(ranks)};
    std::vector<std::string> variables{std::string("LD_PRELOAD=") + TROVIK_LIBRARY};
    variables.insert(variables.end(), extra.begin(), extra.end());
    if (open_mpi) argv.push_back("--oversubscribe");
    for (const std::string& variable : variables) {
      if (open_mpi) {
        argv.insert(argv.end(), {"-x", variable});
      } else {
        const size_t equals = variable.find('=');
        argv.insert(argv.end(), {"-genv", variable.substr(0, equals), variable.substr(equals + 1)});
      }
    }
    argv.push_back(program);
    argv.insert(argv.end(), program_args.begin(), program_args.end());
    return argv;
  }
};

void PrintTo(const Mpi& mpi, std::ostream* out) { *out << mpi.name; }

const Mpi kMpis[] = {
    {"OpenMpi", true, MPIRUN, ""},
    {"Mpich", false, MPIRUN_MPICH, MPICH_PROGRAMS},
};

class TrovikUnder : public testing::TestWithParam<Mpi> {
 protected:
  void SetUp() override {
    if (GetParam().launcher.empty() || (!GetParam().open_mpi && GetParam().program_dir.empty())) {
      GTEST_SKIP() << GetParam().name << ": launcher or compiler wrapper not found";
    }
  }
  const Mpi& mpi() const { return GetParam(); }
};

// The launchers must not hand the library to themselves, nor a collector to the
// ranks that the test did not ask for; Open MPI's refuses to run as root without
// its two variables.
const std::map<std::string, std::optional<std::string>> MPIRUN_ENV{
    {"OMPI_ALLOW_RUN_AS_ROOT", "1"}, {"OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1"}, {"ROOT_DIR", std::nullopt},
    {"DEADLOCK_INTERVAL", std::nullopt}, {"LD_PRELOAD", std::nullopt}};

std::string exit_text(const std::optional<int>& status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "signal " + std::to_string(WTERMSIG(*status));
  return "status " + std::to_string(*status);
}

// The hop lines a ring of two ranks prints in RING_LAPS laps.
std::vector<std::string> ring_hops() {
  std::vector<std::string> lines;
  for (int hop = 0; hop < 2 * RING_LAPS; ++hop) {
    int receiver = (hop + 1) % 2;
    lines.push_back("rank " + std::to_string(receiver) + " received token " + std::to_string(hop) + " from rank " +
                    std::to_string(1 - receiver) + "\n");
  }
  return lines;
}

bool matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

// Checks what holds for every trace record: "operation" first, then the rank,
// every item one "key:value", no key twice, neither keyword after the first item,
// a start within [earliest, latest] seconds since the epoch, a duration in
// microseconds. Returns the record parsed.
Record check_trace_record(const std::string& record, double earliest, double latest) {
  SCOPED_TRACE(record);
  Record parsed = parse_record(record);
  std::vector<std::string> items = split(record, ";");
  EXPECT_EQ(parsed.size(), items.size()) << "an item is not one key:value";
  std::vector<std::string> keys = keys_of(parsed);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size()) << "a key comes twice";
  EXPECT_GE(keys.size(), 4u);
  if (keys.size() < 4) return parsed;
  EXPECT_EQ(keys[0], "operation");
  EXPECT_EQ(keys[1], "rank");
  for (size_t i = 1; i < items.size(); ++i) {
    EXPECT_EQ(items[i].find("operation"), std::string::npos);
    EXPECT_EQ(items[i].find("deadlock"), std::string::npos);
  }
  const std::string start = value_of(parsed, "start");
  EXPECT_TRUE(matches(start, R"(\d+\.\d{6})")) << start;
  EXPECT_TRUE(matches(value_of(parsed, "duration_us"), R"(\d+\.\d{3})"));
  if (matches(start, R"(\d+\.\d{6})")) {
    EXPECT_GE(std::stod(start), earliest);
    EXPECT_LE(std::stod(start), latest);
  }
  return parsed;
}

double epoch_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A trace record summed up: the call, then its items but the rank, the times and
// the communicator's size; an unnamed communicator's number reads "comm_#" (a
// Fortran handle: small under Open MPI, the negative handle itself under MPICH).
std::string summary(const Record& record) {
  std::string text = value_of(record, "operation");
  for (const auto& [key, value] : record) {
    if (key == "operation" || key == "rank" || key == "start" || key == "duration_us" || key == "comm_size") continue;
    text += " " + key + ":" + (matches(value, R"(comm_-?\d+)") ? "comm_#" : value);
  }
  return text;
}

// What a two-rank job sent, run to its end with a collector listening.
struct TracedRun {
  std::string printed;  // the job's output
  // Per rank, in order, the summary of each trace record.
  std::map<std::string, std::vector<std::string>> calls;
};

// Runs the job; checks what holds for every run: it ends well, each rank has one
// connection, every text is trace text made of well-formed records, and no
// deadlock is reported (the watchdog runs with the agent's smallest interval).
void run_traced(const Mpi& mpi, const std::string& program, const std::vector<std::string>& args, TracedRun& run) {
  TempDir dir;
  Collector collector(dir.path());
  std::string output = dir.path() + "/job.out";
  const double earliest = epoch_seconds();
  Job job(mpi.launch(mpi.program(program), {"ROOT_DIR=" + dir.path(), "DEADLOCK_INTERVAL=10"}, args), MPIRUN_ENV,
          output);
  ASSERT_TRUE(collector.serve_until([&] { return job.exited() && collector.all_closed(); }, JOB_LIMIT))
      << exit_text(job.status()) << "\n" << read_file(output);
  const double latest = epoch_seconds();
  run.printed = read_file(output);
  ASSERT_EQ(exit_text(job.status()), "exit 0") << run.printed;
  EXPECT_EQ(collector.accepted(), 2);

  for (const std::string& text : collector.texts()) {
    SCOPED_TRACE(text);
    EXPECT_EQ(text.rfind("operation", 0), 0u);
    EXPECT_EQ(text.find("deadlock"), std::string::npos);
    for (const std::string& record : trace_records(text)) {
      Record parsed = check_trace_record(record, earliest, latest);
      if (value_of(parsed, "comm_size") != "<missing comm_size>") {
        EXPECT_EQ(value_of(parsed, "comm_size"), "2");
      }
      run.calls[value_of(parsed, "rank")].push_back(summary(parsed));
    }
  }
}

// ---------------------------------------------------------------------------

TEST_P(TrovikUnder, RingReportsEveryCallOfEveryRankInOrder) {
  TracedRun run;
  run_traced(mpi(), "mpi_ring", {std::to_string(RING_LAPS)}, run);
  if (HasFatalFailure()) return;
  for (const std::string& hop : ring_hops()) EXPECT_NE(run.printed.find(hop), std::string::npos) << hop << run.printed;

  const std::string world = " comm:MPI_COMM_WORLD";
  const std::string to_1 = " peer:1 tag:17 count:1 datatype:MPI_INT" + world;
  const std::string to_0 = " peer:0 tag:17 count:1 datatype:MPI_INT" + world;
  struct Expected {
    std::string rank;
    std::vector<std::string> lap;  // the calls of one lap, in order
  } expectations[] = {
      {"0", {"MPI_Send" + to_1, "MPI_Recv" + to_1}},  // rank 0 starts every lap
      {"1", {"MPI_Recv" + to_0, "MPI_Send" + to_0}},
  };
  ASSERT_EQ(run.calls.size(), std::size(expectations));
  for (const Expected& expected : expectations) {
    SCOPED_TRACE("rank " + expected.rank);
    std::vector<std::string> calls{"MPI_Init" + world};
    for (int lap = 0; lap < RING_LAPS; ++lap) calls.insert(calls.end(), expected.lap.begin(), expected.lap.end());
    calls.insert(calls.end(), {"MPI_Barrier" + world, "MPI_Finalize" + world});
    EXPECT_EQ(run.calls[expected.rank], calls);
  }
}

// The calls mpi_calls makes, in order, rank by rank, with their items.
void check_every_call(TracedRun& run) {
  const std::string world = " comm:MPI_COMM_WORLD";
  const std::string one_int = " count:1 datatype:MPI_INT";
  struct Expected {
    std::string rank;
    std::vector<std::string> calls;
  } expectations[] = {
      {"0",
       {"MPI_Init_thread" + world,
        "MPI_Comm_dup" + world,
        "MPI_Comm_dup" + world,
        "MPI_Send peer:1 tag:1 count:1 datatype:pair_Operation_v_1" + world,
        "MPI_Ssend peer:1 tag:4 count:1 datatype:MPI_DOUBLE" + world,
        "MPI_Sendrecv peer:1 source:1 tag:2 count:3 datatype:MPI_INT" + world,
        "MPI_Isend peer:1 tag:3" + one_int + world,
        "MPI_Wait request:MPI_Isend peer:1 tag:3" + world,
        "MPI_Isend peer:1 tag:5" + one_int + world,
        "MPI_Testall count:1 flag:1",
        "MPI_Isend peer:1 tag:6" + one_int + world,
        "MPI_Isend peer:1 tag:7" + one_int + world,
        "MPI_Waitall count:2",
        "MPI_Isend peer:1 tag:8" + one_int + world,
        "MPI_Waitany count:1 index:0",
        "MPI_Isend peer:1 tag:9" + one_int + world,
        "MPI_Testany count:1 flag:1 index:0",
        "MPI_Bcast root:1" + one_int + world,
        "MPI_Reduce root:0" + one_int + world,
        "MPI_Allreduce count:2 datatype:MPI_INT comm:comm_#",
        "MPI_Gather root:0" + one_int + world,  // in place: the receive side's count and type
        "MPI_Scatter root:1" + one_int + world,
        "MPI_Allgather" + one_int + world,
        "MPI_Alltoall" + one_int + world,
        "MPI_Barrier comm:ring_Deadlock",
        "MPI_Finalize" + world}},
      {"1",
       {"MPI_Init_thread" + world,
        "MPI_Comm_dup" + world,
        "MPI_Comm_dup" + world,
        "MPI_Recv peer:0 tag:1 count:1 datatype:pair_Operation_v_1" + world,  // any source, any tag
        "MPI_Recv peer:0 tag:4 count:1 datatype:MPI_DOUBLE" + world,
        "MPI_Sendrecv peer:0 source:0 tag:2 count:3 datatype:MPI_INT" + world,
        "MPI_Irecv peer:MPI_ANY_SOURCE tag:3" + one_int + world,
        "MPI_Wait request:MPI_Irecv peer:0 tag:3" + world,
        "MPI_Probe peer:0 tag:5" + world,
        "MPI_Iprobe peer:0 tag:5 flag:1" + world,
        "MPI_Irecv peer:0 tag:5" + one_int + world,
        "MPI_Test request:MPI_Irecv peer:0 tag:5 flag:1" + world,
        "MPI_Irecv peer:0 tag:6" + one_int + world,
        "MPI_Irecv peer:0 tag:7" + one_int + world,
        "MPI_Waitall count:2",
        "MPI_Irecv peer:0 tag:8" + one_int + world,
        "MPI_Waitany count:1 index:0",
        "MPI_Recv peer:0 tag:9" + one_int + world,
        "MPI_Bcast root:1" + one_int + world,
        "MPI_Reduce root:0" + one_int + world,
        "MPI_Allreduce count:2 datatype:MPI_INT comm:comm_#",
        "MPI_Gather root:0" + one_int + world,
        "MPI_Scatter root:1" + one_int + world,
        "MPI_Allgather" + one_int + world,
        "MPI_Alltoall" + one_int + world,
        "MPI_Barrier comm:ring_Deadlock",
        "MPI_Finalize" + world}},
  };
  ASSERT_EQ(run.calls.size(), std::size(expectations));
  for (const Expected& expected : expectations) {
    SCOPED_TRACE("rank " + expected.rank);
    // The tests that found their request still pending come before the one that
    // completed it; how many there are is up to timing.
    std::vector<std::string> calls;
    for (const std::string& call : run.calls[expected.rank]) {
      if (!matches(call, R"(MPI_Test(all|any)?( \S+)* flag:0( \S+)*)")) calls.push_back(call);
    }
    EXPECT_EQ(calls, expected.calls);
  }
}

// Every call traced with the same items whether the program passes statuses or
// ignores them: a received message's source and tag come from a status of the
// library's own then.
TEST_P(TrovikUnder, EveryWrappedCallIsPassedOnAndTraced) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"ignore-statuses"}}) {
    SCOPED_TRACE(args.empty() ? "real statuses" : "statuses ignored");
    TracedRun run;
    run_traced(mpi(), "mpi_calls", args, run);  // the job itself checks every call's result
    if (HasFatalFailure()) return;
    check_every_call(run);
  }
}


// A call of every family beyond mpi_calls's, each passed on so that it does its work (the
// job checks every result) and traced under its own name.
TEST_P(TrovikUnder, EveryFamilyOfCallIsPassedOnAndTraced) {
  TempDir work;
  TracedRun run;
  run_traced(mpi(), "mpi_families", {work.path() + "/families.data"}, run);
  if (HasFatalFailure()) return;
  const std::set<std::string> both = {
      "MPI_Init", "MPI_Comm_split", "MPI_Cart_create", "MPI_Neighbor_allgather", "MPI_Ineighbor_alltoall", "MPI_Wait",
      "MPI_Sendrecv_replace", "MPI_Send_init", "MPI_Recv_init", "MPI_Startall", "MPI_Waitsome",
      "MPI_Reduce_scatter_block", "MPI_Scan", "MPI_Exscan", "MPI_Allgatherv", "MPI_Alltoallw", "MPI_Iallreduce",
      "MPI_Waitany", "MPI_Win_allocate", "MPI_Win_fence", "MPI_Win_lock", "MPI_Win_flush", "MPI_Win_unlock",
      "MPI_Win_free", "MPI_File_open", "MPI_File_write_at_all", "MPI_File_sync", "MPI_Barrier",
      "MPI_File_read_at_all", "MPI_File_close", "MPI_Finalize"};
  std::set<std::string> rank0 = both, rank1 = both;
  rank0.insert({"MPI_Issend", "MPI_Testsome"});
  rank1.insert({"MPI_Improbe", "MPI_Imrecv"});
  for (const auto& [rank, expected] : {std::pair{std::string("0"), rank0}, std::pair{std::string("1"), rank1}}) {
    SCOPED_TRACE("rank " + rank);
    std::set<std::string> traced;
    for (const std::string& call : run.calls[rank]) traced.insert(call.substr(0, call.find(' ')));
    EXPECT_EQ(traced, expected);
  }
  // The window by its name (Open MPI names its windows, MPICH does not).
  EXPECT_TRUE(std::any_of(run.calls["0"].begin(), run.calls["0"].end(), [](const std::string& call) {
    return matches(call, R"(MPI_Win_fence win:[A-Za-z0-9_.+-]+)");
  })) << testing::PrintToString(run.calls["0"]);
}

TEST_P(TrovikUnder, StuckRanksAreReportedOnceAsDeadlocks) {
  TempDir dir;
  Collector collector(dir.path());
  std::string output = dir.path() + "/job.out";
  const double earliest = epoch_seconds();
  Job job(mpi().launch(mpi().program("mpi_stuck"), {"ROOT_DIR=" + dir.path(), "DEADLOCK_INTERVAL=10"}, {}),
          MPIRUN_ENV, output);

  // Deadlock texts, cut at "deadlock" and parsed, by rank.
  std::map<std::string, std::vector<Record>> deadlocks;
  std::vector<std::string> traces;
  size_t read = 0;
  auto sort_texts = [&] {
    for (; read < collector.texts().size(); ++read) {
      const std::string& text = collector.texts()[read];
      // A receive holding "operation" anywhere would be filed as trace text.
      if (text.find("operation") != std::string::npos) {
        EXPECT_EQ(text.find("deadlock"), std::string::npos) << text;
        traces.push_back(text);
        continue;
      }
      EXPECT_EQ(text.rfind("deadlock", 0), 0u) << text;
      for (const std::string& record : deadlock_records(text)) {
        Record parsed = parse_record(record);
        EXPECT_EQ(parsed.size() + 1, split(record, ";").size()) << record;  // all but the empty first item
        deadlocks[value_of(parsed, "rank")].push_back(parsed);
      }
    }
  };
  ASSERT_TRUE(collector.serve_until(
      [&] {
        sort_texts();
        return deadlocks.size() >= 2 || job.exited();
      },
      JOB_LIMIT))
      << read_file(output);
  ASSERT_FALSE(job.exited()) << exit_text(job.status()) << "\n" << read_file(output);

  // Each stuck call is reported once, not once per watchdog round: a few more
  // rounds bring nothing new.
  collector.serve_until([] { return false; }, 2s);
  sort_texts();
  const double latest = epoch_seconds();
  job.end();

  struct Expected {
    std::string rank;
    std::vector<std::string> keys;
    std::string call, peer, tag, stack;
  } expectations[] = {
      // waits for a message rank 1 never sends
      {"0", {"rank", "call", "peer", "tag", "comm", "tid", "start", "waited", "stack"}, "MPI_Recv", "1", "7",
       "MPI_Recv|main,mpi_stuck.c@20"},
      // waits for rank 0 in the barrier
      {"1", {"rank", "call", "comm", "tid", "start", "waited", "stack"}, "MPI_Barrier", "<missing peer>",
       "<missing tag>", "MPI_Barrier|main,mpi_stuck.c@22"},
  };
  ASSERT_EQ(deadlocks.size(), std::size(expectations));
  for (const Expected& expected : expectations) {
    SCOPED_TRACE("rank " + expected.rank);
    ASSERT_EQ(deadlocks[expected.rank].size(), 1u);
    const Record& record = deadlocks[expected.rank][0];
    EXPECT_EQ(keys_of(record), expected.keys);
    EXPECT_EQ(value_of(record, "call"), expected.call);
    EXPECT_EQ(value_of(record, "peer"), expected.peer);
    EXPECT_EQ(value_of(record, "tag"), expected.tag);
    EXPECT_EQ(value_of(record, "comm"), "MPI_COMM_WORLD");
    EXPECT_EQ(value_of(record, "stack"), expected.stack);
    ASSERT_TRUE(matches(value_of(record, "waited"), R"(\d+\.\d{3})")) << value_of(record, "waited");
    ASSERT_TRUE(matches(value_of(record, "start"), R"(\d+\.\d{6})")) << value_of(record, "start");
    // Found a quarter of a second or so after the interval; the bound leaves room for a busy machine.
    EXPECT_GE(std::stod(value_of(record, "waited")), 10.0);
    EXPECT_LT(std::stod(value_of(record, "waited")), 12.0);
    EXPECT_GE(std::stod(value_of(record, "start")), earliest);
    EXPECT_LE(std::stod(value_of(record, "start")), latest);
  }

  // Only completed calls are traced: the initialisation, not the stuck calls.
  std::vector<std::string> traced;
  for (const std::string& text : traces) {
    for (const std::string& record : trace_records(text)) {
      Record parsed = parse_record(record);
      traced.push_back(value_of(parsed, "operation") + " " + value_of(parsed, "rank"));
    }
  }
  std::sort(traced.begin(), traced.end());
  EXPECT_EQ(traced, (std::vector<std::string>{"MPI_Init 0", "MPI_Init 1"}));
}

// The line of mpi_hang.c that ends with the comment `marker`.
std::string hang_line(const std::string& marker) {
  std::istringstream source(read_file(MPI_HANG_SOURCE));
  std::string line;
  for (int number = 1; std::getline(source, line); ++number) {
    if (line.ends_with("/* " + marker + " */")) return std::to_string(number);
  }
  ADD_FAILURE() << "no line of mpi_hang.c ends with /* " << marker << " */";
  return "?";
}

// Each finding says where its rank waits: the call, then the program's frames with
// their lines, out to main; a rank that loops outside MPI has no finding.
TEST_P(TrovikUnder, FindingsSayWhereTheirRanksWait) {
  TempDir dir;
  Collector collector(dir.path());
  std::string output = dir.path() + "/job.out";
  Job job(mpi().launch(mpi().program("mpi_hang"), {"ROOT_DIR=" + dir.path(), "DEADLOCK_INTERVAL=2"}, {}, 5),
          MPIRUN_ENV, output);
  std::map<std::string, std::vector<std::string>> stacks;  // by rank
  size_t read = 0;
  auto sort_texts = [&] {
    for (; read < collector.texts().size(); ++read) {
      const std::string& text = collector.texts()[read];
      if (text.find("operation") != std::string::npos) continue;
      for (const std::string& record : deadlock_records(text)) {
        Record parsed = parse_record(record);
        EXPECT_EQ(parsed.size() + 1, split(record, ";").size()) << record;  // the stack is one key:value
        stacks[value_of(parsed, "rank")].push_back(value_of(parsed, "stack"));
      }
    }
  };
  ASSERT_TRUE(collector.serve_until(
      [&] {
        sort_texts();
        return stacks.size() >= 4 || job.exited();
      },
      JOB_LIMIT))
      << read_file(output);
  ASSERT_FALSE(job.exited()) << exit_text(job.status()) << "\n" << read_file(output);
  collector.serve_until([] { return false; }, 1s);  // rank 2 loops on: nothing comes of it
  sort_texts();
  job.end();

  const std::string main_at = "main,mpi_hang.c@";
  const std::string barrier = "MPI_Barrier|" + main_at + hang_line("the barrier");
  const std::map<std::string, std::vector<std::string>> expected{
      {"0", {"MPI_Recv|wait_for_right,mpi_hang.c@" + hang_line("receive from the right") + "|" + main_at +
             hang_line("rank 0")}},
      {"1", {"MPI_Recv|wait_for_left,mpi_hang.c@" + hang_line("receive from the left") + "|" + main_at +
             hang_line("rank 1")}},
      {"3", {barrier}},
      {"4", {barrier}},
  };
  EXPECT_EQ(stacks, expected);
}

// A node master far behind: the job runs at its own pace and ends normally; the
// records that could not wait are dropped and counted, and what does arrive is
// whole records, each receive beginning with one.
TEST_P(TrovikUnder, ASlowCollectorCostsRecordsNotTheJob) {
  TempDir dir;
  Collector collector(dir.path());
  collector.read_at_most_every(200ms);
  std::string output = dir.path() + "/job.out";
  constexpr int kLaps = 20'000;  // far more calls than the budget, the socket and the ring hold
  Job job(mpi().launch(mpi().program("mpi_ring"), {"ROOT_DIR=" + dir.path()}, {std::to_string(kLaps)}), MPIRUN_ENV,
          output);
  ASSERT_TRUE(collector.serve_until([&] { return job.exited() && collector.all_closed(); }, JOB_LIMIT))
      << read_file(output);
  ASSERT_EQ(exit_text(job.status()), "exit 0") << read_file(output);
  EXPECT_NE(read_file(output).find("after 20000 laps"), std::string::npos);
  EXPECT_EQ(collector.accepted(), 2);

  size_t records = 0;
  uint64_t dropped = 0;
  for (const std::string& text : collector.texts()) {
    EXPECT_EQ(text.rfind("operation", 0), 0u) << text.substr(0, 200);
    for (const std::string& record : trace_records(text)) {
      Record parsed = check_trace_record(record, 0, epoch_seconds());
      ++records;
      EXPECT_TRUE(matches(value_of(parsed, "operation"), "MPI_(Init|Send|Recv|Barrier|Finalize)")) << record;
      std::string count = value_of(parsed, "dropped");
      if (count != "<missing dropped>") dropped += std::stoull(count);
    }
  }
  EXPECT_GT(records, 0u);
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(records, 2u * (2 * kLaps + 3));
}

// The start time of this process (field 22 of /proc/self/stat).
std::string own_start_time() {
  const std::string stat = read_file("/proc/self/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int number = 3; number <= 22; ++number) fields >> field;
  return field;
}

// Under the agent the library is told which process its node master is: a collector at
// the socket's path that is any other process (another job's node master, with the same
// rank under a shared root directory) gets nothing, and the job runs on as usual.
TEST_P(TrovikUnder, OnlyTheNamedNodeMasterGetsTheRecords) {
  const std::string self = std::to_string(::getpid());
  const struct {
    std::string name;
    std::string node_master;  // TROVIK_NODE_MASTER
    bool delivered;
  } cases[] = {
      {"this collector", self + "-" + own_start_time(), true},
      {"another process with this pid", self + "-" + own_start_time() + "1", false},
      {"another process", "1-" + own_start_time(), false},
      {"nothing a process is named by", "node master", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Collector collector(dir.path());
    std::string output = dir.path() + "/job.out";
    Job job(mpi().launch(mpi().program("mpi_ring"), {"ROOT_DIR=" + dir.path(), "TROVIK_NODE_MASTER=" + c.node_master},
                         {std::to_string(RING_LAPS)}),
            MPIRUN_ENV, output);
    ASSERT_TRUE(collector.serve_until([&] { return job.exited() && collector.all_closed(); }, JOB_LIMIT))
        << read_file(output);
    ASSERT_EQ(exit_text(job.status()), "exit 0") << read_file(output);
    std::string printed = read_file(output);
    for (const std::string& hop : ring_hops()) EXPECT_NE(printed.find(hop), std::string::npos) << hop << printed;
    // Each rank connected (and, refused, closed again at once).
    EXPECT_GE(collector.accepted(), 2);
    size_t records = 0;
    for (const std::string& text : collector.texts()) records += trace_records(text).size();
    if (c.delivered) {
      EXPECT_EQ(records, 2u * (2 * RING_LAPS + 3)) << testing::PrintToString(collector.texts());
    } else {
      EXPECT_EQ(records, 0u) << testing::PrintToString(collector.texts());
    }
  }
}

TEST_P(TrovikUnder, RingRunsAsUsualWithoutCollector) {
  TempDir dir;  // holds no server.sock
  struct Case {
    std::string name;
    std::vector<std::string> variables;
  } cases[] = {
      {"ROOT_DIR without a socket", {"ROOT_DIR=" + dir.path(), "DEADLOCK_INTERVAL=10"}},
      {"ROOT_DIR unset", {"DEADLOCK_INTERVAL=10"}},
      {"ROOT_DIR empty, interval not a number", {"ROOT_DIR=", "DEADLOCK_INTERVAL=ten"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output = dir.path() + "/job.out";
    Job job(mpi().launch(mpi().program("mpi_ring"), c.variables, {std::to_string(RING_LAPS)}), MPIRUN_ENV, output);
    const auto deadline = Clock::now() + JOB_LIMIT;
    while (!job.exited() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(exit_text(job.status()), "exit 0") << read_file(output);
    std::string printed = read_file(output);
    for (const std::string& hop : ring_hops()) EXPECT_NE(printed.find(hop), std::string::npos) << hop << printed;
  }
}

// A rank making hundreds of thousands of calls a second sends at most its budget
// of records a second; every call it leaves out is counted in the record after
// it, so that records and counts add up to the calls it made; and its last
// record, MPI_Finalize's, still arrives.
TEST_P(TrovikUnder, AFloodingRankStaysWithinItsBudgetAndItsLastRecordArrives) {
  TempDir dir;
  Collector collector(dir.path());
  std::string output = dir.path() + "/job.out";
  constexpr int kRoundTrips = 100'000;
  const auto begin = Clock::now();
  Job job(mpi().launch(mpi().program("mpi_pingpong"), {"ROOT_DIR=" + dir.path()}, {std::to_string(kRoundTrips)}),
          MPIRUN_ENV, output);
  ASSERT_TRUE(collector.serve_until([&] { return job.exited() && collector.all_closed(); }, JOB_LIMIT))
      << read_file(output);
  // No rank traced for longer than the job ran.
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  const std::string printed = read_file(output);
  ASSERT_EQ(exit_text(job.status()), "exit 0") << printed;
  std::smatch calls_line;
  ASSERT_TRUE(std::regex_search(printed, calls_line, std::regex(R"(mpi_calls_per_rank (\d+))"))) << printed;
  // Both ranks make the same sends, receives and barriers, and MPI_Init and MPI_Finalize.
  const uint64_t calls = std::stoull(calls_line[1]) + 2;
  // A refill at the start and at most one a second after it; MPI_Init and MPI_Finalize on top.
  const uint64_t most =
      static_cast<uint64_t>(trovik::SendBudget::kPerSecond) * (static_cast<uint64_t>(seconds) + 1) + 2;
  ASSERT_GT(calls, 10 * most) << "a job this slow hardly draws on the budget: " << seconds << " s";

  std::map<std::string, std::vector<Record>> by_rank;
  for (const std::string& text : collector.texts()) {
    for (const std::string& record : trace_records(text)) {
      Record parsed = check_trace_record(record, 0, epoch_seconds());
      by_rank[value_of(parsed, "rank")].push_back(parsed);
    }
  }
  ASSERT_EQ(by_rank.size(), 2u);
  for (const auto& [rank, records] : by_rank) {
    SCOPED_TRACE("rank " + rank);
    uint64_t dropped = 0;
    for (const Record& record : records) {
      const std::string count = value_of(record, "dropped");
      if (count != "<missing dropped>") dropped += std::stoull(count);
    }
    EXPECT_LE(records.size(), most) << seconds << " s";
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(records.size() + dropped, calls);
    EXPECT_EQ(value_of(records.front(), "operation"), "MPI_Init");
    EXPECT_EQ(value_of(records.back(), "operation"), "MPI_Finalize");
  }
}

// A rank that has spent its budget long before it blocks is still reported once
// it has waited for longer than the interval.
TEST_P(TrovikUnder, DeadlocksAreReportedWhateverTheBudgetLeft) {
  TempDir dir;
  Collector collector(dir.path());
  std::string output = dir.path() + "/job.out";
  // Ranks 0 and 1 both receive first after the ring's 20000 laps.
  Job job(mpi().launch(mpi().program("mpi_ring"), {"ROOT_DIR=" + dir.path(), "DEADLOCK_INTERVAL=2"},
                       {"20000", "deadlock"}),
          MPIRUN_ENV, output);
  std::map<std::string, std::vector<Record>> deadlocks;
  size_t read = 0;
  auto sort_texts = [&] {
    for (; read < collector.texts().size(); ++read) {
      const std::string& text = collector.texts()[read];
      if (text.find("operation") != std::string::npos) continue;
      for (const std::string& record : deadlock_records(text)) {
        Record parsed = parse_record(record);
        deadlocks[value_of(parsed, "rank")].push_back(parsed);
      }
    }
  };
  ASSERT_TRUE(collector.serve_until(
      [&] {
        sort_texts();
        return deadlocks.size() >= 2 || job.exited();
      },
      JOB_LIMIT))
      << read_file(output);
  ASSERT_FALSE(job.exited()) << exit_text(job.status()) << "\n" << read_file(output);
  EXPECT_NE(read_file(output).find("ring of 2 ranks done after 20000 laps"), std::string::npos);
  job.end();

  ASSERT_EQ(deadlocks.size(), 2u);
  for (const auto& [rank, records] : deadlocks) {
    SCOPED_TRACE("rank " + rank);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(value_of(records[0], "call"), "MPI_Recv");
    EXPECT_EQ(value_of(records[0], "peer"), rank == "0" ? "1" : "0");
    EXPECT_EQ(value_of(records[0], "tag"), "99");
    EXPECT_EQ(value_of(records[0], "comm"), "MPI_COMM_WORLD");
  }
}


std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A deadlock record summed up: the call, then its items but the rank, the thread, the
// times and the stack, which are checked here for their form (the stack from the call
// as the program called it, in whichever binding: MPI_Recv, mpi_recv_, mpi_recv_f08_).
std::string finding_summary(const Record& record) {
  std::string text = value_of(record, "call");
  for (const auto& [key, value] : record) {
    if (key == "rank" || key == "call" || key == "start" || key == "waited" || key == "tid" || key == "stack") continue;
    text += " " + key + ":" + value;
  }
  EXPECT_TRUE(matches(value_of(record, "tid"), R"(\d+)")) << text;
  EXPECT_TRUE(matches(value_of(record, "waited"), R"(\d+\.\d{3})")) << text;
  const std::string stack = value_of(record, "stack");
  EXPECT_EQ(lower(stack.substr(0, stack.find('|'))).rfind(lower(value_of(record, "call")), 0), 0u) << stack;
  EXPECT_NE(stack.find('|'), std::string::npos) << stack;  // and the program's frames
  return text;
}

// A job whose ranks end up deadlocked, its collector, and what the collector received.
struct DeadlockedJob {
  std::string name;
  TempDir dir;
  Collector collector{dir.path()};
  std::unique_ptr<Job> job;
  size_t read = 0;
  std::map<std::string, std::vector<std::string>> findings;  // by rank, summed up
  std::vector<std::string> traces;                           // trace records, by operation and rank

  // Takes in what the collector received since the last call.
  void sort_texts() {
    for (; read < collector.texts().size(); ++read) {
      const std::string& text = collector.texts()[read];
      if (text.find("operation") != std::string::npos) {
        EXPECT_EQ(text.find("deadlock"), std::string::npos) << text;
        for (const std::string& record : trace_records(text)) {
          Record parsed = parse_record(record);
          traces.push_back(value_of(parsed, "operation") + " " + value_of(parsed, "rank"));
        }
        continue;
      }
      EXPECT_EQ(text.rfind("deadlock", 0), 0u) << text;
      for (const std::string& record : deadlock_records(text)) {
        Record parsed = parse_record(record);
        findings[value_of(parsed, "rank")].push_back(finding_summary(parsed));
      }
    }
  }
  bool found(const std::string& rank, const std::string& summary) const {
    auto at = findings.find(rank);
    return at != findings.end() && std::find(at->second.begin(), at->second.end(), summary) != at->second.end();
  }
};

// Serves every job's collector until `done` holds for all of them, or JOB_LIMIT.
void serve_jobs(std::vector<std::unique_ptr<DeadlockedJob>>& jobs,
                const std::function<bool(const DeadlockedJob&)>& done) {
  const auto deadline = Clock::now() + JOB_LIMIT;
  while (Clock::now() < deadline) {
    bool all = true;
    for (auto& job : jobs) {
      job->collector.serve_until([] { return true; }, 0s);
      job->collector.serve_pending();
      job->sort_texts();
      all = all && done(*job);
    }
    if (all) return;
    std::this_thread::sleep_for(20ms);
  }
}

// Two ranks deadlocked in a call of each family: each rank's finding names its call,
// with what it waits for. The watch runs at its smallest interval; a call that merely
// took long (a window's creation on a busy machine) may be found too.
TEST_P(TrovikUnder, EveryFamilyOfDeadlockIsFoundWithItsCall) {
  const std::string world = " comm:MPI_COMM_WORLD";
  const std::string recv_7 = "MPI_Recv peer:0 tag:7" + world;
  const struct {
    const char* family;
    std::string rank0, rank1;
  } cases[] = {
      {"allgatherv", "MPI_Allgatherv" + world, recv_7},
      {"alltoallv", "MPI_Alltoallv" + world, recv_7},
      {"scan", "MPI_Recv peer:1 tag:7" + world, "MPI_Scan" + world},
      {"exscan", "MPI_Recv peer:1 tag:7" + world, "MPI_Exscan" + world},
      {"ibcast", "MPI_Wait request:MPI_Ibcast root:1" + world, recv_7},
      {"persistent", "MPI_Wait request:MPI_Recv_init peer:1 tag:5" + world, recv_7},
      {"waitall", "MPI_Waitall waits_for:MPI_Irecv(peer=1,tag=8)+MPI_Irecv(peer=MPI_ANY_SOURCE,tag=9)", recv_7},
      {"probe", "MPI_Probe peer:1 tag:6" + world, "MPI_Mprobe peer:0 tag:6" + world},
      {"fence", "MPI_Win_fence win:halo", recv_7},
      {"finalize", "MPI_Finalize" + world, recv_7},
  };
  std::vector<std::unique_ptr<DeadlockedJob>> jobs;
  for (const auto& c : cases) {
    auto job = std::make_unique<DeadlockedJob>();
    job->name = c.family;
    job->job = std::make_unique<Job>(
        mpi().launch(mpi().program("mpi_deadlocks"), {"ROOT_DIR=" + job->dir.path(), "DEADLOCK_INTERVAL=1"},
                     {c.family}),
        MPIRUN_ENV, job->dir.path() + "/job.out");
    jobs.push_back(std::move(job));
  }
  serve_jobs(jobs, [&](const DeadlockedJob& job) {
    for (const auto& c : cases) {
      if (job.name == c.family) return job.found("0", c.rank0) && job.found("1", c.rank1);
    }
    return true;
  });
  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(cases[i].family);
    jobs[i]->job->end();
    EXPECT_TRUE(jobs[i]->found("0", cases[i].rank0))
        << cases[i].rank0 << " not in " << testing::PrintToString(jobs[i]->findings["0"]) << "\n"
        << read_file(jobs[i]->dir.path() + "/job.out");
    EXPECT_TRUE(jobs[i]->found("1", cases[i].rank1))
        << cases[i].rank1 << " not in " << testing::PrintToString(jobs[i]->findings["1"]);
  }
}

// A program of each Fortran binding, built by this MPI's own compiler wrapper: every
// call traced with what it was given and what it received (a message from any source
// with MPI_STATUS_IGNORE named by its sender), and its deadlock found.
TEST_P(TrovikUnder, FortranBindingsAreTracedAndWatched) {
  const std::string world = " comm:MPI_COMM_WORLD";
  const std::string integer = " count:1 datatype:MPI_INTEGER";
  const std::vector<std::string> rank0 = {
      "MPI_Init" + world, "MPI_Send peer:1 tag:1" + integer + world, "MPI_Isend peer:1 tag:2" + integer + world,
      "MPI_Wait request:MPI_Isend peer:1 tag:2" + world, "MPI_Barrier" + world, "MPI_Allreduce" + integer + world,
      "MPI_Finalize" + world};
  const std::vector<std::string> rank1 = {
      "MPI_Init" + world, "MPI_Recv peer:0 tag:1" + integer + world,
      "MPI_Irecv peer:MPI_ANY_SOURCE tag:2" + integer + world, "MPI_Wait request:MPI_Irecv peer:0 tag:2" + world,
      "MPI_Barrier" + world, "MPI_Allreduce" + integer + world, "MPI_Finalize" + world};
  for (const char* binding : {"use_mpi", "use_mpi_f08"}) {
    SCOPED_TRACE(binding);
    const std::string program = mpi().program(binding);
    if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " not built (no Fortran compiler wrapper)";
    TracedRun run;
    run_traced(mpi(), binding, {}, run);
    if (HasFatalFailure()) return;
    EXPECT_EQ(run.calls["0"], rank0);
    EXPECT_EQ(run.calls["1"], rank1);

    std::vector<std::unique_ptr<DeadlockedJob>> jobs;
    jobs.push_back(std::make_unique<DeadlockedJob>());
    DeadlockedJob& job = *jobs.back();
    job.job = std::make_unique<Job>(
        mpi().launch(program, {"ROOT_DIR=" + job.dir.path(), "DEADLOCK_INTERVAL=1"}, {"deadlock"}), MPIRUN_ENV,
        job.dir.path() + "/job.out");
    const std::string stuck0 = "MPI_Recv peer:1 tag:99" + world;
    const std::string stuck1 = "MPI_Wait request:MPI_Irecv peer:0 tag:98" + world;
    serve_jobs(jobs, [&](const DeadlockedJob& j) { return j.found("0", stuck0) && j.found("1", stuck1); });
    job.job->end();
    EXPECT_TRUE(job.found("0", stuck0)) << testing::PrintToString(job.findings["0"]);
    EXPECT_TRUE(job.found("1", stuck1)) << testing::PrintToString(job.findings["1"]);
  }
}

// A node master that is not there yet, or never comes: what the library could not send
// waits. A collector that starts listening late still gets every rank's records, from
// MPI_Init on, and the finding of a call that was blocked meanwhile; without one, the
// rank says on its standard error that its finding is lost, and the job ends as usual.
TEST_P(TrovikUnder, WhatCouldNotBeSentWaitsOrIsSaidLost) {
  for (bool late_collector : {true, false}) {
    SCOPED_TRACE(late_collector ? "a collector from the second second on" : "no collector");
    TempDir dir;
    const std::string output = dir.path() + "/job.out";
    Job job(mpi().launch(mpi().program("mpi_deadlocks"), {"ROOT_DIR=" + dir.path(), "DEADLOCK_INTERVAL=1"}, {"late"}),
            MPIRUN_ENV, output);
    const auto deadline = Clock::now() + JOB_LIMIT;
    while (!job.exited() && Clock::now() < deadline && read_file(output).find("rank 1 waits") == std::string::npos) {
      std::this_thread::sleep_for(20ms);
    }
    if (!late_collector) {
      while (!job.exited() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
      ASSERT_EQ(exit_text(job.status()), "exit 0") << read_file(output);
      EXPECT_NE(read_file(output).find("libtrovik.so: rank 1 could not deliver 1 deadlock finding to the node "
                                       "master's collector; they are lost.\n"),
                std::string::npos)
          << read_file(output);
      // MPI_Init, MPI_Barrier, the send or receive, MPI_Finalize.
      for (const char* rank : {"0", "1"}) {
        EXPECT_NE(read_file(output).find(std::string("libtrovik.so: rank ") + rank +
                                         " could not deliver 4 trace records to the node master's collector"),
                  std::string::npos)
            << read_file(output);
      }
      continue;
    }
    std::this_thread::sleep_for(1500ms);  // the first connects have failed, the call is found blocked
    Collector collector(dir.path());
    ASSERT_TRUE(collector.serve_until([&] { return job.exited() && collector.all_closed(); }, JOB_LIMIT))
        << read_file(output);
    ASSERT_EQ(exit_text(job.status()), "exit 0") << read_file(output);
    EXPECT_EQ(read_file(output).find("could not deliver"), std::string::npos) << read_file(output);
    std::vector<std::string> traced, found;
    for (const std::string& text : collector.texts()) {
      if (text.find("operation") != std::string::npos) {
        for (const std::string& record : trace_records(text)) {
          Record parsed = parse_record(record);
          traced.push_back(value_of(parsed, "operation") + " " + value_of(parsed, "rank"));
        }
      } else {
        for (const std::string& record : deadlock_records(text)) found.push_back(finding_summary(parse_record(record)));
      }
    }
    std::sort(traced.begin(), traced.end());
    EXPECT_EQ(traced, (std::vector<std::string>{"MPI_Barrier 0", "MPI_Barrier 1", "MPI_Finalize 0", "MPI_Finalize 1",
                                                "MPI_Init 0", "MPI_Init 1", "MPI_Recv 1", "MPI_Send 0"}));
    EXPECT_EQ(found, std::vector<std::string>{"MPI_Recv peer:0 tag:7 comm:MPI_COMM_WORLD"});
  }
}

// The node master's own collector (AgentServer and its pool of 100) drained once a
// second as the agent drains it, and 32 ranks of one node flooding it: per rank, the
// records that come out and the counts they carry add up to the calls the rank made,
// and every rank's MPI_Init and MPI_Finalize records come out.
TEST_P(TrovikUnder, ThirtyTwoRanksOfOneNodeAddUp) {
  constexpr int kRanks = 32;
  TempDir dir;
  agent::TracePool pool(agent::BUFFER_CAPACITY);
  agent::PendingList statuses, deadlocks;
  std::unique_ptr<agent::AgentServer> server =
      agent::AgentServer::create(dir.path() + "/server.sock", &pool, &statuses, &deadlocks);
  ASSERT_TRUE(server);
  std::thread serving([&] { server->start(); });
  std::map<std::string, uint64_t> counted;  // by rank: records and their counts
  std::map<std::string, std::set<std::string>> calls;
  auto drain = [&] {
    for (int taken = 0; pool.size() > 0 && taken < 256; ++taken) {
      const std::string record = pool.pop();
      Record parsed = parse_record(record);
      const std::string rank = value_of(parsed, "rank");
      const std::string dropped = value_of(parsed, "dropped");
      counted[rank] += 1 + (dropped == "<missing dropped>" ? 0 : std::stoull(dropped));
      calls[rank].insert(value_of(parsed, "operation"));
    }
  };
  const std::string output = dir.path() + "/job.out";
  Job job(mpi().launch(mpi().program("mpi_flood"), {"ROOT_DIR=" + dir.path()}, {"3000"}, kRanks), MPIRUN_ENV,
          output);
  const auto deadline = Clock::now() + JOB_LIMIT;
  while (!job.exited() && Clock::now() < deadline) {
    std::this_thread::sleep_for(1s);
    drain();
  }
  // The libraries' last records, sent as their ranks end, and one more drain.
  std::this_thread::sleep_for(1s);
  drain();
  drain();
  server->stop();
  serving.join();
  const std::string printed = read_file(output);
  ASSERT_EQ(exit_text(job.status()), "exit 0") << printed;
  std::map<std::string, uint64_t> made;
  std::smatch line;
  for (auto at = printed.cbegin(); std::regex_search(at, printed.cend(), line, std::regex(R"(rank (\d+) made (\d+) calls)"));
       at = line.suffix().first) {
    made[line[1]] = std::stoull(line[2]);
  }
  ASSERT_EQ(made.size(), static_cast<size_t>(kRanks)) << printed;
  EXPECT_EQ(counted, made);
  for (const auto& [rank, made_calls] : made) {
    EXPECT_TRUE(calls[rank].count("MPI_Init")) << "rank " << rank;
    EXPECT_TRUE(calls[rank].count("MPI_Finalize")) << "rank " << rank;
  }
}

INSTANTIATE_TEST_SUITE_P(Mpis, TrovikUnder, testing::ValuesIn(kMpis),
                         [](const testing::TestParamInfo<Mpi>& param) { return std::string(param.param.name); });

TEST(Trovik, ProgramsWithoutMpiAreLeftAlone) {
  TempDir dir;
  Collector collector(dir.path());
  struct Case {
    std::vector<std::string> argv;
    std::string must_print;
  } cases[] = {
      {{"/bin/true"}, ""},
      {{LLDB_SERVER, "version"}, "lldb version"},
      {{LLDB_SERVER, "--version"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0] + (c.argv.size() > 1 ? " " + c.argv[1] : ""));
    std::string outputs[2];
    std::optional<int> statuses[2];
    for (int preload = 0; preload < 2; ++preload) {
      std::map<std::string, std::optional<std::string>> env{{"ROOT_DIR", dir.path()}, {"DEADLOCK_INTERVAL", "1"}};
      env["LD_PRELOAD"] = preload ? std::optional<std::string>(TROVIK_LIBRARY) : std::nullopt;
      std::string output = dir.path() + "/out" + std::to_string(preload);
      Job job(c.argv, env, output);
      const auto deadline = Clock::now() + JOB_LIMIT;
      while (!job.exited() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
      statuses[preload] = job.status();
      outputs[preload] = read_file(output);
    }
    EXPECT_EQ(exit_text(statuses[1]), "exit 0") << outputs[1];
    EXPECT_EQ(exit_text(statuses[1]), exit_text(statuses[0]));
    EXPECT_EQ(outputs[1], outputs[0]);
    EXPECT_NE(outputs[1].find(c.must_print), std::string::npos) << outputs[1];
    // A connect completes into the listen queue at once, so one made before exit would show here.
    collector.serve_pending();
    EXPECT_EQ(collector.accepted(), 0);
    EXPECT_TRUE(collector.texts().empty());
  }
}

// Python's mpi4py loads libmpi with RTLD_LOCAL: its calls still reach the real MPI
// through the library, the job prints what it prints bare, its calls are traced and its
// deadlock found. Debian's mpi4py is built for Open MPI only.
TEST(Trovik, Mpi4pyJobsAreTracedAndTheirDeadlocksFound) {
  const std::string python = "/usr/bin/python3";
  const std::string script = std::string(SOURCE_ROOT) + "/tools/mpi4py/ring.py";
  if (std::system((python + " -c 'import mpi4py' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no mpi4py for " << python << " (python3-mpi4py)";
  }
  const Mpi& open_mpi = kMpis[0];
  auto python_job = [&](const std::vector<std::string>& variables, const std::vector<std::string>& args) {
    std::vector<std::string> argv = open_mpi.launch(python, variables, {script});
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };
  TempDir bare_dir;
  {
    Job bare({open_mpi.launcher, "-np", "2", "--oversubscribe", python, script}, MPIRUN_ENV,
             bare_dir.path() + "/job.out");
    const auto deadline = Clock::now() + JOB_LIMIT;
    while (!bare.exited() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(exit_text(bare.status()), "exit 0") << read_file(bare_dir.path() + "/job.out");
  }
  std::vector<std::unique_ptr<DeadlockedJob>> jobs;
  for (bool deadlock : {false, true}) {
    jobs.push_back(std::make_unique<DeadlockedJob>());
    DeadlockedJob& job = *jobs.back();
    job.name = deadlock ? "deadlock" : "";
    job.job = std::make_unique<Job>(
        python_job({"ROOT_DIR=" + job.dir.path(), "DEADLOCK_INTERVAL=1"},
                   deadlock ? std::vector<std::string>{"deadlock"} : std::vector<std::string>{}),
        MPIRUN_ENV, job.dir.path() + "/job.out");
  }
  const std::string world = " comm:MPI_COMM_WORLD";
  serve_jobs(jobs, [&](const DeadlockedJob& job) {
    if (job.name.empty()) return job.job->exited() && job.collector.all_closed();
    return job.found("0", "MPI_Mprobe peer:1 tag:99" + world) && job.found("1", "MPI_Barrier" + world);
  });
  DeadlockedJob& traced = *jobs[0];
  DeadlockedJob& stuck = *jobs[1];
  stuck.job->end();
  ASSERT_EQ(exit_text(traced.job->status()), "exit 0") << read_file(traced.dir.path() + "/job.out");
  EXPECT_EQ(read_file(traced.dir.path() + "/job.out"), read_file(bare_dir.path() + "/job.out"));
  std::sort(traced.traces.begin(), traced.traces.end());
  EXPECT_EQ(traced.traces, (std::vector<std::string>{"MPI_Barrier 0", "MPI_Barrier 1", "MPI_Finalize 0",
                                                     "MPI_Finalize 1", "MPI_Init_thread 0", "MPI_Init_thread 1",
                                                     "MPI_Mprobe 1", "MPI_Mrecv 1", "MPI_Send 0"}));
  EXPECT_TRUE(traced.findings.empty()) << testing::PrintToString(traced.findings);
  EXPECT_TRUE(stuck.found("0", "MPI_Mprobe peer:1 tag:99" + world)) << testing::PrintToString(stuck.findings["0"]);
  EXPECT_TRUE(stuck.found("1", "MPI_Barrier" + world)) << testing::PrintToString(stuck.findings["1"]);
}

// Under an MPI it does not know, the library says so once and passes every call
// on as it came, 64-bit handles whole, and sends nothing.
TEST(Trovik, AnUnknownMpiIsPassedThroughAndNamedOnce) {
  TempDir dir;
  Collector collector(dir.path());
  const std::string output = dir.path() + "/out";
  const std::string errors = dir.path() + "/err";
  Job job({"/bin/sh", "-c", std::string(UNKNOWN_MPI) + " one two 2>" + errors},
          {{"LD_PRELOAD", TROVIK_LIBRARY}, {"ROOT_DIR", dir.path()}, {"DEADLOCK_INTERVAL", "1"}}, output);
  const auto deadline = Clock::now() + JOB_LIMIT;
  while (!job.exited() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(exit_text(job.status()), "exit 0") << read_file(output) << read_file(errors);
  EXPECT_EQ(read_file(output), "PMPI_Init 3\nPMPI_Send 42 1 5000000000000001 3 17 7000000000000002\nPMPI_Finalize\n");
  EXPECT_EQ(read_file(errors),
            "libtrovik.so: this MPI is neither Open MPI nor of MPICH's ABI; this rank's MPI calls are not traced.\n");
  collector.serve_pending();
  EXPECT_EQ(collector.accepted(), 0);
}

}  // namespace
}  // namespace agent_test
