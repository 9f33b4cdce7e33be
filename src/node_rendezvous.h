// The node's rendezvous: how a node master tells the other agents of its node its global
// rank when the launcher does not say which rank that is.
//
// The agents of one node of one job are all started by one launcher process (Open MPI's
// orted or mpirun, MPICH's hydra_pmi_proxy, slurmstepd). That process stands for the
// node within the job: its boot id, pid namespace, pid and start time together never
// recur, neither on this host nor on another one that shares the root directory, nor in
// another container of this kernel (which has the boot id, and may have the pid and start
// time, but not the pid namespace). The node master writes its global rank to
// ROOT/node-masters/<boot id>-<pid namespace>-<pid>-<start time> of its launcher process;
// the other agents of the node read it there. An entry left by an earlier job names
// another launcher process and is never read; two "nodes" of one host, with one host name
// and one root directory, have launcher processes of their own.
//
// A node master that cannot start (the central server cannot be reached, its work
// directory or its socket cannot be made) writes why into its entry instead, so that the
// other agents of its node can say why and end. Where the root directory takes no entry
// (read-only, full, another user's), it writes it on the node's own memory file system
// instead (NODE_LOCAL_DIRECTORY), which every agent of the node sees, and the others
// look there when the root directory holds no entry.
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
// Where a failure goes that the root directory cannot take: a directory of this user's
// there for each root directory, "agent-node-masters-<uid>-<digest of the root's path>",
// mode 0700.
inline constexpr const char* NODE_LOCAL_DIRECTORY = "/dev/shm";

struct LauncherProcess {
  pid_t pid = 0;
  unsigned long long start_time = 0;  // clock ticks after boot, from /proc/PID/stat
  // "<boot id>-<pid namespace>-<pid>-<start time>", the entry's name; the namespace is
  // the inode number of /proc/self/ns/pid.
  std::string key;
};

// The launcher process of process `self`, whose rank was read from `rank_variable`.
// Absent when /proc cannot tell, or when the search ends at the init process (the
// launcher is gone, or there is none), which stands for no node.
std::optional<LauncherProcess> find_launcher_process(pid_t self, const RankVariable& rank_variable);

// The launcher process of another process of this user, `pid`, by the rank variable in
// its own initial environment (the first of the global rank's variables set there).
// Absent where find_launcher_process() would be, and for a process that carries no rank
// variable (it is no agent).
std::optional<LauncherProcess> find_launcher_of(pid_t pid);

// The start time of `pid` (clock ticks after boot); absent when it is gone.
std::optional<unsigned long long> process_start_time(pid_t pid);

// The entry of one launcher process under one root directory.
class NodeRendezvous {
 public:
  NodeRendezvous(const std::string& root_dir, std::string key);

  // The node master's side: makes the entries' directory (mode 0700) if needed, writes
  // `global_rank` to the entry in one rename, and removes the entries of this boot and
  // this pid namespace whose launcher process has ended (an entry of another namespace
  // names a pid that cannot be looked up here). False, with the reason in `error`, when
  // the entry could not be written.
  bool publish(long global_rank, std::string* error) const;
  // Likewise for a node master that cannot start: the entry says why (one line, cut at
  // MAX_FAILURE_TEXT bytes); in the node-local directory when the root directory does
  // not take it. False, with both reasons in `error`, when neither does.
  bool publish_failure(const std::string& why, std::string* error) const;

  // What the entry says, for the others' side.
  struct Entry {
    std::optional<long> rank;            // the node master's global rank
    std::optional<std::string> failure;  // its node master could not start, and why
    // Why the entry cannot be read although it may be there (the entries' directory is
    // another user's); empty when it is just not there yet.
    std::string problem;
    // The entry that was read: the root directory's, or the node-local one that holds a
    // failure.
    std::string path;
  };
  // Only an entry that is a regular file owned by this user (or root) is believed; any
  // other entry counts as absent. Without a rank or a failure in the root directory's
  // entry, a failure in the node-local one is taken.
  Entry read() const;
  // The global rank the entry names; absent while there is none.
  std::optional<long> lookup() const { return read().rank; }

  // Remove the entry if it still names `global_rank`, or still holds the failure `why`.
  void withdraw(long global_rank) const;
  void withdraw_failure(const std::string& why) const;

  // The most of a node master's failure that its entry keeps.
  static constexpr std::size_t MAX_FAILURE_TEXT = 2048;

  const std::string& directory() const { return directory_; }
  std::string entry_path() const { return directory_ + "/" + key_; }
  std::string node_local_entry_path() const { return node_local_directory_ + "/" + key_; }

 private:
  bool write(const std::string& text, std::string* error) const;
  bool write_node_local(const std::string& text, std::string* error) const;
  void remove_if_holding(const std::string& path, const std::string& text) const;

  std::string directory_;
  std::string key_;
  std::string node_local_directory_;
};

}  // namespace agent
