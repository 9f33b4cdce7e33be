#include "launch_policy.h"

#include "attach_launch.h"
#include "json_text.h"
#include "log.h"
#include "text.h"

namespace agent {

std::string attach_refused_warning(const std::string& server_error, bool keeps_descriptor) {
  // lldb-server says it twice; its last line ("error: failed to attach to pid N: ...") is enough.
  std::string said = decode_utf8_lossy(trim_text(server_error));
  // Relies on the trimmed text: a newline left at the end would be the one found here, and nothing
  // would remain. A single line is kept whole.
  const std::size_t last_line = said.rfind('\n');
  if (last_line != std::string::npos) said.erase(0, last_line + 1);
  std::string warning = "lldb-server could not attach to the rank (" + said +
                        "); lldb-server launches it instead, and the rank loses what it keeps when the agent starts "
                        "it: once a debugger detaches, its output no longer reaches the launcher; it does not read the "
                        "launcher's standard input; SIGINT and SIGTERM kill it without running its own handlers; its "
                        "exit status is lost if it ends under a debugger; and it may outlive an agent that is killed "
                        "outright.";
  if (keeps_descriptor) warning += " It cannot keep the launcher's descriptor (PMI_FD), so its MPI_Init fails.";
  return warning;
}

RankLaunch launch_rank(const LaunchRequest& request, const std::vector<int>& kept,
                       const std::function<void(std::shared_ptr<ChildProcess>)>& hold) {
  RankLaunch launch;
  AttachedLaunch attached = launch_attached(request, kept, hold);
  // Only lldb-server's own words for a refused ptrace; any other error (a debugger
  // session that already ended, say) is reported as it is.
  const bool refused = attached.result.outcome == LaunchResult::Outcome::kErrorText &&
                       attached.result.message.find(ATTACH_REFUSED) != std::string::npos;
  // A program that cannot be run fails the rank with the system's reason: lldb-server
  // would fail to run it too, and say only "execve".
  if ((!attached.workload_failed && !refused) || attached.exec_failed) {
    launch.result = std::move(attached.result);
    launch.workload = std::move(attached.workload);
    return launch;
  }
  if (request.stop != nullptr && request.stop->load()) {
    launch.result = std::move(attached.result);
    return launch;
  }
  if (refused) {
    LOG_WARNING("%s", attach_refused_warning(attached.result.message, !kept.empty()));
    launch.attach_refused = true;
  } else {
    LOG_DEBUG("Cannot start the workload for the attach launch: %s", attached.result.message);
  }
  LaunchRequest server_launch = request;
  server_launch.attach_pid = 0;
  launch.result = search_lldb_server_port(server_launch, hold);
  return launch;
}

}  // namespace agent
