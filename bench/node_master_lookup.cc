// What finding its node master costs a non-master at start-up, by each way it can be
// found, beside the plain arithmetic of block placement; what publishing costs the node
// master; and what telling that a socket's listener is its own job's node master costs a
// non-master (once per connection) and the interception library (once per connect).
//
// Usage: node_master_lookup
//
// The rank variables are set in this process; its launcher process is its own parent
// (the shell or make that runs it), for which the rendezvous entry is published in a
// scratch root directory.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "collector_connection.h"
#include "launch.h"
#include "node_master.h"
#include "node_rendezvous.h"
#include "unique_fd.h"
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

// Microseconds per connect of the interception library's collector connection to a
// listener of this process in `directory`, with `node_master` in its variable (unset when
// empty); each connection is accepted and closed again. Negative when a connect failed.
double library_connect(const std::string& directory, const std::string& node_master) {
  const std::string path = directory + "/server.sock";
  ::unlink(path.c_str());
  agent::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    return -1;
  }
  ::setenv("ROOT_DIR", directory.c_str(), 1);
  if (node_master.empty()) {
    ::unsetenv(agent::NODE_MASTER_VARIABLE);
  } else {
    ::setenv(agent::NODE_MASTER_VARIABLE, node_master.c_str(), 1);
  }
  bool all = true;
  const double figure = microseconds_per_call(2000, [&] {
    trovik::CollectorConnection connection;
    all = connection.ready(0) && all;
    connection.close();
    agent::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  });
  ::unsetenv("ROOT_DIR");
  ::unsetenv(agent::NODE_MASTER_VARIABLE);
  return all ? figure : -1;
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

  // The listener's side of a non-master's check: the launcher of another agent (here a
  // child of this process that carries a rank variable), from its /proc entries.
  int start_error = 0;
  std::vector<std::string> peer_env = {"OMPI_COMM_WORLD_RANK=0"};
  auto peer = agent::ChildProcess::start({"/bin/sleep", "60"}, peer_env, &start_error);
  double peer_check = -1;
  if (peer) {
    // Until its exec, /proc shows this process's environment for it.
    for (int tries = 0; tries < 1000 && !agent::find_launcher_of(peer->pid()); ++tries) ::usleep(1000);
    peer_check = microseconds_per_call(2000, [&] {
      found_all = agent::find_launcher_of(peer->pid()).has_value() && found_all;
    });
    peer->kill();
    peer->wait();
  }
  const std::string self = agent::node_master_identity(::getpid());
  const double library_plain = library_connect(root, "");
  const double library_checked = library_connect(root, self);
  found_all = found_all && library_plain >= 0 && library_checked >= 0;

  std::printf("%-58s %12s\n", "way of finding the node master", "us per call");
  std::printf("%-58s %12.2f\n", "global rank minus local rank (block placement only)", arithmetic);
  std::printf("%-58s %12.2f\n", "non-master: SLURM_GTIDS", slurm_lookup);
  std::printf("%-58s %12.2f\n", "non-master: rendezvous entry of its launcher process", rendezvous_lookup);
  std::printf("%-58s %12.2f\n", "node master: publishing its entry (and withdrawing it)", publish);
  std::printf("%-58s %12.2f\n", "non-master: its node master's launcher (once a connection)", peer_check);
  std::printf("%-58s %12.2f\n", "library: a connect to its collector, unchecked", library_plain);
  std::printf("%-58s %12.2f\n", "library: the same, its node master checked", library_checked);
  std::filesystem::remove_all(root);
  if (!found_all) {
    std::fprintf(stderr, "a lookup, publish or check failed: %s (sink %ld)\n", error.c_str(), sink);
    return 1;
  }
  return 0;
}
