/*
 * Helpers for the test programs: scratch directories, environment edits, loopback sockets, a child
 * without root rights, and small text and polling functions. ScopedRankEnvironment changes this
 * process's own environment and undoes that when destroyed, while environment_with only reads it
 * to build a list. A list built while such a scope is alive therefore carries the scope's
 * variables.
 */
#include "test_support.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace agent_test {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path().string()) {}

TempDir::TempDir(const std::string& parent) {
  // mkdtemp replaces the X's in place, so path_ is taken from the pattern only after the call. If
  // this throws, no object exists and the destructor never runs on an empty path.
  std::string pattern = (std::filesystem::path(parent) / "agent-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the test program.
  std::filesystem::remove_all(path_, ignored);
}

int run_unprivileged(const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, since a process that has given up root may no longer change it. _exit
    // leaves out the exit handlers and stream buffers that fork copied from the parent.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

bool eventually(double seconds, const std::function<bool()>& predicate) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The predicate runs before the clock is read, so it is tried at least once even with 0 seconds,
  // and once more after a sleep that crosses the deadline.
  for (;;) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // Only the first '=' splits, so "A=b=c" becomes A with the value "b=c".
    const auto equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> texts;
  for (const auto& [name, value] : merged) texts.push_back(name + "=" + value);
  return texts;
}

int closed_port() {
  const agent::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays 0, which makes the kernel choose a free one; getsockname then reads it back.
  // The socket is bound but never listens.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

agent::UniqueFd listen_on_port(int port) {
  agent::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return listener;
  const int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0) {
    listener.reset();
  }
  return listener;
}

const std::vector<std::string> kLauncherVariables = {
    "OMPI_COMM_WORLD_RANK", "MPI_RANKID",      "PMI_RANK",      "PMI_ID",      "SLURM_PROCID",
    "OMPI_COMM_WORLD_LOCAL_RANK", "MPI_LOCALRANKID", "SLURM_LOCALID", "SLURM_GTIDS", "PMI_FD"};

ScopedRankEnvironment::ScopedRankEnvironment(const std::map<std::string, std::string>& values)
    : names_(kLauncherVariables.begin(), kLauncherVariables.end()) {
  for (const auto& entry : values) names_.insert(entry.first);
  for (const std::string& name : names_) {
    if (const char* old = std::getenv(name.c_str())) saved_[name] = old;
    ::unsetenv(name.c_str());
  }
  for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
}

ScopedRankEnvironment::~ScopedRankEnvironment() {
  for (const std::string& name : names_) {
    const auto found = saved_.find(name);
    // A name missing from saved_ was not set before, so it is removed again rather than left as an
    // empty variable.
    if (found == saved_.end()) {
      ::unsetenv(name.c_str());
    } else {
      ::setenv(name.c_str(), found->second.c_str(), 1);
    }
  }
}

}  // namespace agent_test
