// A scriptable stand-in for lldb-server, for the launch cases the real server cannot
// produce on demand (forty taken ports, a server that lingers or floods its pipes).
//
// Invoked exactly like the real one:   fake_lldb_server g 0.0.0.0:PORT -- WORKLOAD...
//                                  or   fake_lldb_server g 0.0.0.0:PORT --attach PID
//                                  or   fake_lldb_server g --fd N --attach PID
// The last, a later debugger session on a connection the agent accepted, reads N until
// its peer closes it, says "Connection established." and exits 0, whatever the mode.
// A malformed command line gives "error: ..." on standard error and exit status 1. It
// never touches the process named by --attach.
//
// Behaviour is chosen by environment variables (they reach it through the environment
// the agent copies for the workload):
//
//   FAKE_LLDB_RECORD=DIR    write DIR/call-PORT.txt describing this invocation, before
//                           doing anything else (see below). Written to a temporary name
//                           and renamed, so a reader never sees half a file.
//   FAKE_LLDB_MODE=MODE     what to do next (default "run"):
//     serve        listen as run does, accept one connection and stop listening, read it
//                  until its peer closes it, say "Connection established." on standard
//                  output and exit 0: a debugger's session and its detach, as the real
//                  server serves one
//     run          listen on PORT of every address, as the real server does once it has
//                  started, and sleep until killed; where PORT is taken, say what the real
//                  server says ("... Address already in use") and exit 1. A PORT that is no
//                  number (tests use it as a label) listens on a port of the system's choice
//     mute         sleep until killed without ever listening (a server that hangs)
//     exit-silent  exit 0 at once without writing anything
//     busy-port    write "error: failed to connect to client at 'listen://0.0.0.0:PORT':
//                  Address already in use" to standard error, exit 1
//     error-text   write the value of FAKE_LLDB_ERROR to standard error, exit 1
//     grandchild   fork a grandchild that keeps both pipes open and sleeps; exit 0
//     chatty       listen as run does, then write FAKE_LLDB_CHATTY_BYTES bytes (default
//                  8 MiB) to standard output and as many to standard error, in turns, then
//                  create DIR/chatty-PORT.done (with FAKE_LLDB_RECORD) and sleep until killed
//   FAKE_LLDB_BUSY_UNTIL=P  behave as busy-port on every port below P, as MODE from P on
//   FAKE_LLDB_PORT_MODES=P=MODE,...  behave as MODE on port P (before FAKE_LLDB_BUSY_UNTIL)
//   FAKE_LLDB_ATTACH=refuse with --attach, say what lldb-server says when the system
//                           refuses it ptrace of the process, and exit 1 (after the
//                           record); a launch with "--" goes on as MODE says
//   FAKE_LLDB_DELAY=S       sleep S seconds (a decimal) after the record, before MODE: a
//                           server slow to start, as lldb-server is on a loaded node
//   FAKE_LLDB_LIFETIME=S    the longest sleep of any mode, in seconds (default 120), so a
//                           forgotten stand-in does not outlive a test run for long
//
// The record file has one item per line, "KEY VALUE":
//   pid N                      this process
//   argv TEXT                  one line per argument, argv[0] first
//   env KEY=VALUE              one line per environment entry, in order
//   fd N TARGET                one line per open descriptor (the listing's own excluded),
//                              TARGET being its /proc/self/fd link ("pipe:[1234]")
//   blocked N,N,...            the blocked signals (empty when none)
//   disposition NAME WHAT      for SIGPIPE, SIGXFSZ, SIGINT, SIGTERM: default|ignore|handler
//   grandchild N               grandchild mode: the grandchild's pid
//   started_ns N               CLOCK_MONOTONIC when main() began, in nanoseconds (for
//                              the start-up benchmark)

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/open_fds.h"

extern char** environ;

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* value = getenv(name);
  return value != nullptr ? value : fallback;
}

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void sleep_for_lifetime() {
  const long lifetime = atol(env_or("FAKE_LLDB_LIFETIME", "120").c_str());
  for (long i = 0; i < lifetime; ++i) sleep(1);
}

std::string describe_signals() {
  std::ostringstream out;
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  out << "blocked ";
  bool first = true;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&blocked, sig) == 1) {
      out << (first ? "" : ",") << sig;
      first = false;
    }
  }
  out << "\n";
  const struct {
    int sig;
    const char* name;
  } watched[] = {{SIGPIPE, "SIGPIPE"}, {SIGXFSZ, "SIGXFSZ"}, {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}};
  for (const auto& w : watched) {
    struct sigaction action {};
    sigaction(w.sig, nullptr, &action);
    const char* what = action.sa_handler == SIG_DFL ? "default" : action.sa_handler == SIG_IGN ? "ignore" : "handler";
    out << "disposition " << w.name << " " << what << "\n";
  }
  return out.str();
}

void write_record(const std::string& dir, const std::string& port, int argc, char** argv, const std::string& extra) {
  std::ostringstream out;
  out << "pid " << getpid() << "\n";
  for (int i = 0; i < argc; ++i) out << "argv " << argv[i] << "\n";
  for (char** e = environ; *e != nullptr; ++e) out << "env " << *e << "\n";
  out << describe_open_fds() << describe_signals() << extra;
  const std::string path = dir + "/call-" + port + ".txt";
  const std::string temporary = path + ".tmp";
  {
    std::ofstream file(temporary);
    file << out.str();
  }
  rename(temporary.c_str(), path.c_str());
}

// Listens on `port` of every address; the descriptor, or -1 when the port is taken (the
// real server's words are then on standard error).
int listen_on(const std::string& port) {
  char* end = nullptr;
  long number = strtol(port.c_str(), &end, 10);
  if (*end != '\0' || number < 0 || number > 65535) number = 0;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(number));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0) {
    write_all(2, "error: failed to connect to client at 'listen://0.0.0.0:" + port + "': Address already in use\n");
    close(fd);
    return -1;
  }
  return fd;
}

// Reads `fd` until its peer closes it, then says what lldb-server says of a session.
void serve_until_closed(int fd) {
  char buffer[4096];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
  close(fd);
  write_all(1, "Connection established.\n");
}

}  // namespace

int main(int argc, char** argv) {
  timespec started{};
  clock_gettime(CLOCK_MONOTONIC, &started);
  static const std::string kHostPrefix = "0.0.0.0:";
  if (argc == 6 && strcmp(argv[1], "g") == 0 && strcmp(argv[2], "--fd") == 0 && strcmp(argv[4], "--attach") == 0) {
    serve_until_closed(atoi(argv[3]));
    return 0;
  }
  const bool attach = argc == 5 && strcmp(argv[3], "--attach") == 0;
  if (argc < 5 || strcmp(argv[1], "g") != 0 || strncmp(argv[2], kHostPrefix.c_str(), kHostPrefix.size()) != 0 ||
      (strcmp(argv[3], "--") != 0 && !attach)) {
    write_all(2, "error: fake_lldb_server: expected: g 0.0.0.0:PORT -- WORKLOAD... or --attach PID\n");
    return 1;
  }
  const std::string port = argv[2] + kHostPrefix.size();
  const std::string record_dir = env_or("FAKE_LLDB_RECORD", "");
  std::string mode = env_or("FAKE_LLDB_MODE", "run");
  const std::string busy_until = env_or("FAKE_LLDB_BUSY_UNTIL", "");
  if (!busy_until.empty() && atol(port.c_str()) < atol(busy_until.c_str())) mode = "busy-port";
  std::istringstream port_modes(env_or("FAKE_LLDB_PORT_MODES", ""));
  for (std::string item; std::getline(port_modes, item, ',');) {
    const size_t equals = item.find('=');
    if (equals != std::string::npos && item.substr(0, equals) == port) mode = item.substr(equals + 1);
  }

  pid_t grandchild = 0;
  if (mode == "grandchild") {
    grandchild = fork();
    if (grandchild == 0) {
      sleep_for_lifetime();
      _exit(0);
    }
  }
  if (!record_dir.empty()) {
    std::string extra = grandchild > 0 ? "grandchild " + std::to_string(grandchild) + "\n" : "";
    extra += "started_ns " + std::to_string(static_cast<long long>(started.tv_sec) * 1000000000LL + started.tv_nsec) + "\n";
    write_record(record_dir, port, argc, argv, extra);
  }

  if (attach && env_or("FAKE_LLDB_ATTACH", "") == "refuse") {
    const std::string pid = argv[4];
    write_all(2, "failed to attach to process " + pid + ": Operation not permitted\nerror: failed to attach to pid " +
                     pid + ": Operation not permitted\n");
    return 1;
  }
  const double delay = atof(env_or("FAKE_LLDB_DELAY", "0").c_str());
  if (delay > 0) {
    const auto whole = static_cast<time_t>(delay);
    const timespec pause{whole, static_cast<long>((delay - static_cast<double>(whole)) * 1e9)};
    nanosleep(&pause, nullptr);
  }
  if (mode == "serve") {
    const int fd = listen_on(port);
    if (fd < 0) return 1;
    const int connection = accept(fd, nullptr, nullptr);
    close(fd);
    if (connection >= 0) serve_until_closed(connection);
    return 0;
  }
  if (mode == "run") {
    if (listen_on(port) < 0) return 1;
    sleep_for_lifetime();
    return 0;
  }
  if (mode == "mute") {
    sleep_for_lifetime();
    return 0;
  }
  if (mode == "exit-silent" || mode == "grandchild") return 0;
  if (mode == "busy-port") {
    write_all(2, "error: failed to connect to client at 'listen://0.0.0.0:" + port + "': Address already in use\n");
    return 1;
  }
  if (mode == "error-text") {
    write_all(2, env_or("FAKE_LLDB_ERROR", ""));
    return 1;
  }
  if (mode == "chatty") {
    if (listen_on(port) < 0) return 1;
    const long total = atol(env_or("FAKE_LLDB_CHATTY_BYTES", "8388608").c_str());
    const std::string chunk(64 * 1024, 'x');
    for (long written = 0; written < total; written += static_cast<long>(chunk.size())) {
      write_all(1, chunk);
      write_all(2, chunk);
    }
    if (!record_dir.empty()) {
      std::ofstream(record_dir + "/chatty-" + port + ".done") << "done\n";
    }
    sleep_for_lifetime();
    return 0;
  }
  write_all(2, "error: fake_lldb_server: unknown FAKE_LLDB_MODE " + mode + "\n");
  return 1;
}
