#include "node_master.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "log.h"
#include "node_rendezvous.h"
#include "utils.h"

namespace agent {

namespace {

// The global ranks of a comma-separated list; absent when any item is no rank.
std::optional<std::vector<long>> parse_rank_list(const std::string& text) {
  std::vector<long> ranks;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t comma = text.find(',', begin);
    const std::optional<long> rank = parse_rank_text(text.substr(begin, comma - begin));
    if (!rank || *rank < 0) return std::nullopt;
    ranks.push_back(*rank);
    if (comma == std::string::npos) return ranks;
    begin = comma + 1;
  }
}

std::optional<NodeRendezvous> own_rendezvous(const std::string& root_dir) {
  const std::optional<RankVariable> variable = global_rank_variable();
  if (!variable) return std::nullopt;
  const std::optional<LauncherProcess> launcher = find_launcher_process(::getpid(), *variable);
  if (!launcher) return std::nullopt;
  return NodeRendezvous(root_dir, launcher->key);
}

}  // namespace

std::optional<long> slurm_node_master() {
  // Slurm's numbering of this task must be the agent's own: a launcher started by Slurm
  // (mpirun in an allocation, mpirun.mpich in a batch script) hands its own task's
  // variables down to ranks it numbers otherwise.
  const std::optional<long> global_rank = get_global_rank();
  const std::optional<long> local_rank = get_local_rank();
  const char* procid = std::getenv("SLURM_PROCID");
  const char* localid = std::getenv("SLURM_LOCALID");
  const char* list = std::getenv("SLURM_GTIDS");
  if (!global_rank || !local_rank || *local_rank < 0 || procid == nullptr || localid == nullptr || list == nullptr) {
    return std::nullopt;
  }
  if (parse_rank_text(procid) != global_rank || parse_rank_text(localid) != local_rank) return std::nullopt;
  const std::optional<std::vector<long>> ranks = parse_rank_list(list);
  const auto place = static_cast<std::size_t>(*local_rank);
  if (!ranks || place >= ranks->size() || (*ranks)[place] != *global_rank) return std::nullopt;
  return ranks->front();
}

NodeMasterSocket::Lookup NodeMasterLocator::find() {
  if (!rank_) {
    if (const std::optional<long> listed = slurm_node_master()) {
      rank_ = listed;
      how_ = "from SLURM_GTIDS";
    } else if (const std::optional<NodeRendezvous> rendezvous = own_rendezvous(root_dir_)) {
      rank_ = rendezvous->lookup();
      if (!rank_) {
        return {"", "no entry at '" + rendezvous->entry_path() +
                        "' yet, which this node's master (local rank 0) writes once its socket listens"};
      }
      how_ = "from '" + rendezvous->entry_path() + "'";
    } else {
      // Without a launcher process there is no rendezvous, for the node master either.
      rank_ = find_local_master();
      if (!rank_) return {"", "the global rank is unknown"};
      how_ = "taken as global rank minus local rank, since no launcher process was found for a rendezvous";
    }
  }
  return {rank_directory(root_dir_, *rank_) + "/" + socket_file_,
          "global rank " + std::to_string(*rank_) + " is this node's master, " + how_};
}

std::optional<NodeRendezvous> publish_node_master(const std::string& root_dir, long global_rank) {
  std::optional<NodeRendezvous> rendezvous = own_rendezvous(root_dir);
  if (!rendezvous) {
    LOG_WARNING("No launcher process found; the other agents of this node take global rank minus local rank "
                "for their node master.");
    return std::nullopt;
  }
  std::string error;
  if (!rendezvous->publish(global_rank, &error)) {
    LOG_WARNING("Failed to publish this node master for the other agents of its node: %s", error);
    return std::nullopt;
  }
  LOG_DEBUG("Published node master rank %s at '%s'.", global_rank, rendezvous->entry_path());
  return rendezvous;
}

}  // namespace agent
