#include "agent.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include "attach_launch.h"
#include "constant.h"
#include "launch.h"
#include "log.h"
#include "node_master.h"
#include "status_batch.h"
#include "text.h"
#include "utils.h"

extern char** environ;

namespace agent {

Agent::Agent(const CommandLine& command_line, AgentSeams seams)
    : command_line_(command_line), seams_(std::move(seams)), clock_(*seams_.clock) {}

Agent::~Agent() { clear_env(); }

std::shared_ptr<ChildProcess> Agent::lldb_server_process() const {
  std::lock_guard<std::mutex> lock(process_mutex_);
  return lldb_server_process_;
}

std::shared_ptr<ChildProcess> Agent::workload_process() const {
  std::lock_guard<std::mutex> lock(process_mutex_);
  return workload_process_;
}

void Agent::hold(std::shared_ptr<ChildProcess> child) {
  std::lock_guard<std::mutex> lock(process_mutex_);
  lldb_server_process_ = std::move(child);
}

void Agent::add_signal_handlers() {
  if (!seams_.install_signal_handlers) return;
  // The signals are taken by a thread of their own, outside any signal context, so
  // that quit() may log and kill freely. Every thread made from here on inherits the
  // blocked mask; children get a clean one when they are started. SIGCHLD comes there
  // too: the agent reaps what it adopts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([this, signals] {
    agent_log::set_thread_name("SignalThread");
    for (;;) {
      int signum = 0;
      if (sigwait(&signals, &signum) != 0) continue;
      if (signum == SIGCHLD) {
        reap_children();
      } else {
        quit(signum);
      }
    }
  }).detach();
}

void Agent::quit(int signum) {
  LOG_WARNING("Recieved signal[%s]", signum);
  // The rank dies together with its debugger server, at once: a launcher's SIGKILL may
  // follow within a fraction of a second, and a rank whose server is gone runs on, free
  // of any debugger, unless somebody kills it.
  stopping_ = true;
  // A rank the agent started itself is its own child; one that the server launched is
  // the server's.
  if (std::shared_ptr<ChildProcess> workload = workload_process()) workload->kill();
  const std::shared_ptr<ChildProcess> server = lldb_server_process();
  if (server) server->kill_children();
  clear_env();
  // A rank whose server had already ended is this agent's now (a child subreaper).
  kill_adopted_children();
  // A workload that the server started just before it died has come to this agent only
  // once the server has ended.
  if (server && server->wait_ended(1)) kill_adopted_children();
}

void Agent::reap_children() {
  if (std::shared_ptr<ChildProcess> workload = workload_process()) {
    if (!workload->reaped() && workload->reap_if_ended()) note_rank_end(workload->pid(), workload->returncode());
  }
  const pid_t rank = workload_pid_.load();
  for (const EndedProcess& ended : reap_adopted_children()) {
    if (rank > 0 && ended.pid == rank) note_rank_end(ended.pid, ended.returncode);
  }
}

void Agent::note_rank_end(pid_t pid, int returncode) {
  // A SIGKILL after SIGINT or SIGTERM is this agent's own doing, not the rank's failure.
  const bool failed = returncode != 0 && !(stopping_ && returncode == -SIGKILL);
  {
    std::lock_guard<std::mutex> lock(process_mutex_);
    if (rank_returncode_) return;
    rank_returncode_ = returncode;
    rank_failed_ = failed;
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

std::optional<int> Agent::rank_returncode() const {
  std::lock_guard<std::mutex> lock(process_mutex_);
  return rank_returncode_;
}

int Agent::exit_status() const {
  std::lock_guard<std::mutex> lock(process_mutex_);
  if (!rank_returncode_ || !rank_failed_) return 0;
  return *rank_returncode_ > 0 ? *rank_returncode_ : 128 - *rank_returncode_;
}

void Agent::clear_env() {
  // Copy the handle under the lock: the kill reaches the child held at this moment,
  // and a child that has been reaped is never signalled.
  if (std::shared_ptr<ChildProcess> child = lldb_server_process()) child->kill();
}

bool Agent::initialize() {
  add_signal_handlers();
  // A rank variable that is no integer counts as absent; say so at once (on standard
  // error, as logging is not set up yet) and again in the log once it is.
  const std::vector<std::string> rank_warnings = rank_variable_warnings();
  for (const std::string& warning : rank_warnings) LOG_WARNING("%s", warning);

  root_dir_ = seams_.root_dir.empty() ? get_work_directory() : seams_.root_dir;

  const bool master = is_local_master();
  const std::optional<long> global_rank = get_global_rank();
  if (!master && !global_rank) {
    // Without the global rank the node master's socket cannot be named, and nothing
    // else can carry a report.
    LOG_ERROR("Failed to get global rank; the node master's socket cannot be found.");
    return false;
  }

  if (master) {
    https_ = seams_.make_https ? seams_.make_https(root_dir_)
                               : make_loaded_https_component(https_component_path(root_dir_));
  }
  std::unique_ptr<NodeMasterLocator> node_master;
  if (!master) node_master = std::make_unique<NodeMasterLocator>(root_dir_, SOCKET_FILE);
  velmar_ = std::make_unique<VelmarClient>(command_line_.ip.value_or(""), command_line_.port.value_or(""),
                                           node_master.get(), command_line_.task_name.value_or(""), https_.get(),
                                           clock_);
  node_master_rank_ = master ? global_rank : node_master->rank();

  const std::string client_dir = root_dir_ + "/zandrel/";
  if (master) {
    const std::optional<long> port = natural_value(command_line_.port.value_or(""));
    const bool reachable = port && *port <= MAX_SSH_PORT &&
                           https_->set_info(command_line_.ip.value_or(""), static_cast<int>(*port), client_dir) &&
                           try_to_connect_velmar();
    if (!reachable) {
      LOG_ERROR("%s", std::string(MPI_ERROR_FLAG_NUM, '-'));
      LOG_ERROR("Failed to access the velmar server.");
      return false;
    }
  }

  if (!global_rank) {
    velmar_->update_rank_info(nullptr, "failed to get global rank", VelmarClient::STATUS_FAILED);
    return false;
  }

  work_directory_ = rank_directory(root_dir_, *global_rank);
  if (!make_work_directory()) return false;

  const std::string log_path = work_directory_ + "/agent.log";
  if (!agent_log::config_logging(log_path, command_line_.debug)) {
    LOG_ERROR("Failed to open the log file '%s': %s", log_path, std::strerror(errno));
    return false;
  }
  for (const std::string& warning : rank_warnings) LOG_WARNING("%s", warning);
  if (!get_local_rank()) {
    LOG_WARNING("No local rank is set; this agent runs as the node master of its node with local rank 0.");
  }

  if (master) {
    create_node_collection();
    if (!uds_server_) return false;
    // Only now, so that an agent that finds the entry finds the socket listening.
    node_rendezvous_ = publish_node_master(root_dir_, *global_rank);
  }
  return true;
}

void Agent::create_node_collection() {
  buffer_ = std::make_unique<TracePool>(BUFFER_CAPACITY);
  status_buffer_ = std::make_unique<PendingList>(PENDING_LIST_BYTES);
  deadlock_buffer_ = std::make_unique<PendingList>(PENDING_LIST_BYTES);
  uds_server_ = AgentServer::create(work_directory_ + "/" + SOCKET_FILE, buffer_.get(), status_buffer_.get(),
                                    deadlock_buffer_.get());
}

bool Agent::try_to_connect_velmar() {
  for (int attempt = 0; attempt < ATTEMPT_TIMES; ++attempt) {
    if (velmar_->update_group_info()) return true;
    clock_.sleep(ATTEMPT_INTERVAL);
  }
  return false;
}

bool Agent::make_work_directory() {
  delete_dir(work_directory_);
  std::error_code error;
  std::filesystem::create_directories(work_directory_, error);
  if (!error && ::chmod(work_directory_.c_str(), 0700) != 0) {
    error = std::error_code(errno, std::generic_category());
  }
  if (error) {
    LOG_ERROR("Failed to create the work directory '%s': %s", work_directory_, error.message());
    return false;
  }
  return true;
}

void Agent::run() {
  if (uds_server_) {
    start_uds_server();
    start_report();
  }
  if (!launch_workload()) return;
  if (std::shared_ptr<ChildProcess> child = lldb_server_process()) {
    // On a busy node lldb-server may launch the workload only after the launch window;
    // the agent must know it to tell its end once it adopts it.
    while (workload_pid_.load() == 0 && !child->wait_ended(WORKLOAD_POLL_INTERVAL)) {
      workload_pid_ = child->traced_child();
    }
    child->wait();
  }
  clear_env();
  // A workload the agent started itself may still be in its job-control stop (when no
  // server ever traced it); it runs on now, before its process group could be orphaned
  // and SIGHUP end it.
  if (std::shared_ptr<ChildProcess> workload = workload_process()) workload->resume();
  check_trace_pool(EXIT_TIMEOUT);
}

bool Agent::launch_workload() {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);

  const long global_rank = get_global_rank().value_or(0);
  const long local_rank = get_local_rank().value_or(0);
  const long node_master = node_master_rank_.value_or(global_rank);

  LaunchRequest request;
  request.work_directory = work_directory_;
  request.local_rank = local_rank;
  request.workload = command_line_.workload;
  request.environment = make_workload_environment(environment, root_dir_, node_master,
                                                  command_line_.deadlock_interval, probe_libstdcxx());
  request.window = seams_.launch_window;
  request.stop = &stopping_;

  // Workloads whose debugger server dies come to this agent, so that none runs on
  // unseen: quit() kills them, and the signal thread reaps them.
  become_child_subreaper();
  const auto hold_server = [this](std::shared_ptr<ChildProcess> child) { hold(std::move(child)); };
  // A rank that must keep its launcher's descriptor is started by the agent and served
  // by an attaching debugger server; every other rank is launched by the server.
  const std::vector<int> kept = get_launcher_descriptors();
  LaunchResult result;
  if (kept.empty()) {
    result = search_lldb_server_port(request, hold_server);
  } else {
    AttachedLaunch attached = launch_attached(request, kept, hold_server);
    result = std::move(attached.result);
    std::lock_guard<std::mutex> lock(process_mutex_);
    workload_process_ = std::move(attached.workload);
  }
  switch (result.outcome) {
    case LaunchResult::Outcome::kStarted:
      workload_pid_ = result.workload_pid;
      LOG_INFO("Success to launch lldbserver, cmd: %s.", result.command);
      velmar_->update_rank_info(result.port, "", VelmarClient::STATUS_RUNNING);
      return true;
    case LaunchResult::Outcome::kSpawnFailed:
    case LaunchResult::Outcome::kErrorText: {
      const std::string text = decode_utf8_lossy(result.message);
      LOG_ERROR("Failed to launch lldbserver: %s.", text);
      velmar_->update_rank_info("", text, VelmarClient::STATUS_FAILED);
      return false;
    }
    case LaunchResult::Outcome::kExhausted:
      velmar_->update_rank_info("", decode_utf8_lossy(result.message), VelmarClient::STATUS_FAILED);
      return false;
  }
  return false;
}

void Agent::start_uds_server() {
  threads_started_ = true;
  std::thread([this] {
    agent_log::set_thread_name("UdsServerThread");
    uds_server_->start();
  }).detach();
}

void Agent::start_report() {
  threads_started_ = true;
  std::thread([this] {
    agent_log::set_thread_name("ReportThread");
    report();
  }).detach();
  std::thread([this] {
    agent_log::set_thread_name("StatusThread");
    report_start_status();
  }).detach();
}

void Agent::report() {
  for (;;) {
    report_group_info();
    report_deadlock_info();
    clock_.sleep(REPORT_INTERVAL);
  }
}

void Agent::report_group_info() {
  Json list = Json::array();
  while (buffer_->size() > 0 && list.size() < BATCH_LIMIT) list.push_back(parse_trace(buffer_->pop()));
  if (!list.empty()) velmar_->update_group_info(list);
}

void Agent::report_deadlock_info() {
  Json list = Json::array();
  while (deadlock_buffer_->size() > 0 && list.size() < BATCH_LIMIT) {
    const std::optional<std::string> record = deadlock_buffer_->take();
    if (!record) break;
    Json parsed = parse_trace(*record);
    LOG_DEBUG("trace_param is %s", to_json_text(parsed));
    list.push_back(std::move(parsed));
  }
  if (!list.empty()) velmar_->update_deadlock_info(list);
  if (const std::size_t dropped = deadlock_buffer_->take_dropped()) {
    LOG_WARNING("Dropped the %s oldest deadlock records: more than %s bytes of them were waiting.", dropped,
                PENDING_LIST_BYTES);
  }
}

void Agent::report_start_status() {
  for (;;) {
    report_status_batch();
    clock_.sleep(STATUS_INTERVAL);
  }
}

void Agent::report_status_batch() {
  StatusBatch batch;
  while (status_buffer_->size() > 0 && batch.size() < BATCH_LIMIT) {
    const std::optional<std::string> text = status_buffer_->take();
    if (!text) break;
    LOG_DEBUG("body_str is %s", *text);
    batch.add(*text);
  }
  if (batch.size() > 0) velmar_->batch_update_rank_info(batch.body());
  if (const std::size_t dropped = status_buffer_->take_dropped()) {
    LOG_WARNING("Dropped the %s oldest rank statuses: more than %s bytes of them were waiting.", dropped,
                PENDING_LIST_BYTES);
  }
}

void Agent::check_trace_pool(double timeout) {
  if (!buffer_) return;
  int waits = 0;
  while (buffer_->size() > 0 && waits < timeout / EXIT_INTERVAL) {
    clock_.sleep(EXIT_INTERVAL);
    ++waits;
  }
}

Json Agent::parse_trace(const std::string& trace) {
  Json map = Json::object();
  std::string_view rest = trim_text(trace);
  for (;;) {
    const std::size_t end = rest.find(';');
    const std::string_view item = trim_text(rest.substr(0, end));
    const std::size_t colon = item.find(':');
    if (colon != std::string_view::npos && item.find(':', colon + 1) == std::string_view::npos) {
      // A repeated key keeps the place of its first appearance.
      map[std::string(item.substr(0, colon))] = std::string(item.substr(colon + 1));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return map;
}

void Agent::finish() {
  if (threads_started_) AgentServer::wait_for_connections();
  clear_env();
  if (uds_server_) delete_file(work_directory_ + "/" + SOCKET_FILE);
  if (node_rendezvous_ && node_master_rank_) node_rendezvous_->withdraw(*node_master_rank_);
}

int agent_main(int argc, char** argv) {
  // A write to a closed socket or pipe must fail with an error, never end the agent.
  std::signal(SIGPIPE, SIG_IGN);
  agent_log::set_thread_name("MainThread");

  CommandLine& cmd = command_line();
  const std::vector<std::string> args(argv + 1, argv + argc);
  Agent* agent = nullptr;
  if (process_command_line("agent", {&cmd}, args) && pre_check_for_agent_input(cmd)) {
    // Never destroyed: its threads may run until the process ends.
    agent = new Agent(cmd);
    if (agent->initialize()) agent->run();
  }
  real_clock().sleep(Agent::FINAL_WAIT);
  if (agent == nullptr) return 0;
  agent->finish();
  return agent->exit_status();
}

}  // namespace agent
