// What the interception library (libtrovik.so) adds to small MPI calls, and whether a
// slow node master can stall the program it is preloaded into, under Open MPI and
// under MPICH (the same library, each MPI's own build of the program).
//
//   trovik_overhead [round trips per run [runs per setup [libtrovik.so]]]
//
// Defaults: 20000 round trips, 5 runs, the library built beside this program.
//
// First, per call and in one job (tools/bench_mpi/mpi_ab.c, the library preloaded and a
// draining collector): blocks of MPI_Send/MPI_Recv, of MPI_Test on a receive nobody has
// sent, and of MPI_Barrier, each through the library's wrapper and through the MPI's
// PMPI_ entry point in turns; the difference per call is the wrapper's cost, with the
// goals of at most +25 ns for a blocking call and +10 ns for a test that finds nothing.
// The median of `runs per setup` jobs.
//
// Then, whole jobs:
// mpi_pingpong runs on two ranks under mpirun (mpirun.mpich) in four setups:
//   (a) without the library;
//   (b) with it, and a collector on "$ROOT_DIR/server.sock" that reads everything;
//   (c) with it, and a collector that accepts but reads only a few KiB a second, so
//       that the socket fills and records must be dropped;
//   (d) with it, and no socket in ROOT_DIR.
// The setups take turns run after run, so that a drift of the machine's speed spreads
// over all of them. Per setup the table gives the median of the runs' average times per
// call, the longest single iteration over all runs, the median wall time of mpirun and
// what the collector received. A run that fails (or is still going after the time limit)
// is reported with its exit status and output, and its setup gets no figures and no more
// runs; the benchmark then exits with status 1.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.h"
#include "unique_fd.h"
#include "utils.h"

namespace {

using agent::UniqueFd;
using Clock = std::chrono::steady_clock;

// A run's time limit: this much, and a little more per round trip asked for.
constexpr double RUN_TIMEOUT_SECONDS = 20;
constexpr double RUN_TIMEOUT_PER_ROUND_TRIP = 100e-6;
constexpr std::size_t SLOW_READ_BYTES = 4096;  // what the slow collector takes per connection a second
// With a collector that drains, a rank making a call every microsecond or so must not
// pay more than this per call: its budget keeps the writer's work small.
constexpr double GOAL_ADDED_NS = 250;
// A longest iteration this far above the one without the library counts as a stall. A
// busy two-core machine shows tens of milliseconds now and then without the library; a
// call held up by the slow collector waits for its next read, up to a second.
constexpr double STALL_MARGIN_US = 100000;

// ---- Collector ----------------------------------------------------------------------

// Counts trace records ("operation:" items) and the records the library reports dropped
// (";dropped:<n>" items) in one connection's byte stream, across receive boundaries.
class RecordCounter {
 public:
  void feed(const char* data, std::size_t length) {
    text_.append(data, length);
    scan(false);
  }
  // At the end of the stream: counts a dropped number that ends it.
  void finish() {
    scan(true);
    text_.clear();
  }
  long long records() const { return records_; }
  long long dropped() const { return dropped_; }

 private:
  static constexpr std::string_view RECORD = "operation:";
  static constexpr std::string_view DROPPED = ";dropped:";
  static constexpr std::size_t KEEP = std::max(RECORD.size(), DROPPED.size()) - 1;

  void scan(bool at_end) {
    std::size_t keep_from = text_.size() > KEEP ? text_.size() - KEEP : 0;
    for (std::size_t at = text_.find(RECORD); at != std::string::npos; at = text_.find(RECORD, at + 1)) {
      ++records_;
    }
    for (std::size_t at = text_.find(DROPPED); at != std::string::npos; at = text_.find(DROPPED, at + 1)) {
      const std::size_t digits_end = text_.find_first_not_of("0123456789", at + DROPPED.size());
      if (digits_end == std::string::npos && !at_end) {  // the number may go on in the next receive
        keep_from = std::min(keep_from, at);
        break;
      }
      dropped_ += std::strtoll(text_.c_str() + at + DROPPED.size(), nullptr, 10);
    }
    // What is kept holds no whole keyword, so nothing in it has been counted.
    text_.erase(0, keep_from);
  }

  std::string text_;
  long long records_ = 0;
  long long dropped_ = 0;
};

struct Received {
  long long connections = 0;
  long long bytes = 0;
  long long records = 0;
  long long dropped = 0;
};

// A node master's collector on "<dir>/server.sock". A draining collector gives every
// connection a thread that reads whatever arrives at once, until the end of the
// connection; a slow one reads SLOW_READ_BYTES from each connection once a second and
// leaves the rest in the socket.
class Collector {
 public:
  enum class Pace { kDraining, kSlow };

  // Listens and starts serving; nullptr (errno set) when it cannot.
  static std::unique_ptr<Collector> start(const std::string& dir, Pace pace) {
    const std::string path = dir + "/server.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
      errno = ENAMETOOLONG;
      return nullptr;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    int stop[2];
    if (!listener || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 16) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) {
      return nullptr;
    }
    return std::unique_ptr<Collector>(new Collector(path, pace, std::move(listener), UniqueFd(stop[0]),
                                                    UniqueFd(stop[1])));
  }

  ~Collector() {
    stop();
    ::unlink(path_.c_str());
  }
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Stops accepting and returns what was received. Draining readers still take what
  // is in their sockets; a client that has not closed its end is cut off after that.
  Received stop() {
    if (!thread_.joinable()) return received_;
    const char byte = 0;
    while (::write(stop_write_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    for (Reader& r : readers_) {
      if (!r.thread.joinable()) continue;
      // recv() returns what is queued, then end of file.
      ::shutdown(r.fd.get(), SHUT_RD);
      r.thread.join();
    }
    for (Reader& r : readers_) {
      r.counter.finish();
      received_.bytes += r.bytes;
      received_.records += r.counter.records();
      received_.dropped += r.counter.dropped();
    }
    readers_.clear();
    return received_;
  }

 private:
  // One connection and what came through it.
  struct Reader {
    UniqueFd fd;
    long long bytes = 0;
    RecordCounter counter;
    std::thread thread;  // draining collector only
  };

  Collector(std::string path, Pace pace, UniqueFd listener, UniqueFd stop_read, UniqueFd stop_write)
      : path_(std::move(path)),
        pace_(pace),
        listener_(std::move(listener)),
        stop_read_(std::move(stop_read)),
        stop_write_(std::move(stop_write)),
        thread_([this] { serve(); }) {}

  // Accepts connections until told to stop; the slow collector also reads here.
  void serve() {
    auto next_slow_read = Clock::now() + std::chrono::seconds(1);
    for (;;) {
      pollfd fds[] = {{stop_read_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
      int timeout_ms = -1;
      if (pace_ == Pace::kSlow) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_slow_read - Clock::now());
        timeout_ms = static_cast<int>(std::max<long long>(0, left.count()));
      }
      if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) accept_all();
      if (pace_ == Pace::kSlow && Clock::now() >= next_slow_read) {
        for (Reader& r : readers_) {
          if (r.fd && !read_from(r, SLOW_READ_BYTES, MSG_DONTWAIT)) r.fd.reset();
        }
        next_slow_read += std::chrono::seconds(1);
      }
    }
  }

  void accept_all() {
    for (;;) {
      // Blocking, so that a draining reader sleeps in recv() between records.
      UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) {
        if (errno == EINTR) continue;
        return;
      }
      ++received_.connections;
      readers_.emplace_back();  // a std::list: a running reader's element never moves
      Reader& r = readers_.back();
      r.fd = std::move(fd);
      if (pace_ == Pace::kDraining) r.thread = std::thread([&r] { read_from(r, SIZE_MAX, 0); });
    }
  }

  // Reads up to `limit` bytes (a draining reader: until the end). Returns false at the
  // end of the connection. The descriptor stays open for stop() to shut down.
  static bool read_from(Reader& r, std::size_t limit, int flags) {
    char buffer[65536];
    std::size_t taken = 0;
    while (taken < limit) {
      const ssize_t n = ::recv(r.fd.get(), buffer, std::min(sizeof buffer, limit - taken), flags);
      if (n > 0) {
        taken += static_cast<std::size_t>(n);
        r.bytes += n;
        r.counter.feed(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
    return true;
  }

  const std::string path_;
  const Pace pace_;
  const UniqueFd listener_;
  const UniqueFd stop_read_;
  const UniqueFd stop_write_;
  std::list<Reader> readers_;  // added to by the serving thread only, read by stop() after it
  Received received_;          // likewise
  std::thread thread_;         // last: starts once everything above is set
};

// ---- One run ------------------------------------------------------------------------

enum class Peer { kNone, kDraining, kSlow };

// An MPI: its launcher and its build of mpi_pingpong.
struct Mpi {
  const char* name;
  bool open_mpi;  // Open MPI's mpirun; otherwise MPICH's hydra
  std::string launcher;
  std::string pingpong;
};

struct Setup {
  const Mpi* mpi;
  const char* label;
  std::string preload;  // the library's path; empty: none
  Peer collector;
  std::string root_dir;  // empty: ROOT_DIR is not passed
};

struct Figures {
  double pingpong_us = 0, pingpong_max_us = 0, barrier_us = 0, barrier_max_us = 0;
  long long calls_per_rank = 0;
  double wall_s = 0;
  Received received;
};

// What became of one run: figures, or why there are none.
struct Outcome {
  enum class Kind { kFigures, kFailed, kStalled } kind = Kind::kFailed;
  Figures figures;
  std::string failure;  // for kFailed and kStalled, one line
};

// The environment of mpirun: this process's, without whatever would preload the library
// or point it somewhere, and with Open MPI's consent to run as root.
std::vector<std::string> mpirun_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    if (key == "LD_PRELOAD" || key == "ROOT_DIR" || key == "DEADLOCK_INTERVAL" ||
        key == "OMPI_ALLOW_RUN_AS_ROOT" || key == "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM") {
      continue;
    }
    env.push_back(entry);
  }
  env.push_back("OMPI_ALLOW_RUN_AS_ROOT=1");
  env.push_back("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1");
  return env;
}

std::vector<std::string> mpirun_command(const Setup& setup, long round_trips) {
  std::vector<std::string> argv = {setup.mpi->launcher, "-np", "2"};
  if (setup.mpi->open_mpi) argv.push_back("--oversubscribe");
  if (!setup.preload.empty()) {
    const std::pair<std::string, std::string> variables[] = {
        {"LD_PRELOAD", setup.preload}, {"ROOT_DIR", setup.root_dir}, {"DEADLOCK_INTERVAL", ""}};
    for (const auto& [name, value] : variables) {
      if (setup.mpi->open_mpi) {
        argv.insert(argv.end(), {"-x", name + "=" + value});
      } else {
        argv.insert(argv.end(), {"-genv", name, value});
      }
    }
  }
  argv.insert(argv.end(), {setup.mpi->pingpong, std::to_string(round_trips)});
  return argv;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

// The value of the line "<key> <number>" in the program's output.
std::optional<double> figure(const std::string& output, const std::string& key) {
  for (std::size_t at = output.find(key + " "); at != std::string::npos; at = output.find(key + " ", at + 1)) {
    if (at != 0 && output[at - 1] != '\n') continue;
    const char* number = output.c_str() + at + key.size() + 1;
    char* end = nullptr;
    const double value = std::strtod(number, &end);
    if (end != number && (*end == '\n' || *end == '\0')) return value;
  }
  return std::nullopt;
}

// Reads the program's figures from its output; the one-line reason when one is missing.
std::string parse_figures(const std::string& out, Figures* f) {
  const std::pair<const char*, double*> wanted[] = {{"pingpong_us_per_call", &f->pingpong_us},
                                                    {"pingpong_max_us", &f->pingpong_max_us},
                                                    {"barrier_us_per_call", &f->barrier_us},
                                                    {"barrier_max_us", &f->barrier_max_us}};
  for (const auto& [key, slot] : wanted) {
    const std::optional<double> value = figure(out, key);
    if (!value) return std::string("mpirun exited with status 0, but the program printed no \"") + key + "\" line";
    *slot = *value;
  }
  const std::optional<double> calls = figure(out, "mpi_calls_per_rank");
  if (!calls) return "mpirun exited with status 0, but the program printed no \"mpi_calls_per_rank\" line";
  f->calls_per_rank = static_cast<long long>(*calls);
  return "";
}

// Runs mpirun once for `setup`, for at most `timeout_seconds`. When there are no
// figures, prints why, with the command and all it wrote.
Outcome run_once(const Setup& setup, long round_trips, double timeout_seconds) {
  Outcome outcome;
  std::unique_ptr<Collector> collector;
  if (setup.collector != Peer::kNone) {
    collector = Collector::start(
        setup.root_dir, setup.collector == Peer::kSlow ? Collector::Pace::kSlow : Collector::Pace::kDraining);
    if (!collector) {
      outcome.failure = "cannot listen on " + setup.root_dir + "/server.sock: " + std::strerror(errno);
      std::fprintf(stderr, "%s: %s\n", setup.label, outcome.failure.c_str());
      return outcome;
    }
  }
  const std::vector<std::string> argv = mpirun_command(setup, round_trips);
  const auto begin = Clock::now();
  int error = 0;
  const std::shared_ptr<agent::ChildProcess> mpirun = agent::ChildProcess::start(argv, mpirun_environment(), &error);
  if (!mpirun) {
    outcome.failure = "cannot start " + argv[0] + ": " + std::strerror(error);
    std::fprintf(stderr, "%s: %s\n", setup.label, outcome.failure.c_str());
    return outcome;
  }
  std::string out, err;
  const bool finished = mpirun->communicate(timeout_seconds, &out, &err);
  outcome.figures.wall_s = std::chrono::duration<double>(Clock::now() - begin).count();
  if (!finished) {
    // The ranks, orphaned once mpirun is gone, come to this process (a child subreaper).
    const std::vector<pid_t> ranks = agent::children_of(mpirun->pid());
    mpirun->kill();
    mpirun->discard_output();
    mpirun->wait();
    for (pid_t rank : ranks) agent::kill_own_child(rank);
    outcome.kind = Outcome::Kind::kStalled;
    outcome.failure = "mpirun had not ended after " + std::to_string(static_cast<int>(timeout_seconds)) +
                      " s and was killed";
  } else if (mpirun->returncode() != 0) {
    outcome.failure = mpirun->returncode() > 0 ? "mpirun exited with status " + std::to_string(mpirun->returncode())
                                               : "mpirun was ended by signal " + std::to_string(-mpirun->returncode());
  } else {
    outcome.failure = parse_figures(out, &outcome.figures);
    if (outcome.failure.empty()) outcome.kind = Outcome::Kind::kFigures;
  }
  if (collector) outcome.figures.received = collector->stop();
  if (outcome.kind != Outcome::Kind::kFigures) {
    std::fprintf(stderr,
                 "%s: %s\n  command: %s\n  (environment: this one's without LD_PRELOAD, ROOT_DIR and "
                 "DEADLOCK_INTERVAL)\n--- standard output ---\n%s--- standard error ---\n%s---\n",
                 setup.label, outcome.failure.c_str(), joined(argv).c_str(), out.c_str(), err.c_str());
  }
  return outcome;
}

// ---- In-job A/B -----------------------------------------------------------------------

constexpr double GOAL_BLOCKING_ADDED_NS = 25;
constexpr double GOAL_TEST_ADDED_NS = 10;

struct AbFigures {
  std::vector<double> pingpong_base, pingpong_added, test_base, test_added, barrier_base, barrier_added;
};

// Runs mpi_ab `runs` times under `mpi`'s launcher with the library preloaded and a
// draining collector; false (having said why) when a run gave no figures.
bool run_ab(const std::string& launcher, bool open_mpi, const std::string& program, const std::string& library,
            const std::string& dir, long runs, AbFigures& figures) {
  for (long run = 0; run < runs; ++run) {
    std::unique_ptr<Collector> collector = Collector::start(dir, Collector::Pace::kDraining);
    if (!collector) {
      std::fprintf(stderr, "cannot listen on %s/server.sock: %s\n", dir.c_str(), std::strerror(errno));
      return false;
    }
    std::vector<std::string> argv = {launcher, "-np", "2"};
    if (open_mpi) argv.push_back("--oversubscribe");
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"LD_PRELOAD", library}, {"ROOT_DIR", dir}}) {
      if (open_mpi) {
        argv.insert(argv.end(), {"-x", name + "=" + value});
      } else {
        argv.insert(argv.end(), {"-genv", name, value});
      }
    }
    argv.push_back(program);
    int error = 0;
    const std::shared_ptr<agent::ChildProcess> job = agent::ChildProcess::start(argv, mpirun_environment(), &error);
    if (!job) {
      std::fprintf(stderr, "cannot start %s: %s\n", argv[0].c_str(), std::strerror(error));
      return false;
    }
    std::string out, err;
    const bool finished = job->communicate(120, &out, &err);
    collector->stop();
    if (!finished) {
      job->kill();
      job->discard_output();
      job->wait();
    }
    const std::pair<const char*, std::vector<double>*> wanted[] = {
        {"pingpong_base_ns", &figures.pingpong_base}, {"pingpong_added_ns", &figures.pingpong_added},
        {"test_base_ns", &figures.test_base},         {"test_added_ns", &figures.test_added},
        {"barrier_base_ns", &figures.barrier_base},   {"barrier_added_ns", &figures.barrier_added}};
    for (const auto& [key, values] : wanted) {
      const std::optional<double> value = figure(out, key);
      if (!finished || job->returncode() != 0 || !value) {
        std::fprintf(stderr, "in-job A/B: %s gave no \"%s\"\n  command: %s\n--- output ---\n%s--- errors ---\n%s---\n",
                     program.c_str(), key, joined(argv).c_str(), out.c_str(), err.c_str());
        return false;
      }
      values->push_back(*value);
    }
  }
  return true;
}

double median(std::vector<double> values);

void print_ab(const char* name, const AbFigures& f) {
  const double ping = median(f.pingpong_added), test = median(f.test_added), barrier = median(f.barrier_added);
  std::printf("%-9s %11.1f %+9.1f %9.1f %+9.1f %11.1f %+9.1f   %s\n", name, median(f.pingpong_base), ping,
              median(f.test_base), test, median(f.barrier_base), barrier,
              ping <= GOAL_BLOCKING_ADDED_NS && barrier <= GOAL_BLOCKING_ADDED_NS && test <= GOAL_TEST_ADDED_NS
                  ? "met"
                  : "NOT MET");
}

// ---- Table --------------------------------------------------------------------------

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A setup's runs: figures while they came, and the end of them when one had none.
struct Results {
  std::vector<Figures> runs;
  Outcome::Kind end = Outcome::Kind::kFigures;  // kFailed or kStalled once a run had no figures
  std::string failure;
};

struct Summary {
  bool complete = false;  // every run gave figures
  double pingpong_us = 0, barrier_us = 0, pingpong_worst_us = 0, barrier_worst_us = 0, wall_s = 0;
  double bytes = 0, records = 0, dropped = 0, connections = 0;
  long long calls = 0;
};

Summary summarise(const Results& results) {
  Summary s;
  s.complete = results.end == Outcome::Kind::kFigures && !results.runs.empty();
  if (!s.complete) return s;
  const std::vector<Figures>& runs = results.runs;
  auto med = [&runs](auto field) {
    std::vector<double> values;
    for (const Figures& f : runs) values.push_back(static_cast<double>(field(f)));
    return median(values);
  };
  s.pingpong_us = med([](const Figures& f) { return f.pingpong_us; });
  s.barrier_us = med([](const Figures& f) { return f.barrier_us; });
  s.wall_s = med([](const Figures& f) { return f.wall_s; });
  s.bytes = med([](const Figures& f) { return f.received.bytes; });
  s.records = med([](const Figures& f) { return f.received.records; });
  s.dropped = med([](const Figures& f) { return f.received.dropped; });
  s.connections = med([](const Figures& f) { return f.received.connections; });
  for (const Figures& f : runs) {
    s.pingpong_worst_us = std::max(s.pingpong_worst_us, f.pingpong_max_us);
    s.barrier_worst_us = std::max(s.barrier_worst_us, f.barrier_max_us);
  }
  // Both ranks make the same calls.
  s.calls = runs.front().calls_per_rank * 2;
  return s;
}

std::string added_ns(double us, double baseline_us) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.0f", (us - baseline_us) * 1000);
  return text;
}

void print_table(const std::vector<Setup>& setups, const std::vector<Results>& results) {
  std::vector<Summary> summaries;
  for (const Results& r : results) summaries.push_back(summarise(r));
  const Summary& base = summaries.front();
  auto added = [&base](double us, double baseline_us) {
    return base.complete ? added_ns(us, baseline_us) : std::string("-");
  };

  std::printf("%-22s %9s %8s %9s %8s %10s %10s %7s | %5s %10s %8s %8s %8s\n", "", "ping-pong", "added", "barrier",
              "added", "worst", "worst", "mpirun", "conns", "bytes", "records", "dropped", "MPI");
  std::printf("%-22s %9s %8s %9s %8s %10s %10s %7s | %5s %10s %8s %8s %8s\n", "setup", "us/call", "ns/call",
              "us/call", "ns/call", "ping us", "barrier us", "s", "", "", "", "reported", "calls");
  for (std::size_t i = 0; i < setups.size(); ++i) {
    const Summary& s = summaries[i];
    if (!s.complete) {
      std::printf("%-22s %s in run %zu: %s (details above)\n", setups[i].label,
                  results[i].end == Outcome::Kind::kStalled ? "STALLED" : "FAILED", results[i].runs.size() + 1,
                  results[i].failure.c_str());
      continue;
    }
    std::printf("%-22s %9.3f %8s %9.3f %8s %10.0f %10.0f %7.2f |", setups[i].label, s.pingpong_us,
                i == 0 ? "-" : added(s.pingpong_us, base.pingpong_us).c_str(), s.barrier_us,
                i == 0 ? "-" : added(s.barrier_us, base.barrier_us).c_str(), s.pingpong_worst_us,
                s.barrier_worst_us, s.wall_s);
    if (setups[i].collector == Peer::kNone) {
      std::printf(" %5s %10s %8s %8s %8lld\n", "-", "-", "-", "-", s.calls);
    } else {
      std::printf(" %5.0f %10.0f %8.0f %8.0f %8lld\n", s.connections, s.bytes, s.records, s.dropped, s.calls);
    }
  }

  std::printf("\ngoal: under %.0f ns added per call\n", GOAL_ADDED_NS);
  for (std::size_t i = 1; i < setups.size(); ++i) {
    const Summary& s = summaries[i];
    if (!base.complete || !s.complete) {
      std::printf("  %-22s no figures: NOT MET\n", setups[i].label);
      continue;
    }
    const double worst = std::max(s.pingpong_us - base.pingpong_us, s.barrier_us - base.barrier_us) * 1000;
    std::printf("  %-22s ping-pong %s ns, barrier %s ns: %s\n", setups[i].label,
                added_ns(s.pingpong_us, base.pingpong_us).c_str(), added_ns(s.barrier_us, base.barrier_us).c_str(),
                worst < GOAL_ADDED_NS ? "met" : "NOT MET");
  }
  std::printf("goal: no stall, the longest iteration at most %.0f us above that of %s\n", STALL_MARGIN_US,
              setups.front().label);
  for (std::size_t i = 1; i < setups.size(); ++i) {
    const Summary& s = summaries[i];
    if (results[i].end == Outcome::Kind::kStalled) {
      std::printf("  %-22s %s: NOT MET\n", setups[i].label, results[i].failure.c_str());
      continue;
    }
    if (!base.complete || !s.complete) {
      std::printf("  %-22s no figures: NOT MET\n", setups[i].label);
      continue;
    }
    const bool met = s.pingpong_worst_us <= base.pingpong_worst_us + STALL_MARGIN_US &&
                     s.barrier_worst_us <= base.barrier_worst_us + STALL_MARGIN_US;
    std::printf("  %-22s ping-pong %.0f us (against %.0f), barrier %.0f us (against %.0f): %s\n", setups[i].label,
                s.pingpong_worst_us, base.pingpong_worst_us, s.barrier_worst_us, base.barrier_worst_us,
                met ? "met" : "NOT MET");
  }
}

long positive_argument(const char* text, long fallback) {
  if (text == nullptr) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return *text != '\0' && *end == '\0' && value > 0 ? value : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const long round_trips = positive_argument(argc > 1 ? argv[1] : nullptr, 20000);
  const long runs = positive_argument(argc > 2 ? argv[2] : nullptr, 5);
  const std::string library = argc > 3 ? std::filesystem::absolute(argv[3]).string() : BENCH_TROVIK_LIBRARY;
  if (argc > 4 || round_trips < 10 || runs < 1) {
    std::fprintf(stderr, "usage: %s [round trips per run (at least 10) [runs per setup [libtrovik.so]]]\n", argv[0]);
    return 2;
  }
  if (::access(library.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "%s: %s\n", library.c_str(), std::strerror(errno));
    return 2;
  }
  // A run takes well under a second; one that is still going after this has stalled.
  const double timeout_seconds = RUN_TIMEOUT_SECONDS + static_cast<double>(round_trips) * RUN_TIMEOUT_PER_ROUND_TRIP;
  // Ranks that outlive a killed mpirun come to this process, to be killed in turn.
  agent::become_child_subreaper();

  std::string scratch = (std::filesystem::temp_directory_path() / "trovik-overhead-XXXXXX").string();
  if (::mkdtemp(scratch.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::vector<Mpi> mpis = {{"Open MPI", true, BENCH_MPIRUN, BENCH_MPI_PINGPONG}};
  if (std::string(BENCH_MPIRUN_MPICH).empty() || std::string(BENCH_MPI_PINGPONG_MPICH).empty()) {
    std::printf("MPICH: no mpirun.mpich or mpicc.mpich at configure time, left out\n");
  } else {
    mpis.push_back({"MPICH", false, BENCH_MPIRUN_MPICH, BENCH_MPI_PINGPONG_MPICH});
  }

  std::printf("libtrovik.so: %s\n", library.c_str());
  std::printf("mpirun -np 2 mpi_pingpong %ld: %ld round trips, then %ld barriers, each after a tenth as many to warm "
              "up;\nunder Open MPI (mpirun --oversubscribe) and MPICH (mpirun.mpich), each with its own build of "
              "the program.\n",
              round_trips, round_trips, round_trips);
  std::printf("%ld runs per setup, taken in turns. Per call: a round trip over two; the median of the runs. "
              "Worst: the longest single\niteration of all runs. mpirun s: median wall time of a run. The "
              "collector's figures: medians of the runs (records: \"operation:\"\nitems; the slow collector "
              "reads %zu bytes a connection a second). A run still going after %.0f s has stalled.\n",
              runs, SLOW_READ_BYTES, timeout_seconds);
  std::fflush(stdout);

  bool all_ran = true;
  {
    const std::pair<std::string, std::string> programs[] = {{"Open MPI", BENCH_MPI_AB}, {"MPICH", BENCH_MPI_AB_MPICH}};
    std::printf("\nPer call, in one job (mpi_ab: blocks through the wrapper and through PMPI_ in turns, the library "
                "preloaded,\na draining collector; ns a call, medians of %ld jobs, each the median of 300 pairs of "
                "blocks of 400 calls)\n",
                runs);
    std::printf("%-9s %11s %9s %9s %9s %11s %9s   goal: blocking +%.0f ns, test +%.0f ns\n", "", "ping-pong",
                "added", "MPI_Test", "added", "MPI_Barrier", "added", GOAL_BLOCKING_ADDED_NS, GOAL_TEST_ADDED_NS);
    std::fflush(stdout);
    for (size_t i = 0; i < mpis.size(); ++i) {
      AbFigures figures;
      std::filesystem::create_directories(scratch + "/ab");
      if (run_ab(mpis[i].launcher, mpis[i].open_mpi, programs[i].second, library, scratch + "/ab", runs, figures)) {
        print_ab(mpis[i].name, figures);
      } else {
        std::printf("%-9s FAILED (details above)\n", mpis[i].name);
        all_ran = false;
      }
      std::fflush(stdout);
    }
  }
  for (const Mpi& mpi : mpis) {
    const std::vector<Setup> setups = {
        {&mpi, "(a) no preload", "", Peer::kNone, ""},
        {&mpi, "(b) draining collector", library, Peer::kDraining, scratch + "/draining"},
        {&mpi, "(c) slow collector", library, Peer::kSlow, scratch + "/slow"},
        {&mpi, "(d) no socket", library, Peer::kNone, scratch + "/none"}};
    for (const Setup& s : setups) {
      if (!s.root_dir.empty()) std::filesystem::create_directories(s.root_dir);
    }
    std::vector<Results> results(setups.size());
    for (long run = 0; run < runs; ++run) {
      for (std::size_t i = 0; i < setups.size(); ++i) {
        if (results[i].end != Outcome::Kind::kFigures) continue;  // no more runs of a setup that failed
        Outcome outcome = run_once(setups[i], round_trips, timeout_seconds);
        if (outcome.kind == Outcome::Kind::kFigures) {
          results[i].runs.push_back(outcome.figures);
        } else {
          results[i].end = outcome.kind;
          results[i].failure = outcome.failure;
        }
      }
    }
    std::fflush(stderr);
    std::printf("\n%s (%s %s)\n", mpi.name, mpi.launcher.c_str(), mpi.pingpong.c_str());
    print_table(setups, results);
    std::fflush(stdout);
    all_ran = all_ran && std::all_of(results.begin(), results.end(),
                                     [](const Results& r) { return r.end == Outcome::Kind::kFigures; });
  }
  agent::delete_dir(scratch);
  return all_ran ? 0 : 1;
}
