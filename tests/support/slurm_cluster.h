// A two-node Slurm cluster on this machine (tools/slurm/cluster) for the length of a test.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace agent_test {

// Starts munged, slurmctld and the slurmd of nodes n1 and n2, all as this user, with all
// their files in a fresh directory and TCP ports of their own (so that clusters of tests
// running side by side never meet), and waits until both nodes are idle; throws
// std::runtime_error with the daemons' logs when they cannot be started.
//
// The destructor cancels every job, ends every process of the cluster (the daemons by
// their recorded pids, the step daemons and the jobs' tasks) and waits until they are
// gone; a stop that leaves one running is reported as a test failure. Should the test
// process die without it, the cluster stops itself once the process is gone.
//
// This process may be made the reaper of the daemons (Process makes it a child
// subreaper); the destructor then reaps the ones it was handed. Create and destroy it
// on one thread, before any ChildSweeper of the same test is destroyed.
class SlurmCluster {
 public:
  SlurmCluster();
  ~SlurmCluster();
  SlurmCluster(const SlurmCluster&) = delete;
  SlurmCluster& operator=(const SlurmCluster&) = delete;

  // The directory that holds every file of the cluster; its slurm.conf, log/ and spool/.
  const std::string& dir() const { return dir_.path(); }
  std::string conf() const { return dir() + "/slurm.conf"; }

  // The environment changes a client (srun, salloc, sbatch, sinfo, scancel) needs, for
  // Process and run_command: SLURM_CONF names this cluster, and every SLURM_, SALLOC_
  // and SBATCH_ variable this process inherited is removed, so that a test run inside
  // a job of another cluster does not make its clients act inside that job.
  std::map<std::string, std::optional<std::string>> client_env() const;

  // The daemons as recorded when they were started: munged, slurmctld, slurmd-n1,
  // slurmd-n2 and the watcher that stops the cluster if this process dies.
  std::map<std::string, pid_t> daemons() const;

  // Stops the cluster now, as the destructor would; later calls do nothing. Stopping
  // while a job's srun still runs is the quick way to end a job: srun learns that
  // the job was cancelled and exits, within a second. Killed first, srun leaves each
  // of its step daemons retrying it for about 2.5 s before the cluster can stop.
  void stop();

 private:
  TempDir dir_;
  bool stopped_ = true;
};

}  // namespace agent_test
