// The installed agent binary, run as a launcher would run it, against the stand-in
// central server. The 300-second final wait is never waited out: each test checks what
// the agent did before it, and that it is still waiting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <fstream>
#include <nlohmann/json.hpp>

#include "node_rendezvous.h"
#include "process.h"
#include "process_support.h"
#include "root_dir.h"
#include "standin_server.h"
#include "test_support.h"
#include "unique_fd.h"

namespace {

using agent_test::DebuggerServer;
using agent_test::Process;
using agent_test::StandinServer;
using nlohmann::json;
using Env = std::map<std::string, std::optional<std::string>>;

const std::string kErrorPair = std::string(74, '-') + "\nFailed to access the velmar server.\n";

Env rank_env(const char* global, const char* local) {
  Env env;
  for (const std::string& name : agent_test::kLauncherVariables) env[name] = std::nullopt;
  if (global) env["OMPI_COMM_WORLD_RANK"] = global;
  if (local) env["OMPI_COMM_WORLD_LOCAL_RANK"] = local;
  return env;
}

bool rank_dirs_absent(const std::string& root) {
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    if (entry.path().filename().string().rfind("rank", 0) == 0) return false;
  }
  return true;
}

// A TCP port on loopback that nothing listens on.
class AgentBinary : public testing::Test {
 protected:
  void SetUp() override { agent_test::make_root(root_.path(), DebuggerServer::kReal); }

  std::unique_ptr<Process> start(std::vector<std::string> args, const Env& env,
                                 const std::vector<int>& inherited = {}) {
    args.insert(args.begin(), agent_test::agent_path(root_.path()));
    return std::make_unique<Process>(args, out_.path(), env, inherited);
  }

  agent_test::TempDir root_;
  agent_test::TempDir out_;
};

TEST(InstalledRoot, HoldsWhatTheAgentUses) {
  namespace fs = std::filesystem;
  const fs::path root = INSTALLED_ROOT;
  EXPECT_EQ(fs::status(root / "bin/agent").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_TRUE(fs::is_regular_file(root / "lib/libhttps_client.so"));
  EXPECT_TRUE(fs::is_directory(root / "zandrel"));
  EXPECT_TRUE(fs::is_regular_file(root / "libtrovik.so"));
  ASSERT_TRUE(fs::is_symlink(root / "lldb-server"));
  EXPECT_EQ(fs::canonical(root / "lldb-server"), fs::canonical(LLDB_SERVER));
  ASSERT_TRUE(fs::exists(root / "libstdc++.so"));
  EXPECT_NE(fs::canonical(root / "libstdc++.so").filename().string().find("libstdc++.so.6"), std::string::npos);
}

TEST_F(AgentBinary, EarlyOutcomesOfTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> exit_status;  // nullopt: the agent goes on into its final wait
    std::string err_prefix;
  } cases[] = {
      {{"--bogus", "./solver"}, 2, "usage: agent\nagent: error: "},
      {{"-a", "h", "-p", "443", "-n", "-d", "./solver"}, 2, "usage: agent\nagent: error: "},
      {{"-a", "h", "-p", "443", "-n", "job1"}, std::nullopt, ""},
      {{"-a", "h", "-p", "0", "-n", "job1", "./solver"}, std::nullopt,
       "Invalid port number. Enter an integer ranging from 1 to 65535.\n"},
      {{"-t", "5", "-a", "h", "-p", "x", "-n", ".job", "./solver"}, std::nullopt,
       "Invalid lock wait timeout. Enter an integer ranging from 10 to 60.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto agent = start(c.args, rank_env("0", "0"));
    if (c.exit_status) {
      EXPECT_EQ(agent->wait_for_exit(10), c.exit_status);
      const std::string err = agent->err();
      EXPECT_EQ(err.rfind(c.err_prefix, 0), 0u) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    } else {
      // Still waiting after a moment, having said exactly this much.
      EXPECT_FALSE(agent->wait_for_exit(1.0).has_value());
      EXPECT_EQ(agent->err(), c.err_prefix);
      // No handler is installed yet: SIGTERM ends the wait at once.
      agent->signal(SIGTERM);
      EXPECT_EQ(agent->wait_for_exit(5), 128 + SIGTERM);
    }
    EXPECT_EQ(agent->out(), "");
    EXPECT_TRUE(rank_dirs_absent(root_.path()));
  }
}

TEST_F(AgentBinary, NoRankVariablesProbesThenReportsTheMissingGlobalRank) {
  StandinServer server;
  server.install_client_files(root_.path() + "/zandrel", false);
  auto agent = start({"-a", "127.0.0.1", "-p", std::to_string(server.port()), "-n", "job1", "./solver"},
                     rank_env(nullptr, nullptr));
  const auto posts = server.wait_for_posts(2, 20);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].path, "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/group_info/");
  EXPECT_EQ(posts[0].body, R"({"task_name": "job1", "group_info_list": ""})");
  EXPECT_EQ(posts[1].path, "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/rank_info/");
  EXPECT_EQ(posts[1].body, R"({"task_name": "job1", "rank_info_list": [{"port": null, "rank": null, "pid": )" +
                               std::to_string(agent->pid()) + R"(, "status": 2, "msg": "failed to get global rank"}]})");
  EXPECT_EQ(posts[0].connection, posts[1].connection);

  // In its final wait now; handlers are installed, so SIGTERM only logs (on standard
  // error, since logging was never set up).
  agent->signal(SIGTERM);
  EXPECT_TRUE(agent->wait_for_output("Recieved signal[15]\n", 5, true));
  EXPECT_FALSE(agent->wait_for_exit(0.5).has_value());
  EXPECT_EQ(agent->err(), "Recieved signal[15]\n");
  EXPECT_TRUE(rank_dirs_absent(root_.path()));
}

// The error pair, then why in words: a refused connection, or TLS refusing the server
// because no CA it trusts signed its certificate, or because the certificate names
// another host.
TEST_F(AgentBinary, UnreachableOrUntrustedServerGivesTheErrorPairAndWhy) {
  StandinServer untrusted;  // its CA is neither in the system store nor, at first, in the client directory
  StandinServer::Options elsewhere;
  elsewhere.cert_host = "velmar.invalid";
  StandinServer misnamed(elsewhere);
  const int closed = agent_test::closed_port();
  const std::string client_ca = "'" + root_.path() + "/zandrel/ca.crt'";
  const struct {
    const char* what;
    int port;
    std::string client_dir_ca;  // the CA put into the client directory; none when empty
    std::string why;            // how the third line begins
  } cases[] = {
      {"nothing listens", closed, "",
       "None of 3 probes was taken: cannot connect to https://127.0.0.1:" + std::to_string(closed) + " ("},
      {"a CA of no trust store", untrusted.port(), "",
       "None of 3 probes was taken: TLS refused the server https://127.0.0.1:" + std::to_string(untrusted.port()) +
           ": its certificate is signed by no CA that this client trusts (the system's trust store) ("},
      {"another CA than the client directory's", untrusted.port(), misnamed.ca_cert(),
       "None of 3 probes was taken: TLS refused the server https://127.0.0.1:" + std::to_string(untrusted.port()) +
           ": its certificate is signed by no CA that this client trusts (" + client_ca + ") ("},
      {"a certificate for another name", misnamed.port(), misnamed.ca_cert(),
       "None of 3 probes was taken: TLS refused the server https://127.0.0.1:" + std::to_string(misnamed.port()) +
           ": its certificate is not made out to '127.0.0.1' ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(root_.path() + "/zandrel/ca.crt");
    if (!c.client_dir_ca.empty()) std::filesystem::copy_file(c.client_dir_ca, root_.path() + "/zandrel/ca.crt");
    auto agent =
        start({"-a", "127.0.0.1", "-p", std::to_string(c.port), "-n", "job1", "./solver"}, rank_env("0", "0"));
    ASSERT_TRUE(agent->wait_for_output("None of 3 probes", 20, true));
    ASSERT_TRUE(agent->wait_for_output(").\n", 5, true));
    const std::string said = agent->err();
    EXPECT_EQ(said.substr(0, kErrorPair.size() + c.why.size()), kErrorPair + c.why) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 3) << said;
    EXPECT_TRUE(agent->running());
    EXPECT_TRUE(rank_dirs_absent(root_.path()));
  }
  EXPECT_TRUE(untrusted.posts().empty());
  EXPECT_TRUE(misnamed.posts().empty());
}

json rank_record(const agent_test::RecordedPost& post) { return json::parse(post.body)["rank_info_list"][0]; }

TEST_F(AgentBinary, SigtermEndsTheDebuggerServerAndTheAgentWaitsOn) {
  StandinServer server;
  server.install_client_files(root_.path() + "/zandrel", false);
  // A previous start of the same rank left its directory behind.
  std::filesystem::create_directories(root_.path() + "/rank0");
  std::ofstream(root_.path() + "/rank0/agent.log") << "from the previous start\n";

  auto agent = start({"-a", "127.0.0.1", "-p", std::to_string(server.port()), "-n", "job1", TEST_WORKLOAD, "-d"},
                     rank_env("0", "0"));
  const auto posts = server.wait_for_posts(2, 30);
  ASSERT_EQ(posts.size(), 2u);
  const json record = rank_record(posts[1]);
  EXPECT_EQ(record["port"], 10000);
  EXPECT_EQ(record["status"], 1);
  EXPECT_EQ(record["rank"], 0);

  const std::string log_path = root_.path() + "/rank0/agent.log";
  const std::string log = agent_test::read_file(log_path);
  EXPECT_EQ(log.find("from the previous start"), std::string::npos);
  EXPECT_EQ(agent_test::lines_with(log, "[INFO]").size(), 2u) << log;  // "Create uds server", the launch
  // The agent started the rank itself, and the server attached to it.
  const agent_test::AgentChildren children = agent_test::agent_children(agent->pid());
  ASSERT_NE(children.server, 0);
  ASSERT_NE(children.rank, 0);
  EXPECT_EQ(agent_test::tracer_of(children.rank), children.server);
  EXPECT_EQ(agent_test::lines_with(log, "Success to launch lldbserver, cmd: " + root_.path() +
                                "/lldb-server g 0.0.0.0:10000 --attach " + std::to_string(children.rank) + ".").size(),
            1u)
      << log;
  EXPECT_EQ(agent_test::read_file("/proc/" + std::to_string(children.rank) + "/cmdline"),
            std::string(TEST_WORKLOAD) + '\0' + "-d" + '\0');
  EXPECT_TRUE(agent_test::lines_with(log, "[DEBUG]").empty());
  EXPECT_EQ(agent->out(), "");

  // The rank still waits at its entry for a debugger: it is killed at once, with its server.
  agent->signal(SIGTERM);
  EXPECT_TRUE(agent_test::eventually(10, [&] { return agent_test::child_pids(agent->pid()).empty(); }));
  EXPECT_TRUE(agent_test::eventually(5, [&] { return !agent_test::lines_with(agent_test::read_file(log_path), "Recieved signal[15]").empty(); }));
  const auto warnings = agent_test::lines_with(agent_test::read_file(log_path), "[WARNING]");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("] [SignalThread] [agent:quit:"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("] Recieved signal[15]"), std::string::npos) << warnings[0];

  // Now in the final wait: a second SIGTERM only logs.
  agent->signal(SIGTERM);
  EXPECT_TRUE(agent_test::eventually(5, [&] { return agent_test::lines_with(agent_test::read_file(log_path), "[WARNING]").size() == 2; }));
  EXPECT_FALSE(agent->wait_for_exit(1).has_value());
  EXPECT_EQ(agent->err(), "");
}

TEST_F(AgentBinary, DebugFlagSendsLinesToStandardOutputAndDebugLinesToTheLog) {
  StandinServer server;
  server.install_client_files(root_.path() + "/zandrel", false);
  auto agent = start({"--debug", "-a", "127.0.0.1", "-p", std::to_string(server.port()), "-n", "job1", TEST_WORKLOAD},
                     rank_env("0", "0"));
  ASSERT_EQ(server.wait_for_posts(2, 30).size(), 2u);
  const std::string log_path = root_.path() + "/rank0/agent.log";
  ASSERT_TRUE(agent_test::eventually(5, [&] { return !agent_test::lines_with(agent_test::read_file(log_path), "Post to velmar").empty(); }));
  const std::string log = agent_test::read_file(log_path);
  EXPECT_FALSE(agent_test::lines_with(log, "[DEBUG]").empty());
  EXPECT_EQ(agent_test::lines_with(log, "Post to velmar; url: /plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/rank_info/, data: ").size(), 1u) << log;
  EXPECT_NE(agent->out().find("] [INFO] [processID:" + std::to_string(agent->pid()) + "] [MainThread] [agent:launch_workload:"),
            std::string::npos)
      << agent->out();
  EXPECT_EQ(agent->err(), "");

  // The debugger server runs with the interception library loaded into it, and
  // the library, in a process that is no MPI rank, sends nothing to the socket
  // (the node master would log every receive at DEBUG).
  const pid_t lldb_server = agent_test::agent_children(agent->pid()).server;
  ASSERT_NE(lldb_server, 0);
  const std::string library = std::filesystem::canonical(root_.path() + "/libtrovik.so").string();
  EXPECT_NE(agent_test::read_file("/proc/" + std::to_string(lldb_server) + "/maps").find(library), std::string::npos)
      << library;
  EXPECT_TRUE(agent_test::lines_with(agent_test::read_file(log_path), "Original data").empty());
}

// Writes `text` to the node master's socket at `path` on a connection of its own and
// closes it.
void write_to_socket(const std::string& path, const std::string& text) {
  agent::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Any process of the job's user can write to the node master's socket. A status nested
// 30,000 levels deep once ended the node master at its next status cycle; now it is
// skipped with a WARNING, and the statuses and traces after it still reach the server.
TEST_F(AgentBinary, NodeMasterSkipsADeeplyNestedStatusAndServesOn) {
  StandinServer server;
  server.install_client_files(root_.path() + "/zandrel", false);
  auto agent = start({"-a", "127.0.0.1", "-p", std::to_string(server.port()), "-n", "job1", TEST_WORKLOAD},
                     rank_env("0", "0"));
  ASSERT_EQ(server.wait_for_posts(2, 30).size(), 2u) << agent->err();
  const std::string socket_path = root_.path() + "/rank0/server.sock";
  const std::string log_path = root_.path() + "/rank0/agent.log";

  write_to_socket(socket_path, R"({"task_name": "job1", "rank_info_list": [)" + std::string(30000, '[') +
                                   std::string(30000, ']') + "]}");
  ASSERT_TRUE(agent_test::eventually(
      10, [&] { return !agent_test::lines_with(agent_test::read_file(log_path), "Skipping a rank status nested deeper").empty(); }));
  write_to_socket(socket_path,
                  R"({"task_name": "job1", "rank_info_list": [{"port": 10040, "rank": 1, "pid": 4242, "status": 1, "msg": ""}]})");
  write_to_socket(socket_path, "operation:MPI_Send;rank:1;peer:0;tag:7");

  const auto posts = server.wait_for_posts(4, 15);
  ASSERT_EQ(posts.size(), 4u) << agent->err();
  std::vector<std::string> later;
  for (std::size_t i = 2; i < posts.size(); ++i) later.push_back(posts[i].path + " " + posts[i].body);
  std::sort(later.begin(), later.end());
  EXPECT_EQ(later, (std::vector<std::string>{
                       "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/group_info/ "
                       R"({"task_name": "job1", "group_info_list": [{"operation": "MPI_Send", "rank": "1", "peer": "0", "tag": "7"}]})",
                       "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/rank_info/ "
                       R"({"task_name": "job1", "rank_info_list": [{"port": 10040, "rank": 1, "pid": 4242, "status": 1, "msg": ""}]})",
                   }));
  const auto warnings = agent_test::lines_with(agent_test::read_file(log_path), "[WARNING]");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("] [StatusThread] [status_batch:add:"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find(R"(] Skipping a rank status nested deeper than 64 levels: {"task_name": "job1", "rank_info_list": [[[)"),
            std::string::npos)
      << warnings[0];
  EXPECT_LT(warnings[0].size(), 512u);
  EXPECT_FALSE(agent->wait_for_exit(1).has_value());
  // Its debugger server runs on, with the rank it serves.
  EXPECT_EQ(agent_test::child_pids(agent->pid()).size(), 2u);
  EXPECT_NE(agent_test::agent_children(agent->pid()).server, 0);
  EXPECT_EQ(agent->err(), "");
}

// A non-master started before its node master: it finds the master through the entry the
// master writes for their launcher (this test process), and sends only to a listener that
// is an agent of that launcher. A socket at the path that another process holds (as
// another job's node master would, under a shared root directory) gets nothing, and the
// agent says once why it waits.
TEST_F(AgentBinary, NonMasterSendsOnlyToTheNodeMasterOfItsOwnLauncher) {
  StandinServer server;
  server.install_client_files(root_.path() + "/zandrel", false);
  auto agent = start({"-a", "127.0.0.1", "-p", std::to_string(server.port()), "-n", "job1", TEST_WORKLOAD},
                     rank_env("3", "1"));

  // The entry names global rank 6 (not 3 - 1); its socket is held by this test process.
  const std::optional<agent::LauncherProcess> own =
      agent::find_launcher_process(agent->pid(), {"OMPI_COMM_WORLD_RANK", "3"});
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->pid, ::getpid());
  std::filesystem::create_directories(root_.path() + "/rank6");
  const std::string socket_path = root_.path() + "/rank6/server.sock";
  {
    agent::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 5), 0);
    std::string error;
    ASSERT_TRUE(agent::NodeRendezvous(root_.path(), own->key).publish(6, &error)) << error;

    // Every attempt connects, finds the listener no agent of its launcher, and closes.
    for (int attempt = 0; attempt < 2; ++attempt) {
      pollfd ready{listener.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&ready, 1, 10000), 1);
      agent::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      char buffer[256];
      pollfd readable{connection.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&readable, 1, 10000), 1);
      EXPECT_EQ(::read(connection.get(), buffer, sizeof buffer), 0);  // closed without a byte
    }
    ASSERT_TRUE(agent->wait_for_output("Still waiting", 20, true));
    EXPECT_EQ(agent->err(), "Still waiting for the node master's socket '" + socket_path + "': it is held by process " +
                                std::to_string(::getpid()) +
                                ", which is not an agent of this job on this node (another job that shares the root "
                                "directory) (global rank 6 is this node's master, from '" + root_.path() +
                                "/node-masters/" + own->key + "'). Retrying every second.\n");
  }
  ::unlink(socket_path.c_str());

  // The node master of this node, global rank 6, started by the same launcher.
  auto master = start({"-a", "127.0.0.1", "-p", std::to_string(server.port()), "-n", "job1", TEST_WORKLOAD},
                      rank_env("6", "0"));
  std::map<int, json> statuses;
  ASSERT_TRUE(agent_test::eventually(30, [&] {
    for (const auto& post : server.posts()) {
      if (post.path.find("/rank_info/") == std::string::npos) continue;
      const json body = json::parse(post.body);
      for (const json& record : body["rank_info_list"]) statuses[record["rank"].get<int>()] = record;
    }
    return statuses.size() == 2;
  })) << master->err() << agent->err();
  EXPECT_EQ(statuses[6]["port"], 10000);
  EXPECT_EQ(statuses[3]["port"], 10040);
  EXPECT_EQ(statuses[3]["pid"], agent->pid());
  EXPECT_EQ(statuses[3]["status"], 1);
  // Said once, however long it waited.
  EXPECT_EQ(agent_test::lines_with(agent->err(), "Still waiting").size(), 1u) << agent->err();
  EXPECT_NE(agent_test::read_file(root_.path() + "/rank3/agent.log").find("Success to launch lldbserver"),
            std::string::npos);
}

// A rank whose launcher hands it a descriptor (PMI_FD, as hydra does) is started by the
// agent and served by an attaching lldb-server: the descriptor reaches the rank, the
// rank's output after a debugger let it go reaches the agent's standard output, and
// SIGTERM ends it with its debugger server, whether it still waits for a debugger or
// already runs (then the agent ends by it too).
TEST_F(AgentBinary, RankKeepsTheLaunchersDescriptorAndItsOutputAndDiesWithItsServer) {
  if (std::string(LLDB).empty()) GTEST_SKIP() << "lldb not found";
  StandinServer server;
  server.install_client_files(root_.path() + "/zandrel", false);
  for (const bool released : {false, true}) {
    SCOPED_TRACE(released ? "SIGTERM after a debugger let the rank go" : "SIGTERM while the rank waits");
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    agent::UniqueFd launcher_end(pair[0]);
    agent::UniqueFd rank_end(pair[1]);
    ::fcntl(launcher_end.get(), F_SETFL, O_NONBLOCK);
    const std::string record_path = out_.path() + "/workload-" + std::to_string(released) + ".txt";
    Env env = rank_env("0", "0");
    env["PMI_FD"] = std::to_string(rank_end.get());
    env["TEST_WORKLOAD_RECORD"] = record_path;
    const std::size_t posts_before = server.posts().size();
    auto agent = start({"-a", "127.0.0.1", "-p", std::to_string(server.port()), "-n", "job1", TEST_WORKLOAD, "-d"},
                       env, {rank_end.get()});
    rank_end.reset();  // the agent's, and then the rank's, alone

    const auto posts = server.wait_for_posts(posts_before + 2, 30);
    ASSERT_EQ(posts.size(), posts_before + 2) << agent->err();
    const json record = rank_record(posts.back());
    EXPECT_EQ(record["port"], 10000);
    EXPECT_EQ(record["status"], 1);
    const std::string log_path = root_.path() + "/rank0/agent.log";
    const auto launched = agent_test::lines_with(agent_test::read_file(log_path), "Success to launch lldbserver, cmd: ");
    ASSERT_EQ(launched.size(), 1u);
    const std::string prefix = "Success to launch lldbserver, cmd: " + root_.path() + "/lldb-server g 0.0.0.0:10000 --attach ";
    const auto at = launched[0].find(prefix);
    ASSERT_NE(at, std::string::npos) << launched[0];
    const pid_t rank = static_cast<pid_t>(std::stol(launched[0].substr(at + prefix.size())));
    EXPECT_EQ(launched[0].substr(launched[0].size() - 1), ".");

    // The agent's child, stopped, with the descriptor; the agent has let go of its copy.
    const auto children = agent_test::child_pids(agent->pid());
    EXPECT_EQ(children.size(), 2u);  // the rank and its debugger server
    EXPECT_NE(std::find(children.begin(), children.end(), rank), children.end());
    EXPECT_EQ(agent_test::read_file("/proc/" + std::to_string(rank) + "/comm"), "test_workload\n");
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(agent->pid()) + "/fd/" + *env["PMI_FD"]));
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(rank) + "/fd/" + *env["PMI_FD"]));

    if (released) {
      const auto detach = agent_test::run_command(
          {LLDB, "--batch", "-o", "gdb-remote 127.0.0.1:10000", "-o", "process detach"}, 60);
      ASSERT_EQ(detach.status, 0) << detach.output;
      const std::string running = "test_workload " + std::to_string(rank) + " running\n";
      EXPECT_TRUE(agent->wait_for_output(running, 30, false)) << agent->out();
      EXPECT_EQ(agent->out(), running);
      std::string said;
      EXPECT_TRUE(agent_test::eventually(30, [&] {
        char buffer[64];
        const ssize_t n = ::read(launcher_end.get(), buffer, sizeof buffer);
        if (n > 0) said.append(buffer, static_cast<std::size_t>(n));
        return said.find('\n') != std::string::npos;
      }));
      EXPECT_EQ(said, "pmi " + std::to_string(rank) + "\n");
      const auto workload = agent_test::Record::read(record_path);
      ASSERT_TRUE(workload);
      std::vector<std::string> fds;
      for (const auto& item : workload->all("fd")) fds.push_back(item.substr(0, item.find(' ')));
      EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", *env["PMI_FD"]}));
      EXPECT_TRUE(agent_test::process_running(rank));
    }

    agent->signal(SIGTERM);
    EXPECT_TRUE(agent_test::eventually(10, [&] { return !agent_test::process_running(rank); }));
    if (released) {
      // The running rank leaves SIGTERM at its default, which ends it at once: so does its
      // agent, by the same signal, as the launcher would have seen the rank end.
      EXPECT_EQ(agent->wait_for_exit(10), 128 + SIGTERM);
      EXPECT_EQ(agent_test::lines_with(agent_test::read_file(log_path), "leaves signal 15 at its default").size(), 1u);
      continue;
    }
    EXPECT_TRUE(agent_test::eventually(10, [&] { return agent_test::child_pids(agent->pid()).empty(); }))
        << testing::PrintToString(agent_test::child_pids(agent->pid()));
    EXPECT_FALSE(agent->wait_for_exit(0.5).has_value());  // the agent waits on
    {
      // It never ran: nothing reached the launcher or the output.
      char buffer[64];
      EXPECT_LE(::read(launcher_end.get(), buffer, sizeof buffer), 0);
      EXPECT_EQ(agent->out(), "");
    }
  }
}

}  // namespace
