// The attach launch: how the agent starts every rank.
//
// The agent starts the workload itself, stopped before its first instruction, and each
// attempt of the port search (search_lldb_server_port(), ports, window and outcomes
// unchanged) serves that process:
//
//   <root>/lldb-server g 0.0.0.0:<port> --attach <pid>
//
// So the rank is the agent's own child, whatever a debugger does with it: it writes to
// the agent's standard output and error (where the launcher put them), reads the agent's
// standard input, keeps the launcher's descriptor (PMI_FD) that lldb-server would close
// in a program it launches itself, gets the signals the agent passes on, dies with the
// agent, and the agent learns how it ended.
//
// A server that finds its port taken has already attached; it detaches as it exits and
// the workload stays stopped, so the next attempt attaches to it again.
//
// The workload gets the prepared environment, the agent's working directory, standard
// input, output and error, the kept descriptors at their numbers, and no other
// descriptor; it leads a process group of its own (the agent passes on what the
// launcher sends the agent's group). Once the started server traces it, it is sent
// SIGCONT, which it only sees as a signal under the debugger: a debugger's first
// "continue" then runs it (as for a workload launched by lldb-server), and a detach lets
// it run on. Should the server not trace it, it stays in a job-control stop until
// continued; so its owner resumes it (ChildProcess::resume()) once the debugger server
// has ended.
//
// Threads: called from one thread; `hold` as for search_lldb_server_port().
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "child_process.h"
#include "launch.h"

namespace agent {

struct AttachedLaunch {
  LaunchResult result;  // as from search_lldb_server_port(); workload_pid names the workload
  // kStarted only: the workload, a child of this process that has not run yet, held by
  // the debugger server. Owned by the caller, who resumes it once the server has ended.
  std::shared_ptr<ChildProcess> workload;
  // The workload could not be started at all; `result` is kSpawnFailed, no server ran.
  bool workload_failed = false;
  // Its execve() failed: the program itself cannot be run (no such file, not executable).
  bool exec_failed = false;
};

// Starts `request.workload` stopped with `kept` open in it, then searches the ports with
// every server attaching to it. `request.attach_pid` is ignored.
//
// kStarted: the server runs, and this process's own copies of `kept` (those from 3 up)
// are closed: from then on the workload alone holds the launcher's connection, so that
// the launcher sees it end when the rank ends (hydra then ends the job, as it does for
// any rank that dies).
// Any other outcome: the workload has been killed and reaped, `kept` stays open. A
// workload that cannot be started gives kSpawnFailed with
// "[Errno N] <system text>: '<program>'" and starts no server (exec_failed when its
// execve() failed).
// REQUIRES: every descriptor in `kept` is open.
AttachedLaunch launch_attached(const LaunchRequest& request, const std::vector<int>& kept,
                               const std::function<void(std::shared_ptr<ChildProcess>)>& hold);

}  // namespace agent
