// Per-rank footprint of the agent: peak resident memory and the time from the agent's
// exec to its debugger server's exec, for a node master and three other agents of one
// node, beside a Python interpreter that merely imports what such an agent would need;
// and the peak again once each agent has served its rank's first debugger and five
// later debugger sessions on the same port.
//
// Usage: agent_footprint [INSTALLED_ROOT]   (make bench installs one and runs this, under
// the lock of the low ports: the stand-in debugger servers listen on them, as real ones do)
//
// The debugger server is the scriptable stand-in, which notes when it started; the
// central server is the stand-in server over verified TLS on loopback.
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Debugger sessions after the first that each agent serves before its peak is read again.
constexpr int SESSIONS = 5;

long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_changes,
            const std::string& output) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!env_changes.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [key, value] : env_changes) {
    if (!value.empty() || key.rfind("FAKE", 0) == 0) env.push_back(key + "=" + value);
  }
  const pid_t pid = fork();
  if (pid == 0) {
    std::FILE* out = std::fopen(output.c_str(), "w");
    dup2(fileno(out), 1);
    dup2(fileno(out), 2);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  return pid;
}

long peak_kib(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

bool wait_for(const std::function<bool()>& ready, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path installed = argc > 1 ? argv[1] : BENCH_INSTALLED_ROOT;
  char scratch_template[] = "/tmp/agent-footprint-XXXXXX";
  const fs::path scratch = mkdtemp(scratch_template);
  const fs::path root = scratch / "root";
  fs::create_directories(root / "bin");
  fs::create_directories(root / "lib");
  fs::create_directories(root / "zandrel");
  fs::copy_file(installed / "bin/agent", root / "bin/agent");
  fs::create_symlink(fs::canonical(installed / "lib/libhttps_client.so"), root / "lib/libhttps_client.so");
  fs::create_symlink(BENCH_FAKE_LLDB_SERVER, root / "lldb-server");
  const fs::path records = scratch / "records";
  const fs::path state = scratch / "server";
  fs::create_directories(records);
  fs::create_directories(state);

  std::vector<pid_t> started;
  started.push_back(spawn({BENCH_PYTHON3, BENCH_STANDIN_SERVER, "--state-dir", state.string()}, {},
                          (scratch / "server.out").string()));
  if (!wait_for([&] { return fs::exists(state / "port"); }, 30)) {
    std::fprintf(stderr, "the stand-in server did not start\n");
    return 1;
  }
  fs::copy_file(state / "ca.crt", root / "zandrel/ca.crt");
  std::string port = read_file((state / "port").string());
  while (!port.empty() && (port.back() == '\n' || port.back() == ' ')) port.pop_back();

  struct Agent {
    int rank;
    pid_t pid;
    long long exec_ns;
  };
  std::vector<Agent> agents;
  for (int rank = 0; rank < 4; ++rank) {
    const std::map<std::string, std::string> env = {
        {"OMPI_COMM_WORLD_RANK", std::to_string(rank)}, {"OMPI_COMM_WORLD_LOCAL_RANK", std::to_string(rank)},
        {"FAKE_LLDB_RECORD", records.string()},         {"FAKE_LLDB_MODE", "serve"},
        {"FAKE_LLDB_LIFETIME", "60"}};
    const long long exec_ns = now_ns();
    const pid_t pid = spawn({(root / "bin/agent").string(), "-a", "127.0.0.1", "-p", port, "-n", "footprint",
                             "/bin/sleep", "60"},
                            env, (scratch / ("agent" + std::to_string(rank) + ".out")).string());
    agents.push_back({rank, pid, exec_ns});
    started.push_back(pid);
    // One agent at a time, each once the one before has started its debugger server,
    // so that the figures are not those of four processes sharing two cores.
    wait_for([&] { return fs::exists(records / ("call-" + std::to_string(10000 + 40 * rank) + ".txt")); }, 30);
  }
  const bool all_started = wait_for(
      [&] {
        for (const Agent& a : agents) {
          if (!fs::exists(records / ("call-" + std::to_string(10000 + 40 * a.rank) + ".txt"))) return false;
        }
        return true;
      },
      30);
  // Past the 5-second launch window, the reports and a few report cycles.
  std::this_thread::sleep_for(std::chrono::seconds(8));

  // The stand-in notes its start in main(), after its own loading; measure that part
  // alone by starting it directly, and take it off the agents' figures.
  std::vector<double> own;
  for (int i = 0; i < 9; ++i) {
    const fs::path dir = scratch / ("direct" + std::to_string(i));
    fs::create_directories(dir);
    const long long exec_ns = now_ns();
    const pid_t pid = spawn({BENCH_FAKE_LLDB_SERVER, "g", "0.0.0.0:1", "--", "/bin/true"},
                            {{"FAKE_LLDB_RECORD", dir.string()}, {"FAKE_LLDB_MODE", "exit-silent"}},
                            (dir / "out").string());
    waitpid(pid, nullptr, 0);
    std::istringstream record(read_file((dir / "call-1.txt").string()));
    for (std::string line; std::getline(record, line);) {
      if (line.rfind("started_ns ", 0) == 0) own.push_back(static_cast<double>(std::atoll(line.c_str() + 11) - exec_ns) / 1e6);
    }
  }
  std::sort(own.begin(), own.end());
  const double server_load_ms = own.empty() ? 0 : own[own.size() / 2];

  // Then each rank's first debugger comes and goes, and five more after it, each with a
  // debugger session of its own that the agent starts on the connection it accepted.
  std::map<pid_t, long> launched_kib;
  for (const Agent& a : agents) launched_kib[a.pid] = peak_kib(a.pid);
  int sessions_served = 0;
  for (int session = 0; session <= SESSIONS; ++session) {
    for (const Agent& a : agents) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(10000 + 40 * a.rank));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::write(fd, "+", 1) == 1) {
        if (session > 0) ++sessions_served;
      }
      ::close(fd);
    }
    // The session's server reads to the end of its connection and ends; the agent then
    // serves the port again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  std::printf("%-26s %16s %26s %22s\n", "process", "peak RSS (MiB)", "exec to server exec (ms)",
              "peak RSS after sessions");
  for (const Agent& a : agents) {
    double startup_ms = -1;
    std::istringstream record(read_file((records / ("call-" + std::to_string(10000 + 40 * a.rank) + ".txt")).string()));
    for (std::string line; std::getline(record, line);) {
      if (line.rfind("started_ns ", 0) == 0) startup_ms = static_cast<double>(std::atoll(line.c_str() + 11) - a.exec_ns) / 1e6;
    }
    std::printf("%-26s %16.1f %26.2f %22.1f\n",
                (a.rank == 0 ? "agent, node master" : "agent, rank " + std::to_string(a.rank)).c_str(),
                static_cast<double>(launched_kib[a.pid]) / 1024.0, startup_ms - server_load_ms,
                static_cast<double>(peak_kib(a.pid)) / 1024.0);
  }
  std::printf("(\"after sessions\": once its first debugger and %d more have come and gone, %d of %zu connections made;"
              " goal for the other ranks: within 4 MiB, 3 MiB at best)\n",
              SESSIONS, sessions_served, SESSIONS * agents.size());
  for (pid_t pid : started) kill(pid, SIGKILL);
  for (pid_t pid : started) waitpid(pid, nullptr, 0);
  // The stand-in debugger servers were orphaned when their agents died.
  for (const auto& entry : fs::directory_iterator(records)) {
    std::istringstream record(read_file(entry.path().string()));
    std::string key;
    long pid = 0;
    if (record >> key >> pid && key == "pid") kill(static_cast<pid_t>(pid), SIGKILL);
  }

  // The interpreter of an agent written in Python, importing what it would need.
  const long long python_start = now_ns();
  const pid_t python = spawn({BENCH_PYTHON3, "-c",
                              "import argparse, json, logging, threading, subprocess, socket, ssl, urllib.request"},
                             {}, (scratch / "python.out").string());
  int status = 0;
  rusage usage{};
  wait4(python, &status, 0, &usage);
  const double python_ms = static_cast<double>(now_ns() - python_start) / 1e6;
  std::printf("(the stand-in debugger server's own start, %.2f ms, is taken off)\n", server_load_ms);
  std::printf("%-26s %16.1f %26.2f  (import time only)\n", "python3 with the imports", static_cast<double>(usage.ru_maxrss) / 1024.0,
              python_ms);

  if (!all_started) {
    std::fprintf(stderr, "not every agent started its debugger server; see %s\n", scratch.c_str());
    return 1;
  }
  fs::remove_all(scratch);
  return 0;
}
