// Helpers for tests that start child processes: the record files written by the
// stand-in debugger server and the test workload, and a sweeper that leaves no process
// behind.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace agent_test {

// A record file: one "KEY VALUE" item per line, in order.
class Record {
 public:
  // Absent when the file cannot be read.
  static std::optional<Record> read(const std::string& path);

  // Every value of `key`, in file order.
  std::vector<std::string> all(const std::string& key) const;
  // The first value of `key`; "" when there is none.
  std::string first(const std::string& key) const;

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Polls until `path` exists; false when it still does not after `seconds`.
bool wait_for_file(const std::string& path, double seconds);

// This process's environment as KEY=VALUE texts.
std::vector<std::string> current_environment();

// The children of this process that have not been reaped.
std::vector<pid_t> own_children();

// True while `pid` exists and has not ended (a zombie counts as ended).
bool process_running(pid_t pid);

// The state letter of `pid` from /proc (R, S, T for a job-control stop, t for a stop
// under a tracer, Z, ...); '\0' when it is gone.
char process_state(pid_t pid);

// The process tracing `pid` (TracerPid in /proc); 0 when none, -1 when it is gone.
pid_t tracer_of(pid_t pid);

// How a process that has ended but not been reaped (a zombie) ended, from /proc: its
// exit status, or 128 + the number of the signal that killed it. Absent while it runs
// or once it is gone.
std::optional<int> zombie_exit_status(pid_t pid);

// Makes this process the reaper of orphaned descendants; on destruction kills and reaps
// every child still left, adopted orphans included.
class ChildSweeper {
 public:
  ChildSweeper();
  ~ChildSweeper();
  ChildSweeper(const ChildSweeper&) = delete;
  ChildSweeper& operator=(const ChildSweeper&) = delete;
};

}  // namespace agent_test
