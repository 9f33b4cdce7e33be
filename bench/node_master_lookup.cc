// What finding its node master costs a non-master at start-up, by each way it can be
// found, beside the plain arithmetic of block placement; and what publishing costs the
// node master.
//
// Usage: node_master_lookup
//
// The rank variables are set in this process; its launcher process is its own parent
// (the shell or make that runs it), for which the rendezvous entry is published in a
// scratch root directory.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "node_master.h"
#include "node_rendezvous.h"
#include "utils.h"

namespace {

// Microseconds per call of `work`: the median of 9 rounds of `calls` calls each.
double microseconds_per_call(int calls, const std::function<void()>& work) {
  std::vector<double> rounds;
  for (int round = 0; round < 9; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) work();
    const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    rounds.push_back(spent.count() / calls);
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

void set_ranks(const char* global_name, const char* global, const char* local_name, const char* local) {
  for (const char* name : {"OMPI_COMM_WORLD_RANK", "MPI_RANKID", "SLURM_PROCID", "PMI_RANK", "PMI_ID",
                           "OMPI_COMM_WORLD_LOCAL_RANK", "MPI_LOCALRANKID", "SLURM_LOCALID", "SLURM_GTIDS"}) {
    ::unsetenv(name);
  }
  ::setenv(global_name, global, 1);
  ::setenv(local_name, local, 1);
}

}  // namespace

int main() {
  char scratch_template[] = "/tmp/node-master-lookup-XXXXXX";
  if (::mkdtemp(scratch_template) == nullptr) return 1;
  const std::string root = scratch_template;
  bool found_all = true;
  long sink = 0;

  set_ranks("OMPI_COMM_WORLD_RANK", "3", "OMPI_COMM_WORLD_LOCAL_RANK", "1");
  const double arithmetic = microseconds_per_call(100000, [&] { sink += agent::find_local_master().value_or(-1); });

  const std::optional<agent::LauncherProcess> launcher =
      agent::find_launcher_process(::getpid(), {"OMPI_COMM_WORLD_RANK", "3"});
  if (!launcher) {
    std::fprintf(stderr, "no launcher process found for this process\n");
    return 1;
  }
  const agent::NodeRendezvous rendezvous(root, launcher->key);
  std::string error;
  // A node master publishes a new entry; replacing one (which ext4 flushes) never happens
  // in a job, so every round withdraws what it published.
  const double publish = microseconds_per_call(200, [&] {
    found_all = rendezvous.publish(0, &error) && found_all;
    rendezvous.withdraw(0);
  });
  found_all = rendezvous.publish(0, &error) && found_all;
  const double rendezvous_lookup = microseconds_per_call(2000, [&] {
    agent::NodeMasterLocator locator(root, "server.sock");
    found_all = locator.find().path == root + "/rank0/server.sock" && found_all;
  });

  set_ranks("SLURM_PROCID", "3", "SLURM_LOCALID", "1");
  ::setenv("SLURM_GTIDS", "1,3", 1);
  const double slurm_lookup = microseconds_per_call(20000, [&] {
    agent::NodeMasterLocator locator(root, "server.sock");
    found_all = locator.find().path == root + "/rank1/server.sock" && found_all;
  });

  std::printf("%-58s %12s\n", "way of finding the node master", "us per call");
  std::printf("%-58s %12.2f\n", "global rank minus local rank (block placement only)", arithmetic);
  std::printf("%-58s %12.2f\n", "non-master: SLURM_GTIDS", slurm_lookup);
  std::printf("%-58s %12.2f\n", "non-master: rendezvous entry of its launcher process", rendezvous_lookup);
  std::printf("%-58s %12.2f\n", "node master: publishing its entry (and withdrawing it)", publish);
  std::filesystem::remove_all(root);
  if (!found_all) {
    std::fprintf(stderr, "a lookup or publish failed: %s (sink %ld)\n", error.c_str(), sink);
    return 1;
  }
  return 0;
}
