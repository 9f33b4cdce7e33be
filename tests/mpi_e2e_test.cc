// A real MPI job under the agents: Open MPI's mpirun starts four agents on this node,
// each runs its rank under the real lldb-server, and the node master forwards to the
// stand-in central server over verified TLS.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <nlohmann/json.hpp>
#include <set>

#include "process.h"
#include "root_dir.h"
#include "standin_server.h"
#include "test_support.h"

namespace {

using agent_test::RecordedPost;
using nlohmann::json;

const std::string kBase = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent";

std::vector<RecordedPost> posts_to(const std::vector<RecordedPost>& posts, const std::string& path) {
  std::vector<RecordedPost> out;
  for (const auto& post : posts) {
    if (post.path == kBase + path) out.push_back(post);
  }
  return out;
}

bool write_to_socket(const std::string& path, const std::string& text) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

TEST(MpiJob, FourRanksReportThroughTheNodeMasterAndAcceptADebugger) {
  agent_test::TempDir root;
  agent_test::TempDir out;
  agent_test::make_root(root.path(), agent_test::DebuggerServer::kReal);
  agent_test::StandinServer server;
  server.install_client_files(root.path() + "/zandrel", false);

  agent_test::Process mpirun(
      {MPIRUN, "--oversubscribe", "-np", "4", agent_test::agent_path(root.path()), "-a", "127.0.0.1", "-p",
       std::to_string(server.port()), "-n", "ring_job", MPI_RING, "2"},
      out.path(), {{"OMPI_ALLOW_RUN_AS_ROOT", "1"}, {"OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1"}});

  // The probe, the node master's own report, and one batch holding the other three.
  ASSERT_TRUE(agent_test::eventually(40, [&] { return posts_to(server.posts(), "/rank_info/").size() >= 2; }))
      << mpirun.out() << mpirun.err();
  const auto posts = server.posts();
  EXPECT_EQ(posts[0].path, kBase + "/group_info/");
  EXPECT_EQ(posts[0].body, R"({"task_name": "ring_job", "group_info_list": ""})");
  const auto statuses = posts_to(posts, "/rank_info/");
  ASSERT_EQ(statuses.size(), 2u);
  const json own = json::parse(statuses[0].body);
  EXPECT_EQ(own["task_name"], "ring_job");
  ASSERT_EQ(own["rank_info_list"].size(), 1u);
  EXPECT_EQ(own["rank_info_list"][0]["port"], 10000);
  EXPECT_EQ(own["rank_info_list"][0]["rank"], 0);
  EXPECT_EQ(own["rank_info_list"][0]["status"], 1);

  const json batch = json::parse(statuses[1].body);
  EXPECT_EQ(batch["task_name"], "ring_job");
  std::set<int> ports, ranks;
  for (const json& record : batch["rank_info_list"]) {
    ports.insert(record["port"].get<int>());
    ranks.insert(record["rank"].get<int>());
    EXPECT_EQ(record["status"], 1);
    EXPECT_EQ(record["msg"], "");
  }
  EXPECT_EQ(ports, (std::set<int>{10040, 10080, 10120}));
  EXPECT_EQ(ranks, (std::set<int>{1, 2, 3}));
  for (const auto& post : posts) EXPECT_EQ(post.connection, posts[0].connection);

  // Trace and deadlock texts written to the node master's socket reach their paths.
  const std::string socket = root.path() + "/rank0/server.sock";
  ASSERT_TRUE(write_to_socket(socket, "operation:MPI_Send;rank:1;peer:2operation:MPI_Recv;rank:2;peer:1"));
  ASSERT_TRUE(agent_test::eventually(10, [&] { return !posts_to(server.posts(), "/group_info/").empty() &&
                                                      posts_to(server.posts(), "/group_info/").size() >= 2; }));
  EXPECT_EQ(posts_to(server.posts(), "/group_info/")[1].body,
            R"({"task_name": "ring_job", "group_info_list": [{"operation": "MPI_Send", "rank": "1", "peer": "2"}, )"
            R"({"operation": "MPI_Recv", "rank": "2", "peer": "1"}]})");
  ASSERT_TRUE(write_to_socket(socket, "deadlock;rank:1;call:MPI_Recvdeadlock;rank:2;call:MPI_Barrier"));
  ASSERT_TRUE(agent_test::eventually(10, [&] { return !posts_to(server.posts(), "/deadlock/").empty(); }));
  EXPECT_EQ(posts_to(server.posts(), "/deadlock/")[0].body,
            R"([{"rank": "2", "call": "MPI_Barrier"}, {"rank": "1", "call": "MPI_Recv"}])");

  // A real debugger attaches to rank 1 and finds it stopped before its first instruction.
  const auto attach = agent_test::run_command(
      {LLDB, "--batch", "-o", "gdb-remote 127.0.0.1:10040", "-o", "process status", "-o", "process detach"}, 60);
  EXPECT_EQ(attach.status, 0) << attach.output;
  EXPECT_NE(attach.output.find("stopped"), std::string::npos) << attach.output;
  EXPECT_NE(attach.output.find("mpi_ring"), std::string::npos) << attach.output;
}

}  // namespace
