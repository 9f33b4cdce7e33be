// How long a rank's debugger server takes to listen, from the start of its launch: the
// attach launch (the agent starts the program stopped, lldb-server attaches) against the
// server launching the program itself, for 1 rank and for 64 ranks of one node starting
// at once; what starting one child costs the agent; and what the check costs that the
// started server holds its port (once per launch), on a quiet node and beside many other
// listening sockets; and how soon a later debugger session answers its debugger, beside
// a bare lldb-server --attach.
//
// Usage: launch_startup INSTALLED_ROOT [port-check]   (make bench installs one and runs
// this, under the lock of the low ports: local rank r listens on 10000 + 40 r; with
// "port-check", only the check's cost)
//
// Each rank is a process of its own, as an agent is; it launches /bin/sleep under the
// real lldb-server of the root and tries a TCP connect to its port every millisecond
// until one succeeds.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "attach_launch.h"
#include "child_process.h"
#include "debugger_sessions.h"
#include "rank_processes.h"
#include "launch.h"
#include "listening_port.h"
#include "unique_fd.h"

extern char** environ;

namespace {

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// One rank: prints the milliseconds from the start of its launch until its server
// listens, then ends the process (and with it the server and the program, bound to die
// with the thread that started them); prints nothing when the server never listened.
[[noreturn]] void one_rank(const std::string& root, int local_rank, bool attach, int report_fd) {
  agent::LaunchRequest request;
  request.work_directory = root + "/rank" + std::to_string(local_rank);
  request.local_rank = local_rank;
  request.workload = {"/bin/sleep", "60"};
  for (char** entry = environ; *entry != nullptr; ++entry) request.environment.emplace_back(*entry);
  request.window = 10;
  const int port = agent::LLDB_SERVER_PORT_BASE + agent::PORT_NUM_PER_RANK * local_rank;
  std::atomic<bool> done{false};
  const double start = now_ms();
  std::thread launcher([&] {
    const auto hold = [](std::shared_ptr<agent::ChildProcess>) {};
    if (attach) {
      agent::launch_attached(request, {}, hold);
    } else {
      agent::search_lldb_server_port(request, hold);
    }
    done = true;
  });
  double took = -1;
  while (!done) {
    if (listening(port)) {
      took = now_ms() - start;
      break;
    }
    ::usleep(1000);
  }
  if (took >= 0) {
    const std::string line = std::to_string(took) + "\n";
    if (::write(report_fd, line.data(), line.size()) < 0) std::_Exit(1);
  }
  std::_Exit(took < 0 ? 1 : 0);
}

// Starts `ranks` rank processes at once; their figures, sorted.
std::vector<double> run(const std::string& root, int ranks, bool attach) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::vector<pid_t> pids;
  for (int rank = 0; rank < ranks; ++rank) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The figure goes through the pipe; the program's own output nowhere.
      ::dup2(fds[1], 100);
      ::close(fds[0]);
      ::close(fds[1]);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
      one_rank(root, rank, attach, 100);
    }
    pids.push_back(pid);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  for (const pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  // The servers die with their ranks' processes, a moment later: the next round must not
  // find a port still served.
  for (int rank = 0; rank < ranks; ++rank) {
    for (int tries = 0; tries < 5000 && listening(agent::LLDB_SERVER_PORT_BASE + agent::PORT_NUM_PER_RANK * rank); ++tries) {
      ::usleep(1000);
    }
  }
  std::vector<double> figures;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    char* rest = nullptr;
    const double figure = std::strtod(line.c_str(), &rest);
    if (rest != line.c_str()) figures.push_back(figure);
    at = end == std::string::npos ? text.size() : end + 1;
  }
  std::sort(figures.begin(), figures.end());
  return figures;
}

double at(const std::vector<double>& sorted, double fraction) {
  return sorted.empty() ? -1 : sorted[static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1))];
}

// Microseconds until ChildProcess::start() has returned a started /bin/true.
void child_start_cost() {
  std::vector<double> figures;
  for (int i = 0; i < 200; ++i) {
    int error = 0;
    const double start = now_ms();
    auto child = agent::ChildProcess::start({"/bin/true"}, {}, &error);
    figures.push_back((now_ms() - start) * 1000);
    if (child) child->wait();
  }
  std::sort(figures.begin(), figures.end());
  std::printf("starting one child (ChildProcess::start of /bin/true, 200 starts): median %.0f us, p90 %.0f us\n",
              at(figures, 0.5), at(figures, 0.9));
}

// A TCP socket listening on a port of the system's choice on loopback.
agent::UniqueFd other_listener() {
  agent::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 1) != 0) {
    return agent::UniqueFd();
  }
  return fd;
}

// Microseconds of one listening_on_port() of a real lldb-server on its port, with
// `others` more listening sockets in the node's tables (other jobs' servers, daemons).
void port_check_cost(const std::string& root) {
  agent::LaunchRequest request;
  request.work_directory = root + "/rank0";
  request.local_rank = 0;
  request.workload = {"/bin/sleep", "60"};
  for (char** entry = environ; *entry != nullptr; ++entry) request.environment.emplace_back(*entry);
  request.window = 1;
  std::shared_ptr<agent::ChildProcess> server;
  const agent::LaunchResult result =
      agent::search_lldb_server_port(request, [&](std::shared_ptr<agent::ChildProcess> child) { server = child; });
  if (result.outcome != agent::LaunchResult::Outcome::kStarted) {
    std::printf("port check: lldb-server did not start: %s\n", result.message.c_str());
    return;
  }
  std::printf("checking that the server holds its port (listening_on_port, 2000 checks), us:\n");
  std::vector<agent::UniqueFd> others;
  for (const int count : {0, 64, 1000}) {
    while (static_cast<int>(others.size()) < count) {
      agent::UniqueFd fd = other_listener();
      if (!fd) break;
      others.push_back(std::move(fd));
    }
    const struct {
      const char* how;
      agent::PortHolding (*check)(pid_t, int, std::string*);
    } ways[] = {{"sock_diag", agent::listening_on_port}, {"/proc/net/tcp", agent::listening_on_port_from_proc}};
    for (const auto& way : ways) {
      std::vector<double> figures;
      bool held = true;
      for (int i = 0; i < 2000; ++i) {
        const double start = now_ms();
        held = held && way.check(server->pid(), result.port, nullptr) == agent::PortHolding::kListening;
        figures.push_back((now_ms() - start) * 1000);
      }
      std::sort(figures.begin(), figures.end());
      std::printf("  %-14s %4zu other listening sockets: median %7.1f, p90 %7.1f%s\n", way.how, others.size(),
                  at(figures, 0.5), at(figures, 0.9), held ? "" : "  (NOT SEEN LISTENING)");
    }
  }
  server->kill_children();
  server->kill();
  server->wait();
}

// A gdb-remote debugger's first exchange on `fd`: "QStartNoAckMode", answered "OK".
bool first_answer(int fd) {
  static const char kPacket[] = "$QStartNoAckMode#b0";
  if (::send(fd, kPacket, sizeof kPacket - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kPacket - 1)) return false;
  std::string got;
  char buffer[256];
  while (got.find("$OK#") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// Detaches (the rank runs on, the server ends) and closes.
void detach_and_close(int fd) {
  static const char kDetach[] = "+$D#44";
  if (::send(fd, kDetach, sizeof kDetach - 1, MSG_NOSIGNAL) > 0) {
    char buffer[256];
    (void)::recv(fd, buffer, sizeof buffer, 0);
  }
  ::close(fd);
}

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

// Milliseconds until a debugger server answers a debugger's first packet, 9 times each:
// a bare "lldb-server g HOST:PORT --attach PID" of a running program from its start, and
// a later debugger session of the agent (debugger_sessions.h) on a running rank from the
// debugger's connect.
void session_start_cost(const std::string& root) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  const std::string lldb_server = root + "/lldb-server";
  std::vector<double> bare;
  const int bare_port = agent::LLDB_SERVER_PORT_BASE + agent::PORT_NUM_PER_RANK * 5;
  for (int round = 0; round < 10; ++round) {
    int error = 0;
    auto program = agent::ChildProcess::start({"/bin/sleep", "60"}, env, &error);
    if (!program) return;
    const double start = now_ms();
    auto server = agent::ChildProcess::start(
        {lldb_server, "g", "127.0.0.1:" + std::to_string(bare_port), "--attach", std::to_string(program->pid())}, env,
        &error, true, true);
    int fd = -1;
    while (server && fd < 0 && now_ms() - start < 10000) {
      fd = connect_to(bare_port);
      if (fd < 0) ::usleep(1000);
    }
    if (fd >= 0 && first_answer(fd) && round > 0) bare.push_back(now_ms() - start);  // the first warms the caches
    if (fd >= 0) detach_and_close(fd);
    if (server) server->wait();
    program->kill();
    program->wait();
  }

  agent::LaunchRequest request;
  request.work_directory = root + "/rank6";
  request.local_rank = 6;
  request.workload = {"/bin/sleep", "60"};
  request.environment = env;
  request.window = 1;
  agent::RankProcesses processes;
  std::shared_ptr<agent::ChildProcess> first;
  agent::AttachedLaunch launch = agent::launch_attached(request, {}, [&](std::shared_ptr<agent::ChildProcess> child) {
    first = child;
    processes.hold_server(child);
  });
  if (launch.result.outcome != agent::LaunchResult::Outcome::kStarted) {
    std::printf("debugger sessions: the launch did not start: %s\n", launch.result.message.c_str());
    return;
  }
  processes.launched(launch.workload, launch.result.workload_pid);
  agent::SessionSetup setup;
  setup.lldb_server = lldb_server;
  setup.environment = env;
  setup.port = launch.result.port;
  setup.first_port = setup.port;
  setup.port_count = 1;
  setup.listener = std::move(launch.result.listener);
  setup.rank = launch.workload;
  setup.first_server = first;
  std::atomic<int> attachable{0};
  agent::DebuggerSessions sessions(std::move(setup), processes, [&](const agent::Json&, const std::string& msg, int) {
    if (msg == agent::ATTACHABLE_MESSAGE) ++attachable;
  });
  std::thread serving([&] { sessions.serve(); });
  std::vector<double> later;
  for (int round = 0; round <= 10; ++round) {
    // The rank's first debugger (round 0), then each later one once the port serves again.
    const int before = attachable.load();
    const double start = now_ms();
    const int fd = connect_to(launch.result.port);
    if (fd >= 0 && first_answer(fd) && round > 1) later.push_back(now_ms() - start);
    if (fd >= 0) detach_and_close(fd);
    for (int wait = 0; wait < 5000 && attachable.load() == before; ++wait) ::usleep(1000);
  }
  launch.workload->kill();
  serving.join();
  std::sort(bare.begin(), bare.end());
  std::sort(later.begin(), later.end());
  std::printf("a debugger's first answer, ms (median / p90 / max of 9):\n");
  std::printf("  bare lldb-server g HOST:PORT --attach PID, from its start:  %7.1f / %7.1f / %7.1f\n", at(bare, 0.5),
              at(bare, 0.9), bare.empty() ? -1 : bare.back());
  std::printf("  a later debugger session of the agent, from the connect:    %7.1f / %7.1f / %7.1f  (%.2fx the bare "
              "start, goal 1.5x)\n",
              at(later, 0.5), at(later, 0.9), later.empty() ? -1 : later.back(),
              at(bare, 0.5) > 0 ? at(later, 0.5) / at(bare, 0.5) : -1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::string(argv[2]) != "port-check")) {
    std::fprintf(stderr, "usage: %s INSTALLED_ROOT [port-check]\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  if (argc == 3) {
    port_check_cost(root);
    return 0;
  }
  std::printf("launch start to debugger server listening, ms (median / p90 / max over the ranks):\n");
  for (const int ranks : {1, 64}) {
    for (const bool attach : {false, true}) {
      // One warm-up at a single rank, so that the first figure does not pay for cold caches.
      if (ranks == 1) run(root, 1, attach);
      std::vector<double> figures;
      const int rounds = ranks == 1 ? 9 : 1;
      for (int round = 0; round < rounds; ++round) {
        const std::vector<double> one = run(root, ranks, attach);
        figures.insert(figures.end(), one.begin(), one.end());
      }
      std::sort(figures.begin(), figures.end());
      std::printf("  %2d rank%s, %-34s %7.1f / %7.1f / %7.1f  (%zu of %d listened)\n", ranks, ranks == 1 ? " " : "s",
                  attach ? "attach launch (--attach PID):" : "lldb-server launches (-- program):", at(figures, 0.5),
                  at(figures, 0.9), figures.empty() ? -1 : figures.back(), figures.size(), ranks * rounds);
    }
  }
  child_start_cost();
  session_start_cost(root);
  port_check_cost(root);
  return 0;
}
