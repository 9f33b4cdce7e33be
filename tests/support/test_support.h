// Helpers shared by the test programs.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace agent_test {

// A fresh directory under the system's temporary directory (or under `parent`),
// removed on destruction.
class TempDir {
 public:
  TempDir();
  explicit TempDir(const std::string& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The whole content of the file at `path`; "" when it cannot be read.
std::string read_file(const std::string& path);

// The lines of `text` that contain `needle`, in order.
std::vector<std::string> lines_with(const std::string& text, const std::string& needle);

// Polls `predicate` every 10 ms until it holds or `seconds` have passed.
bool eventually(double seconds, const std::function<bool()>& predicate);

// This process's environment as KEY=VALUE texts, sorted by key, with `changes` applied:
// a value replaces or adds the variable, std::nullopt removes it.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes);

// Runs `body` in a child process as user and group 65534 (nobody); the child's exit
// status: 0 when `body` returned true, 1 when false, 3 when the user could not be taken.
// REQUIRES: this process runs as root.
int run_unprivileged(const std::function<bool()>& body);

// A TCP socket listening on `port` of every address, as a process that holds a debugger
// port would; invalid when the port cannot be taken (errno says why).
agent::UniqueFd listen_on_port(int port);

// A loopback port on which nothing listens (one the kernel just gave and took back).
int closed_port();

// The launchers' variables the agent reads: the rank variables, SLURM_GTIDS and PMI_FD.
extern const std::vector<std::string> kLauncherVariables;

// For the life of one case: clears kLauncherVariables, sets `values` (other variables
// among them), and on destruction puts back what was there.
class ScopedRankEnvironment {
 public:
  explicit ScopedRankEnvironment(const std::map<std::string, std::string>& values);
  ~ScopedRankEnvironment();
  ScopedRankEnvironment(const ScopedRankEnvironment&) = delete;
  ScopedRankEnvironment& operator=(const ScopedRankEnvironment&) = delete;

 private:
  std::set<std::string> names_;
  std::map<std::string, std::string> saved_;
};

}  // namespace agent_test
