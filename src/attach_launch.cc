#include "attach_launch.h"

#include <unistd.h>

namespace agent {

AttachedLaunch launch_attached(const LaunchRequest& request, const std::vector<int>& kept,
                               const std::function<void(std::shared_ptr<ChildProcess>)>& hold) {
  AttachedLaunch launch;
  int error = 0;
  bool exec_failed = false;
  std::shared_ptr<ChildProcess> workload = ChildProcess::start_stopped(
      request.workload, request.environment, kept, /*own_process_group=*/true, &error, &exec_failed);
  if (!workload) {
    launch.result.outcome = LaunchResult::Outcome::kSpawnFailed;
    launch.result.message = start_error_text(error, request.workload.empty() ? "" : request.workload.front());
    launch.workload_failed = true;
    launch.exec_failed = exec_failed;
    return launch;
  }

  LaunchRequest attach = request;
  attach.attach_pid = workload->pid();
  std::shared_ptr<ChildProcess> server;
  launch.result = search_lldb_server_port(attach, [&](std::shared_ptr<ChildProcess> child) {
    server = child;
    hold(std::move(child));
  });
  if (launch.result.outcome != LaunchResult::Outcome::kStarted) {
    // No debugger server will ever serve it: it must not stay behind, stopped.
    workload->kill();
    workload->wait();
    return launch;
  }
  // lldb-server attaches with PTRACE_ATTACH, whose SIGSTOP stays pending in a process
  // that is stopped already: the debugger's first "continue" would only meet it and stop
  // again at the entry. A SIGCONT discards it. Sent only while the server traces the
  // workload (it attaches before it listens), so that the workload does not run: the
  // debugger then sees one SIGCONT that it passes on, and a detach lets the workload run.
  if (server && workload->tracer() == server->pid()) workload->resume();
  for (const int fd : kept) {
    if (fd > STDERR_FILENO) ::close(fd);  // the agent's own standard streams stay
  }
  launch.workload = std::move(workload);
  return launch;
}

}  // namespace agent
