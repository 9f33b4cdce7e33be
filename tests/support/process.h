// Running programs from tests: the installed agent, mpirun, lldb.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace agent_test {

// A child process whose standard output and error go to files in `output_dir`.
// The destructor kills it and everything it started (the test process is made a
// child subreaper, so orphaned grandchildren come back to it and are reaped).
class Process {
 public:
  // `env` entries replace or add to the test's own environment; an entry whose value
  // is std::nullopt removes that variable. The process reads standard input from the
  // file `input` (/dev/null by default), and gets of the test's other descriptors only
  // those in `inherited`, at their numbers (as a launcher hands its rank a PMI socket).
  Process(const std::vector<std::string>& argv, const std::string& output_dir,
          const std::map<std::string, std::optional<std::string>>& env = {},
          const std::vector<int>& inherited = {}, const std::string& input = "/dev/null");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int signum) const;
  // Waits up to `seconds` for the process to end; its exit status, or nullopt when
  // still running. A death by signal gives 128 + the signal number.
  std::optional<int> wait_for_exit(double seconds);
  bool running();

  std::string out() const;
  std::string err() const;
  // Waits up to `seconds` until standard output or error contains `text`.
  bool wait_for_output(const std::string& text, double seconds, bool on_stderr) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_;
  std::string err_path_;
};

// Runs a command to its end (at most `seconds`), returning its exit status and what it
// printed on standard output and error together. `env` changes its environment as for
// Process. A command still running after `seconds` is killed with all it started, and
// its status is -1.
struct RunResult {
  int status = -1;
  std::string output;
};
RunResult run_command(const std::vector<std::string>& argv, double seconds,
                      const std::map<std::string, std::optional<std::string>>& env = {});

// The processes whose parent is `parent`.
std::vector<pid_t> child_pids(pid_t parent);

// An agent's children while its rank is served: the debugger server (lldb-server or
// the stand-in, told by its command name) and the rank, which the agent started
// itself. 0 for one that is not there.
struct AgentChildren {
  pid_t server = 0;
  pid_t rank = 0;
};
AgentChildren agent_children(pid_t agent);

// Every process below `root`: its children, their children, and so on.
std::vector<pid_t> descendant_pids(pid_t root);

// Kills `root` and every process below it.
void kill_tree(pid_t root);

}  // namespace agent_test
