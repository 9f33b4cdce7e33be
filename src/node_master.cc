/*
 * Resolves the socket path a non-master reports to, checks who listens there, and, on the master's
 * side, publishes the rank the others look up. A locator works out its launcher process and
 * rendezvous once, at construction. Each find() then yields a path or the reason there is none
 * yet, and accept() judges the peer of a connection made to that path. Both sides derive the
 * entry's name from the launcher they share, so they meet only when they are given the same root
 * directory.
 */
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
    // For the last item `comma` is npos, and the huge count that results is cut by substr to the
    // end of the text. After a trailing comma `begin` equals the size, which substr still allows:
    // it yields an empty item.
    const std::optional<long> rank = parse_rank_text(text.substr(begin, comma - begin));
    if (!rank || *rank < 0) return std::nullopt;
    ranks.push_back(*rank);
    if (comma == std::string::npos) return ranks;
    begin = comma + 1;
  }
}

// The rank variable is needed because the search climbs past each ancestor whose environment holds
// the same assignment, such as a wrapper script, and stops at the first without it.
std::optional<LauncherProcess> own_launcher() {
  const std::optional<RankVariable> variable = global_rank_variable();
  if (!variable) return std::nullopt;
  return find_launcher_process(::getpid(), *variable);
}

}  // namespace

std::optional<NodeRendezvous> own_rendezvous(const std::string& root_dir) {
  const std::optional<LauncherProcess> launcher = own_launcher();
  if (!launcher) return std::nullopt;
  return NodeRendezvous(root_dir, launcher->key);
}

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
  // Both agent ranks are known to be present here, so a Slurm value that does not parse compares
  // unequal and is refused too.
  if (parse_rank_text(procid) != global_rank || parse_rank_text(localid) != local_rank) return std::nullopt;
  const std::optional<std::vector<long>> ranks = parse_rank_list(list);
  const auto place = static_cast<std::size_t>(*local_rank);
  // With SLURM_GTIDS "1,3,5", global rank 3 and local rank 1, place 1 holds 3, so the master is
  // rank 1; subtracting would give 2.
  if (!ranks || place >= ranks->size() || (*ranks)[place] != *global_rank) return std::nullopt;
  return ranks->front();
}

NodeMasterLocator::NodeMasterLocator(std::string root_dir, std::string socket_file)
    : root_dir_(std::move(root_dir)), socket_file_(std::move(socket_file)), launcher_(own_launcher()) {
  if (launcher_) rendezvous_.emplace(root_dir_, launcher_->key);
}

NodeMasterSocket::Lookup NodeMasterLocator::find() {
  // A node master that could not start says so in its entry, whichever way it is found.
  std::optional<NodeRendezvous::Entry> entry;
  // Read on every call, even once the rank is known, so that a failure published later still
  // reaches the caller.
  if (rendezvous_) entry = rendezvous_->read();
  std::optional<std::string> failure = entry ? entry->failure : std::nullopt;
  // The first rank found is kept for the locator's life together with `how_`; only an unsuccessful
  // search is repeated on the next call.
  if (!rank_) {
    if (const std::optional<long> listed = slurm_node_master()) {
      rank_ = listed;
      how_ = "from SLURM_GTIDS";
    } else if (rendezvous_) {
      // `entry` holds a value here, since it was read above whenever `rendezvous_` is set.
      rank_ = entry->rank;
      if (!rank_) {
        if (failure) return {"", "as its entry '" + entry->path + "' says", failure};
        if (!entry->problem.empty()) return {"", entry->problem, std::nullopt};
        return {"", "no entry at '" + rendezvous_->entry_path() +
                        "' yet, which this node's master (local rank 0) writes once its socket listens",
                std::nullopt};
      }
      how_ = "from '" + rendezvous_->entry_path() + "'";
    } else {
      // Without a launcher process there is no rendezvous, for the node master either.
      rank_ = find_local_master();
      if (!rank_) return {"", "the global rank is unknown", std::nullopt};
      how_ = "taken as global rank minus local rank, since no launcher process was found for a rendezvous";
    }
  }
  return {rank_directory(root_dir_, *rank_) + "/" + socket_file_,
          "global rank " + std::to_string(*rank_) + " is this node's master, " + how_, failure};
}

// Leaves `why` untouched on success, and records the pid only after every check has passed.
bool NodeMasterLocator::accept(const ucred& peer, std::string* why) {
  const auto refuse = [&](const std::string& text) {
    if (why != nullptr) *why = text;
    return false;
  };
  if (peer.uid != ::geteuid()) {
    return refuse("it is held by a process of uid " + std::to_string(peer.uid) + ", not by this user's node master");
  }
  if (peer.pid <= 0) return refuse("it is held by a process in another pid namespace, not by this node's master");
  if (launcher_) {
    const std::optional<LauncherProcess> theirs = find_launcher_of(peer.pid);
    // The key joins boot id, pid namespace, pid and start time, so a launcher that merely reuses a
    // pid does not match. A peer whose launcher cannot be determined is refused.
    if (!theirs || theirs->key != launcher_->key) {
      return refuse("it is held by process " + std::to_string(peer.pid) +
                    ", which is not an agent of this job on this node (another job that shares the root directory)");
    }
  }
  node_master_pid_ = peer.pid;
  return true;
}

std::string node_master_identity(pid_t node_master) {
  const std::optional<unsigned long long> start_time = process_start_time(node_master);
  if (!start_time) return "";
  // The start time tells this process from a later one under the same pid: pid 4120 started at
  // tick 98765 gives "4120-98765".
  return std::to_string(node_master) + "-" + std::to_string(*start_time);
}

std::optional<NodeRendezvous> publish_node_master(const std::string& root_dir, long global_rank,
                                                  std::string* error) {
  std::optional<NodeRendezvous> rendezvous = own_rendezvous(root_dir);
  if (!rendezvous) {
    LOG_WARNING("No launcher process found; the other agents of this node take global rank minus local rank "
                "for their node master.");
    return std::nullopt;
  }
  // `error` is set on this path only; without a launcher it stays as the caller passed it, which
  // tells the two absent results apart.
  if (!rendezvous->publish(global_rank, error)) return std::nullopt;
  LOG_DEBUG("Published node master rank %s at '%s'.", global_rank, rendezvous->entry_path());
  return rendezvous;
}

}  // namespace agent
