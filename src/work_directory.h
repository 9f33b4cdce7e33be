// A rank's work directory, ROOT/rankN, claimed by its agent for as long as its rank runs.
//
// Jobs that share a root directory share its rank directories: two jobs that run at once
// both have a rank 0, and so both want ROOT/rank0, its agent.log and, on a node master,
// its server.sock. Removing and remaking the directory at every start would take them
// from the job that runs; yet a rerun (the next job started while the last one's agents
// sit in their final wait, their ranks ended) must get them.
//
// So the directory is claimed by an exclusive lock (flock(2), which NFS passes on to its
// server) on the agent.log that stands in it, held from start-up until the rank has ended:
//
//   - a held lock means the rank of another running agent writes there: the start fails
//     and touches nothing;
//   - a lock taken on a log whose rank has ended makes that log the claimant's to
//     replace: a fresh, locked log is renamed over it, and everything else in the
//     directory (the last run's socket) is removed. The last run's agent writes on into
//     its log, which no name reaches any more;
//   - no log: one is made, then locked; of two starts at once the one that locks it first
//     wins and the other finds it held.
//
// Only the holder of the lock on the file that stands at agent.log replaces it, so a
// claim is never lost to a start that comes after it. The directory must be this user's
// own (another user's leftovers are reported, never touched) and gets mode 0700.
//
// Threads: one thread claims and releases.
#pragma once

#include <optional>
#include <string>

#include "unique_fd.h"

namespace agent {

class WorkDirectory {
 public:
  // The name of the log in a work directory, whose lock is the claim.
  static constexpr const char* LOG_FILE = "agent.log";

  // Claims the directory `path` (made with mode 0700 when absent): afterwards it holds
  // nothing but a fresh, empty log, locked by the returned object. Absent, with `error`
  // holding what went wrong, with the path, and what the user can do, when the directory
  // is in use by another running rank, is another user's, is no directory, or cannot be
  // made or written.
  static std::optional<WorkDirectory> claim(const std::string& path, std::string* error);

  WorkDirectory(WorkDirectory&&) = default;
  WorkDirectory& operator=(WorkDirectory&&) = default;
  // Releases the claim.
  ~WorkDirectory() = default;

  // Lets the directory go (once the rank has ended): a later start may take it over.
  void release() { lock_.reset(); }
  bool held() const { return lock_.valid(); }

  const std::string& path() const { return path_; }
  std::string log_path() const { return path_ + "/" + LOG_FILE; }

 private:
  WorkDirectory(std::string path, UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}

  std::string path_;
  UniqueFd lock_;  // the log, open and locked
};

}  // namespace agent
