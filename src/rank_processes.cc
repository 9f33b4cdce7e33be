#include "rank_processes.h"

#include <signal.h>
#include <string.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "log.h"
#include "process_tree.h"
#include "signal_thread.h"

namespace agent {

namespace {

// The number of one line of /proc/PID/status ("TracerPid:", a "Sig...:" mask), read as
// hexadecimal (a pid of 0 reads the same).
std::optional<unsigned long long> signal_mask(const std::string& status, const std::string& name) {
  const std::size_t at = status.find("\n" + name + ":");
  if (at == std::string::npos) return std::nullopt;
  return std::strtoull(status.c_str() + at + name.size() + 2, nullptr, 16);
}

// True when `signum` would end process `pid` as soon as it is sent: nobody traces it,
// and it neither handles, ignores nor (in its main thread) blocks the signal.
bool ends_at_once(pid_t pid, int signum) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  const std::string status = "\n" + std::string(std::istreambuf_iterator<char>(file), {});
  const auto tracer = signal_mask(status, "TracerPid");
  const auto blocked = signal_mask(status, "SigBlk");
  const auto ignored = signal_mask(status, "SigIgn");
  const auto caught = signal_mask(status, "SigCgt");
  if (!tracer || *tracer != 0 || !blocked || !ignored || !caught) return false;
  const unsigned long long bit = 1ULL << (signum - 1);
  return ((*blocked | *ignored | *caught) & bit) == 0;
}

}  // namespace

RankProcesses::RankProcesses(double termination_grace) : termination_grace_(termination_grace) {}

void RankProcesses::hold_server(std::shared_ptr<ChildProcess> server) {
  std::lock_guard<std::mutex> lock(mutex_);
  server_ = std::move(server);
}

std::shared_ptr<ChildProcess> RankProcesses::server() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return server_;
}

std::shared_ptr<ChildProcess> RankProcesses::workload() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return workload_;
}

pid_t RankProcesses::workload_pid() const { return workload_pid_.load(); }

void RankProcesses::launched(std::shared_ptr<ChildProcess> workload, pid_t pid) {
  std::vector<int> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workload_ = std::move(workload);
    workload_pid_ = workload_ ? workload_->pid() : pid;
    launched_ = true;
    pending.swap(pending_signals_);
  }
  // SIGINT or SIGTERM came while the launch was ending: nobody would end this rank.
  if (stopping_) {
    kill_all();
    return;
  }
  for (const int signum : pending) deliver(signum);
}

void RankProcesses::learn_workload_pid(pid_t pid) {
  pid_t unknown = 0;
  workload_pid_.compare_exchange_strong(unknown, pid);
}

void RankProcesses::forward(int signum, pid_t sender) {
  if (signals_every_process_of_step(sender)) {
    LOG_DEBUG("Signal %s came from the step daemon, which signals the rank itself.", signum);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!launched_) {
      pending_signals_.push_back(signum);
      return;
    }
  }
  if (!deliver(signum)) LOG_DEBUG("Signal %s has no rank to go to.", signum);
}

bool RankProcesses::deliver(int signum) {
  if (const std::shared_ptr<ChildProcess> rank = workload()) return rank->signal(signum);
  const pid_t pid = workload_pid_.load();
  if (pid <= 0) return false;
  // The server's child while the server lives, then an orphan of ours.
  const std::shared_ptr<ChildProcess> launcher = server();
  if (launcher && launcher->signal_child(pid, signum)) return true;
  return signal_adopted_child(pid, signum);
}

bool RankProcesses::terminate(int signum, pid_t sender) {
  stopping_ = true;
  const std::shared_ptr<ChildProcess> rank = workload();
  if (rank && !rank->reaped() && !rank->stopped()) {
    if (signals_every_process_of_step(sender)) return false;  // it has the signal, and the launcher's SIGKILL follows
    // Untraced, and at the signal's default, the rank ends by it for sure, as soon as it
    // is sent; its agent is to end by it at once as well, before any other agent of the
    // launcher can end (hydra kills what is left as soon as one has gone).
    const bool ends = ends_at_once(rank->pid(), signum);
    rank->signal(signum);
    if (ends) {
      LOG_WARNING("The workload (pid %s) leaves signal %s at its default, which ends it; this agent ends with it at "
                  "once, by the same signal, as the rank would have ended without it.",
                  rank->pid(), signum);
      return true;
    }
    if (rank->wait_ended(termination_grace_)) {
      kill_server();
      return false;
    }
  }
  kill_all();
  return false;
}

void RankProcesses::kill_all() {
  // A rank the agent started is its own child; one that the server launched is the
  // server's, and an orphan of the agent's once the server has gone.
  if (const std::shared_ptr<ChildProcess> rank = workload()) rank->kill();
  const std::shared_ptr<ChildProcess> launcher = server();
  if (launcher) launcher->kill_children();
  kill_server();
  kill_adopted_children();
  // A workload that the server started just before it died has come to this agent only
  // once the server has ended.
  if (launcher && launcher->wait_ended(1)) kill_adopted_children();
}

void RankProcesses::kill_server() {
  // The kill reaches the child held at this moment, and a reaped child is never signalled.
  if (const std::shared_ptr<ChildProcess> launcher = server()) launcher->kill();
}

void RankProcesses::reap() {
  if (const std::shared_ptr<ChildProcess> rank = workload()) {
    // Whoever reaped it (this thread, or the main thread waiting for it), its end is
    // noted once.
    if (rank->reaped() || rank->reap_if_ended()) note_end(rank->pid(), rank->returncode());
  }
  const pid_t pid = workload_pid_.load();
  for (const EndedProcess& ended : reap_adopted_children()) {
    if (pid > 0 && ended.pid == pid) note_end(ended.pid, ended.returncode);
  }
}

void RankProcesses::note_end(pid_t pid, int returncode) {
  // A SIGKILL after SIGINT or SIGTERM is this agent's own doing, not the rank's failure.
  const bool failed = returncode != 0 && !(stopping_ && returncode == -SIGKILL);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (returncode_) return;
    returncode_ = returncode;
    failed_ = failed;
  }
  if (!failed) return;
  if (returncode > 0) {
    LOG_ERROR("The workload (pid %s) failed: exit status %s.", pid, returncode);
  } else {
    const char* name = sigdescr_np(-returncode);
    LOG_ERROR("The workload (pid %s) failed: killed by signal %s (%s).", pid, -returncode,
              name != nullptr ? name : "unknown signal");
  }
}

std::optional<int> RankProcesses::returncode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return returncode_;
}

int RankProcesses::exit_status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!returncode_ || !failed_) return 0;
  return *returncode_ > 0 ? *returncode_ : 128 - *returncode_;
}

}  // namespace agent
