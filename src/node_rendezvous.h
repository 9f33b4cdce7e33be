// The node's rendezvous: how a node master tells the other agents of its node its global
// rank when the launcher does not say which rank that is.
//
// The agents of one node of one job are all started by one launcher process (Open MPI's
// orted or mpirun, MPICH's hydra_pmi_proxy, slurmstepd). That process stands for the
// node within the job: its boot id, pid and start time together never recur, neither on
// this host nor on another one that shares the root directory. The node master writes its
// global rank to ROOT/node-masters/<boot id>-<pid>-<start time> of its launcher process;
// the other agents of the node read it there. An entry left by an earlier job names
// another launcher process and is never read; two "nodes" of one host, with one host name
// and one root directory, have launcher processes of their own.
//
// The launcher process is the agent's nearest ancestor that does not carry the agent's
// own rank variable with the same value: a per-rank wrapper between launcher and agent
// (a script that runs the agent) inherited that variable and is passed over.
//
// Every function may be called from any thread; none keeps state between calls.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "utils.h"

namespace agent {

// The directory of the root directory that holds the entries.
inline constexpr const char* NODE_MASTERS_DIRECTORY = "node-masters";

struct LauncherProcess {
  pid_t pid = 0;
  unsigned long long start_time = 0;  // clock ticks after boot, from /proc/PID/stat
  std::string key;                    // "<boot id>-<pid>-<start time>", the entry's name
};

// The launcher process of process `self`, whose rank was read from `rank_variable`.
// Absent when /proc cannot tell, or when the search ends at the init process (the
// launcher is gone, or there is none), which stands for no node.
std::optional<LauncherProcess> find_launcher_process(pid_t self, const RankVariable& rank_variable);

// The entry of one launcher process under one root directory.
class NodeRendezvous {
 public:
  NodeRendezvous(const std::string& root_dir, std::string key);

  // The node master's side: makes the entries' directory (mode 0700) if needed, writes
  // `global_rank` to the entry in one rename, and removes the entries of this boot whose
  // launcher process has ended. False, with the reason in `error`, when the entry could
  // not be written.
  bool publish(long global_rank, std::string* error) const;

  // The others' side: the global rank the entry names; absent while there is no entry,
  // and for an entry that is not a regular file owned by this user holding a rank.
  std::optional<long> lookup() const;

  // Removes the entry if it still names `global_rank`.
  void withdraw(long global_rank) const;

  const std::string& directory() const { return directory_; }
  std::string entry_path() const { return directory_ + "/" + key_; }

 private:
  std::string directory_;
  std::string key_;
};

}  // namespace agent
