#include "agent.h"

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include "constant.h"
#include "launch.h"
#include "launch_policy.h"
#include "log.h"
#include "node_master.h"
#include "signal_thread.h"
#include "status_batch.h"
#include "text.h"
#include "utils.h"

extern char** environ;

namespace agent {

Agent::Agent(const CommandLine& command_line, AgentSeams seams)
    : command_line_(command_line),
      seams_(std::move(seams)),
      clock_(*seams_.clock),
      processes_(seams_.termination_grace) {}

Agent::~Agent() { clear_env(); }

std::shared_ptr<ChildProcess> Agent::lldb_server_process() const { return processes_.server(); }

std::shared_ptr<ChildProcess> Agent::workload_process() const { return processes_.workload(); }

void Agent::add_signal_handlers() {
  if (!seams_.install_signal_handlers) return;
  SignalHandlers handlers;
  handlers.stop = [this](int signum, pid_t sender) { quit(signum, sender); };
  handlers.forward = [this](int signum, pid_t sender) { forward_signal(signum, sender); };
  handlers.child = [this] { reap_children(); };
  start_signal_thread(std::move(handlers));
}

void Agent::quit(int signum, pid_t sender) {
  LOG_WARNING("Recieved signal[%s]", signum);
  processes_.terminate(signum, sender);
}

void Agent::forward_signal(int signum, pid_t sender) { processes_.forward(signum, sender); }

void Agent::reap_children() { processes_.reap(); }

std::optional<int> Agent::rank_returncode() const { return processes_.returncode(); }

int Agent::exit_status() const { return processes_.exit_status(); }

void Agent::clear_env() { processes_.kill_server(); }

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
  node_master_identity_ = node_master_identity(master ? ::getpid() : node_master->node_master_pid());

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
    return fail_start(agent_log::format("Failed to open the log file '%s': %s", log_path, std::strerror(errno)));
  }
  for (const std::string& warning : rank_warnings) LOG_WARNING("%s", warning);
  if (!get_local_rank()) {
    LOG_WARNING("No local rank is set; this agent runs as the node master of its node with local rank 0.");
  }

  if (master) {
    std::string error;
    create_node_collection(&error);
    if (!uds_server_) return fail_start(error, /*logged=*/true);
    // Only now, so that an agent that finds the entry finds the socket listening.
    node_rendezvous_ = publish_node_master(root_dir_, *global_rank, &error);
    if (!node_rendezvous_ && !error.empty()) {
      const std::string message = "Failed to publish this node master for the other agents of its node: " + error +
                                  ". The job's user must be able to write to '" + root_dir_ + "/" +
                                  NODE_MASTERS_DIRECTORY + "': give each user a root directory of their own.";
      // Under srun the others learn their node master from Slurm and need no entry.
      if (!slurm_node_master()) return fail_start(message);
      LOG_WARNING("%s", message);
    }
  }
  return true;
}

bool Agent::fail_start(const std::string& message, bool logged) {
  if (!logged) LOG_ERROR("%s", message);
  velmar_->update_rank_info("", message, VelmarClient::STATUS_FAILED);
  if (is_local_master()) {
    // The other agents of the node wait for this one; the entry tells them why in vain.
    std::optional<NodeRendezvous> rendezvous = node_rendezvous_ ? node_rendezvous_ : own_rendezvous(root_dir_);
    std::string error;
    if (rendezvous && rendezvous->publish_failure(message, &error)) {
      node_rendezvous_.reset();
      failure_rendezvous_ = std::move(rendezvous);
      failure_text_ = message;
    }
  }
  if (work_dir_claim_) work_dir_claim_->release();
  return false;
}

void Agent::create_node_collection(std::string* error) {
  buffer_ = std::make_unique<TracePool>(BUFFER_CAPACITY);
  status_buffer_ = std::make_unique<PendingList>(PENDING_LIST_BYTES);
  deadlock_buffer_ = std::make_unique<PendingList>(PENDING_LIST_BYTES);
  uds_server_ = AgentServer::create(work_directory_ + "/" + SOCKET_FILE, buffer_.get(), status_buffer_.get(),
                                    deadlock_buffer_.get(), MAX_CONNECTIONS, error);
}

bool Agent::try_to_connect_velmar() {
  for (int attempt = 0; attempt < ATTEMPT_TIMES; ++attempt) {
    if (velmar_->update_group_info()) return true;
    clock_.sleep(ATTEMPT_INTERVAL);
  }
  return false;
}

bool Agent::make_work_directory() {
  std::string error;
  work_dir_claim_ = WorkDirectory::claim(work_directory_, &error);
  if (!work_dir_claim_) return fail_start(error);
  return true;
}

void Agent::run() {
  if (uds_server_) {
    start_uds_server();
    start_report();
  }
  if (!launch_workload()) {
    if (work_dir_claim_) work_dir_claim_->release();
    return;
  }
  if (sessions_) {
    sessions_->serve();  // every debugger session until the rank ends, whose end it reports
  } else if (std::shared_ptr<ChildProcess> server = lldb_server_process()) {
    // A rank that the server launched itself may show up only after the launch window on
    // a busy node; the agent must know it to pass signals on and to tell its end.
    while (processes_.workload_pid() == 0 && !server->wait_ended(WORKLOAD_POLL_INTERVAL)) {
      processes_.learn_workload_pid(server->traced_child());
    }
    server->wait();
  }
  clear_env();
  if (std::shared_ptr<ChildProcess> workload = workload_process()) {
    // The debugger has let the rank go (or its server ended without one). A rank no
    // server traced is still in its job-control stop; it runs on now, before its
    // process group could be orphaned and SIGHUP end it. Then the job goes on as it
    // would without the agent, until the rank ends.
    if (!processes_.stop_flag()->load()) workload->resume();
    workload->wait();
    reap_children();
  }
  // The rank has ended: a rerun of the job may have the work directory now, while this
  // agent waits out its end.
  if (work_dir_claim_) work_dir_claim_->release();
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
                                                  command_line_.deadlock_interval, probe_libstdcxx(),
                                                  node_master_identity_);
  request.window = seams_.launch_window;
  request.listen_wait = seams_.listen_wait;
  request.stop = processes_.stop_flag();

  // A rank whose debugger server dies (where the server launched it) comes to this
  // agent, so that none runs on unseen: quit() kills it, and the signal thread reaps it.
  become_child_subreaper();
  RankLaunch launch = launch_rank(request, get_launcher_descriptors(), [this](std::shared_ptr<ChildProcess> child) {
    processes_.hold_server(std::move(child));
  });
  const LaunchResult& result = launch.result;
  switch (result.outcome) {
    case LaunchResult::Outcome::kStarted:
      if (launch.workload) {
        sessions_ = std::make_unique<DebuggerSessions>(
            session_setup(request, launch, lldb_server_process(), seams_.first_session_poll), processes_,
            [this](const Json& port, const std::string& msg, int status) { velmar_->update_rank_info(port, msg, status); });
      }
      processes_.launched(std::move(launch.workload), result.workload_pid);
      LOG_INFO("Success to launch lldbserver, cmd: %s.", result.command);
      velmar_->update_rank_info(result.port, "", VelmarClient::STATUS_RUNNING);
      return true;
    case LaunchResult::Outcome::kSpawnFailed:
    case LaunchResult::Outcome::kErrorText: {
      processes_.launched(nullptr, 0);
      const std::string text = decode_utf8_lossy(result.message);
      LOG_ERROR("Failed to launch lldbserver: %s.", text);
      velmar_->update_rank_info("", text, VelmarClient::STATUS_FAILED);
      return false;
    }
    case LaunchResult::Outcome::kExhausted:
      processes_.launched(nullptr, 0);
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
  if (uds_server_) uds_server_->remove_socket_file();
  if (node_rendezvous_ && node_master_rank_) node_rendezvous_->withdraw(*node_master_rank_);
  if (failure_rendezvous_) failure_rendezvous_->withdraw_failure(failure_text_);
}

int agent_main(int argc, char** argv, double final_wait) {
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
  real_clock().sleep(final_wait);
  if (agent == nullptr) return 0;
  agent->finish();
  return agent->exit_status();
}

}  // namespace agent
