// How a non-master finds its node's master, whatever the placement of ranks on nodes.
//
// The node master is the node's local rank 0; its socket is ROOT/rankN/server.sock, N its
// global rank. Global rank minus local rank is N only where the launcher places ranks in
// blocks; under cyclic placement (srun -m cyclic, mpirun --map-by node) it names a rank
// of another node, or one that is nobody's node master. So N is taken, in this order, from
//   1. the launcher, where it says which ranks share the node: Slurm's SLURM_GTIDS (the
//      global ranks of the node's tasks in local-rank order), when the agent is itself a
//      task of srun, its ranks those of SLURM_PROCID and SLURM_LOCALID (mpirun inside a
//      Slurm allocation hands its daemon's SLURM_ variables down to ranks it numbers
//      otherwise);
//   2. the node's rendezvous (node_rendezvous.h), which the node master publishes once
//      its socket listens;
//   3. global rank minus local rank, only where no launcher process can be found for a
//      rendezvous (the node master cannot publish then either).
// Under block placement all three give global rank minus local rank.
//
// The socket path names a rank, not a job: where two jobs share a root directory, the
// socket at the path may be another job's node master's (that job's rank N). So the
// listener at the other end of a connection must be an agent started by this agent's
// own launcher process (node_rendezvous.h): the same node of the same job. A listener of
// another job, of another user or in another pid namespace is refused, and the agent
// waits on as it waits for a socket that is not there yet.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>

#include "node_rendezvous.h"

namespace agent {

// Where a non-master's reports go. Asked once per connection attempt until a connect
// succeeds. Abstract so that tests can name a socket directly.
class NodeMasterSocket {
 public:
  struct Lookup {
    std::string path;  // the socket; empty while the node master is not known
    std::string how;   // how the node master was found, or why it is not known yet
    // The node master has said (in its rendezvous entry) that it could not start, and why.
    std::optional<std::string> failure;
  };
  virtual ~NodeMasterSocket() = default;
  virtual Lookup find() = 0;
  // Whether `peer`, the listener at the other end of a connection to find()'s path, is
  // this node's master; when not, `why` says whose socket it is. Accepts any peer unless
  // overridden.
  virtual bool accept(const ucred& peer, std::string* why) {
    (void)peer;
    (void)why;
    return true;
  }
};

// A socket named outright.
class FixedNodeMasterSocket final : public NodeMasterSocket {
 public:
  explicit FixedNodeMasterSocket(std::string path) : path_(std::move(path)) {}
  Lookup find() override { return {path_, "given", std::nullopt}; }

 private:
  std::string path_;
};

// The node master's global rank according to SLURM_GTIDS; absent where SLURM_PROCID and
// SLURM_LOCALID are not this agent's global and local rank, or where the list does not
// hold the global rank at the local rank's place.
std::optional<long> slurm_node_master();

// The socket `socket_file` in the work directory of this node's master under `root_dir`,
// found as the comment above says. Reads the environment and /proc; one thread only.
class NodeMasterLocator final : public NodeMasterSocket {
 public:
  NodeMasterLocator(std::string root_dir, std::string socket_file);
  Lookup find() override;
  // Accepts a listener of this user, in this pid namespace, started by this agent's own
  // launcher process; where this agent has no launcher process (and so no node to tell
  // by), any listener of this user.
  bool accept(const ucred& peer, std::string* why) override;

  // The node master's global rank, once find() has found it.
  std::optional<long> rank() const { return rank_; }
  // The node master's pid, once accept() has accepted it.
  pid_t node_master_pid() const { return node_master_pid_; }

 private:
  std::string root_dir_;
  std::string socket_file_;
  std::optional<LauncherProcess> launcher_;  // this agent's
  std::optional<NodeRendezvous> rendezvous_;  // its launcher's entry under root_dir_
  std::optional<long> rank_;
  std::string how_;  // how rank_ was found
  pid_t node_master_pid_ = 0;
};

// What a rank's interception library is told of its node master, so that it too sends
// to its own job's node master only: "<pid>-<start time>" of the node master's agent
// process; empty when the start time cannot be read.
std::string node_master_identity(pid_t node_master);

// The rendezvous entry of this agent's launcher process under `root_dir`; absent when
// no launcher process is found.
std::optional<NodeRendezvous> own_rendezvous(const std::string& root_dir);

// The node master's side of the rendezvous: publishes `global_rank` for the other agents
// of the node and returns where, for the withdrawal at the end. Absent when nothing was
// published: with no launcher process found (a WARNING says what the others do then), or
// when the entry could not be written (`error` says why).
std::optional<NodeRendezvous> publish_node_master(const std::string& root_dir, long global_rank,
                                                  std::string* error);

}  // namespace agent
