#include "launch_policy.h"

#include "attach_launch.h"
#include "json_text.h"
#include "log.h"
#include "text.h"

namespace agent {

std::string attach_refused_warning(const std::string& server_error, bool keeps_descriptor) {
  std::string warning = "lldb-server could not attach to the rank (" +
                        std::string(trim_text(decode_utf8_lossy(server_error))) +
                        "); lldb-server launches it instead. Once a debugger detaches, its output no longer "
                        "reaches the launcher, its standard input is not the launcher's, signals reach it only "
                        "through its debugger server, and its exit status is not known.";
  if (keeps_descriptor) warning += " It cannot keep the launcher's descriptor (PMI_FD), so its MPI_Init fails.";
  return warning;
}

RankLaunch launch_rank(const LaunchRequest& request, const std::vector<int>& kept,
                       const std::function<void(std::shared_ptr<ChildProcess>)>& hold) {
  RankLaunch launch;
  AttachedLaunch attached = launch_attached(request, kept, hold);
  const bool refused = attached.result.outcome == LaunchResult::Outcome::kErrorText;
  if (!attached.workload_failed && !refused) {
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
