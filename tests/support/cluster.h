// A cluster of separate hosts made of Linux namespaces on this machine
// (tools/cluster/cluster), for the length of a test suite.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "test_support.h"

namespace agent_test {

// Five hosts, each with its own network namespace (one address on a private bridge
// that no traffic leaves, no default route), host name, pid, mount and IPC namespaces:
//
//   head      the login host: launchers run here (Open MPI's mpirun reaches the compute
//             hosts through rsh(), MPICH's hydra too); with Slurm, slurmctld and munged
//   n1, n2    the compute hosts; with Slurm, munged and a slurmd each at its address
//   velmar    the central server's stand-in
//   debugger  the debugger's host
//
// Each host has a /tmp, /dev/shm, /proc and boot id of its own and an /etc/hosts that
// names every host. Every other path is this machine's, the same on every host and in
// this process, as on a shared file system: shared_dir() is a fresh directory there for
// the suite's own files (root directories, the stand-in's state). Test files under
// /tmp (TempDir) are not seen on the hosts.
//
// This process's network never reaches a host: everything that talks to a host's
// address runs on a host (on(), run()).
//
// The constructor starts the cluster (in a second or two; with Slurm, once both nodes
// are idle) and throws std::runtime_error with the cluster's logs when it cannot. The
// destructor stops it: every process of every host ends with the host, and with the
// hosts their mounts, network interfaces and the bridge; it then removes dir(). A stop
// that leaves a process running is reported as a test failure. Should this process die
// without it, the cluster stops itself once the process is gone.
//
// The cluster's own processes are never this process's children, so a ChildSweeper
// does not touch them. Create and destroy it on one thread; the commands of on() are
// this process's children like any other.
class Cluster {
 public:
  using Env = std::map<std::string, std::optional<std::string>>;

  struct Options {
    bool slurm = false;  // munged, slurmctld and the slurmd of n1 and n2
  };

  // A process of a host as seen from here.
  struct HostProcess {
    pid_t pid = 0;       // in this process's pid namespace
    pid_t host_pid = 0;  // in the host's
    std::string name;    // the command name
  };

  static constexpr const char* kHead = "head";
  static constexpr const char* kVelmar = "velmar";
  static constexpr const char* kDebugger = "debugger";
  static const std::vector<std::string> kComputeHosts;  // n1, n2
  static const std::vector<std::string> kHosts;         // all five

  Cluster();
  explicit Cluster(Options options);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // The cluster's directory: cluster.json, log/, the hosts' /tmp under host/NAME/tmp.
  const std::string& dir() const { return dir_; }
  // A directory that every host and this process see at the same path; removed with
  // the cluster.
  std::string shared_dir() const { return dir_ + "/shared"; }
  // The IPv4 address of `host` on the bridge.
  std::string address(const std::string& host) const;
  // The ssh-like agent for launchers on the hosts: `rsh() HOST WORD...` (Open MPI's
  // --mca plm_rsh_agent, hydra's -launcher rsh -launcher-exec).
  std::string rsh() const { return dir_ + "/rsh"; }
  // Slurm's configuration (SLURM_CONF on every host); "" without Slurm.
  std::string slurm_conf() const;

  // The command line that runs `argv` on `host` from this process, for Process or
  // run_command, as ssh would: with the host's login environment plus `env` (a
  // std::nullopt value removes the variable), in the user's home directory, with the
  // standard input, output and error of the local process. SIGINT, SIGTERM, SIGHUP,
  // SIGQUIT, SIGUSR1 and SIGUSR2 sent to the local process reach the command; its exit
  // status is the command's (128 + N after signal N, 255 when the host cannot be
  // reached). When the local process ends first, the command gets SIGHUP, and its
  // process group SIGKILL 2 s later.
  std::vector<std::string> on(const std::string& host, const std::vector<std::string>& argv,
                              const Env& env = {}) const;
  // Runs `argv` on `host` to its end, at most `seconds`, as run_command does.
  RunResult run(const std::string& host, const std::vector<std::string>& argv, double seconds = 60,
                const Env& env = {}) const;

  // The processes of `host` other than the cluster's own (its pid 1 and the daemons it
  // started, with the processes of their sessions), zombies left out.
  std::vector<HostProcess> processes(const std::string& host) const;
  // Ends every job on the hosts: cancels Slurm's jobs, then kills every process of head,
  // n1, n2 and debugger other than the cluster's own, and waits until they are gone. The
  // central server's host is left alone, so that one stand-in serves job after job.
  // Returns what it found still running before the kill, by host (hosts with none left
  // out).
  std::map<std::string, std::vector<HostProcess>> end_jobs() const;

  // Makes the link between `host` and the bridge slow and lossy, both ways (the script's
  // `impair`): each frame held `delay` ("MS" or "MS+JITTER" milliseconds), and
  // `loss_percent` of the host's packets dropped; repair() takes both away. Throws
  // std::runtime_error with the script's words when it cannot. The cluster's stop ends
  // what this started too.
  void impair(const std::string& host, const std::string& delay, int loss_percent) const;
  void repair(const std::string& host) const;

  // The cluster's processes here, as recorded when it started: the keeper, the
  // `unshare` of each host and of the bridge, and the hosts' pid 1 and the bridge's
  // holder, by name.
  std::map<std::string, pid_t> recorded_pids() const;

  // Stops the cluster now, as the destructor would; later calls do nothing.
  void stop();

 private:
  std::string dir_;
  std::map<std::string, std::string> addresses_;
  std::map<std::string, std::vector<pid_t>> daemons_;  // host pids, by host
  std::map<std::string, pid_t> host_pids_;            // each host's pid 1, as seen here
  bool slurm_ = false;
  bool stopped_ = true;
};

}  // namespace agent_test
