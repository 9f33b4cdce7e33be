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
#pragma once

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
  };
  virtual ~NodeMasterSocket() = default;
  virtual Lookup find() = 0;
};

// A socket named outright.
class FixedNodeMasterSocket final : public NodeMasterSocket {
 public:
  explicit FixedNodeMasterSocket(std::string path) : path_(std::move(path)) {}
  Lookup find() override { return {path_, "given"}; }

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
  NodeMasterLocator(std::string root_dir, std::string socket_file)
      : root_dir_(std::move(root_dir)), socket_file_(std::move(socket_file)) {}
  Lookup find() override;

  // The node master's global rank, once find() has found it.
  std::optional<long> rank() const { return rank_; }

 private:
  std::string root_dir_;
  std::string socket_file_;
  std::optional<long> rank_;
  std::string how_;  // how rank_ was found
};

// The node master's side of the rendezvous: publishes `global_rank` for the other agents
// of the node and returns where, for the withdrawal at the end; logs the outcome. Absent
// when nothing could be published.
std::optional<NodeRendezvous> publish_node_master(const std::string& root_dir, long global_rank);

}  // namespace agent
