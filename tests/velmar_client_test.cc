/*
 * Checks what VelmarClient sends and how it waits for its connection, over two routes. With a null
 * socket argument, request bodies go to a RecordingHttps that keeps each post for comparison; with
 * a NodeMasterSocket, the same kind of body is written to a UNIX socket that the test listens on.
 * On the second route the constructor itself looks up the path, connects and retries, so a test
 * must prepare its listener, clock hook and stderr capture before it builds the client. The fake
 * clock's on_sleep hook runs inside that constructor, which lets a single thread change the
 * surroundings between two attempts. The rank environment is set up first in every test, because
 * the rank ends up in the bodies.
 */
#include "velmar_client.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>
#include <cstdlib>
#include <thread>

#include "fake_clock.h"
#include "recording_https.h"
#include "test_support.h"
#include "unique_fd.h"

namespace {

using agent::Json;
using agent::VelmarClient;
using agent_test::RecordingHttps;

using agent_test::ScopedRankEnvironment;
using Values = std::map<std::string, std::string>;

// The client reports the pid of its own process, so expected bodies have to be put together at run
// time.
std::string pid_text() { return std::to_string(getpid()); }

TEST(VelmarClient, BodiesOfTheFourOperations) {
  ScopedRankEnvironment env(Values{{"OMPI_COMM_WORLD_RANK", "7"}});
  RecordingHttps https;
  VelmarClient client("10.0.0.1", "443", nullptr, "mpi_task", &https, agent::real_clock());

  Json deadlock = Json::array({Json::object({{"rank", "1"}})});
  // The batch names its own task, "job1", while the client was built with "mpi_task"; the expected
  // body keeps "job1", so a batch is sent as given.
  Json batch = Json::object();
  batch["task_name"] = "job1";
  batch["rank_info_list"] = Json::array({Json::object({{"port", 10040}})});
  Json traces = Json::array({Json::object({{"operation", "bcast"}, {"size", "4"}}), Json::object()});

  // Without a status argument the body carries status 1; the next call passes 2 explicitly. The
  // port keeps its JSON type: 10000 stays a number and "" stays a string.
  EXPECT_TRUE(client.update_rank_info(10000, ""));
  EXPECT_TRUE(client.update_rank_info("", "[Errno 2] No such file or directory: '/x/lldb-server'", 2));
  // No argument and an empty array must both give "group_info_list": "", an empty string and not
  // []. Only a list with entries is sent as an array.
  EXPECT_TRUE(client.update_group_info());
  EXPECT_TRUE(client.update_group_info(Json::array()));
  EXPECT_TRUE(client.update_group_info(traces));
  EXPECT_TRUE(client.batch_update_rank_info(batch));
  EXPECT_TRUE(client.update_deadlock_info(deadlock));

  const std::string rank_url = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/rank_info/";
  const std::string group_url = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/group_info/";
  const std::string deadlock_url = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/deadlock/";
  // Listed in the order of the calls above. Bodies are compared as text, so key order and the
  // spaces after commas and colons count too. The rank "7" from the environment appears as the
  // number 7, and the deadlock body is the bare array with no task_name around it.
  const std::vector<agent_test::CapturedPost> want = {
      {rank_url, R"({"task_name": "mpi_task", "rank_info_list": [{"port": 10000, "rank": 7, "pid": )" +
                     pid_text() + R"(, "status": 1, "msg": ""}]})"},
      {rank_url, R"({"task_name": "mpi_task", "rank_info_list": [{"port": "", "rank": 7, "pid": )" + pid_text() +
                     R"(, "status": 2, "msg": "[Errno 2] No such file or directory: '/x/lldb-server'"}]})"},
      {group_url, R"({"task_name": "mpi_task", "group_info_list": ""})"},
      {group_url, R"({"task_name": "mpi_task", "group_info_list": ""})"},
      {group_url, R"({"task_name": "mpi_task", "group_info_list": [{"operation": "bcast", "size": "4"}, {}]})"},
      {rank_url, R"({"task_name": "job1", "rank_info_list": [{"port": 10040}]})"},
      {deadlock_url, R"([{"rank": "1"}])"},
  };
  const auto posts = https.posts();
  // This has to stop the test on a mismatch, since the loop below indexes posts by the length of
  // want.
  ASSERT_EQ(posts.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(posts[i].url, want[i].url);
    EXPECT_EQ(posts[i].data, want[i].data);
  }
}

TEST(VelmarClient, AbsentGlobalRankGivesNullPortAndRank) {
  ScopedRankEnvironment env(Values{});
  RecordingHttps https;
  VelmarClient client("h", "1", nullptr, "t", &https, agent::real_clock());
  // A nullptr port becomes JSON null, unlike the empty string in the test above, and a rank that
  // cannot be found is null too, not 0.
  client.update_rank_info(nullptr, "failed to get global rank", 2);
  ASSERT_EQ(https.posts().size(), 1u);
  EXPECT_EQ(https.posts()[0].data, R"({"task_name": "t", "rank_info_list": [{"port": null, "rank": null, "pid": )" +
                                       pid_text() + R"(, "status": 2, "msg": "failed to get global rank"}]})");
}

TEST(VelmarClient, NonAsciiLeavesAsEscapes) {
  ScopedRankEnvironment env(Values{{"OMPI_COMM_WORLD_RANK", "0"}});
  RecordingHttps https;
  VelmarClient client("h", "1", nullptr, "t", &https, agent::real_clock());
  client.update_rank_info("", "caf\u00e9 \xff", 2);
  ASSERT_EQ(https.posts().size(), 1u);
  EXPECT_NE(https.posts()[0].data.find(R"("msg": "caf\u00e9 \ufffd")"), std::string::npos);
}

TEST(VelmarClient, RefusedPostReturnsFalse) {
  ScopedRankEnvironment env(Values{{"OMPI_COMM_WORLD_RANK", "0"}});
  RecordingHttps https;
  // Makes the recorder answer false, which the client has to hand on to its caller.
  https.default_answer = false;
  VelmarClient client("h", "1", nullptr, "t", &https, agent::real_clock());
  EXPECT_FALSE(client.update_group_info());
}

// A listening UNIX socket that a test accepts from by hand.
struct Listener {
  // Once listen() has succeeded, clients can connect and write before accept() is called, as the
  // kernel queues them. The path has to fit in sun_path, because snprintf cuts a longer one.
  explicit Listener(const std::string& socket_path) : path(socket_path) {
    fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // ASSERT_ macros cannot be used in a constructor, so a failed bind is recorded and
    // construction goes on.
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd.get(), 5), 0);
  }
  // Blocks until a connection is queued; the caller owns the descriptor returned.
  agent::UniqueFd accept() { return agent::UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
  std::string path;
  agent::UniqueFd fd;
};

// Returns once the peer has closed its end, so a connection still open on the other side would
// block here. A read error also ends the loop, with what was read so far.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

TEST(VelmarClient, NonMasterWritesTheBodyToTheSocketWithoutPath) {
  ScopedRankEnvironment env(Values{{"OMPI_COMM_WORLD_RANK", "9"}});
  agent_test::TempDir dir;
  Listener listener(dir.path() + "/server.sock");
  agent_test::FakeClock clock;
  {
    agent::FixedNodeMasterSocket socket(listener.path);
    VelmarClient client("h", "1", &socket, "job", nullptr, clock);
    EXPECT_TRUE(client.update_rank_info(10040, ""));
  }  // the client's socket closes here
  // The client is already gone, but its connection and the bytes it wrote wait in the listener's
  // queue, so no second thread is needed.
  agent::UniqueFd connection = listener.accept();
  EXPECT_EQ(read_all(connection.get()),
            R"({"task_name": "job", "rank_info_list": [{"port": 10040, "rank": 9, "pid": )" + pid_text() +
                R"(, "status": 1, "msg": ""}]})");
  // The listener existed before the client, so the first attempt connects without a wait.
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(VelmarClient, NonMasterRetriesEverySecondUntilTheSocketExists) {
  ScopedRankEnvironment env(Values{{"OMPI_COMM_WORLD_RANK", "9"}});
  agent_test::TempDir dir;
  const std::string path = dir.path() + "/server.sock";
  agent_test::FakeClock clock;
  std::unique_ptr<Listener> listener;
  int open_before = 0;
  clock.on_sleep = [&](double) {
    // Each failed attempt must have closed its socket before it waits.
    int count = 0;
    // F_GETFD fails on a number that is not open, so this counts the open descriptors below 1024.
    // The count at the first sleep is the baseline; an attempt that left its socket open would
    // raise it by one at the next sleep.
    for (int fd = 0; fd < 1024; ++fd) count += (fcntl(fd, F_GETFD) != -1);
    if (clock.sleeps().size() == 1) open_before = count;
    EXPECT_EQ(count, open_before);
    // Created in the fifth sleep, after the count, so the sixth attempt connects and exactly five
    // sleeps of one second are recorded.
    if (clock.sleeps().size() == 5) listener = std::make_unique<Listener>(path);
  };
  agent::FixedNodeMasterSocket socket(path);
  VelmarClient client("h", "1", &socket, "job", nullptr, clock);
  EXPECT_EQ(clock.sleeps(), std::vector<double>(5, 1.0));
}

// A node master that is found only after some attempts, and whose socket appears later.
class LateNodeMaster : public agent::NodeMasterSocket {
 public:
  LateNodeMaster(std::string path, int unknown_attempts) : path_(std::move(path)), unknown_(unknown_attempts) {}
  // Calls up to unknown_ give an empty path and a reason; later ones give the path and how it is
  // known. With 2, calls 1 and 2 know nothing and call 3 has the path. The last field, a failure
  // to start, stays empty.
  Lookup find() override {
    ++calls;
    if (calls <= unknown_) return {"", "no entry yet", std::nullopt};
    return {path_, "global rank 2 is this node's master", std::nullopt};
  }
  int calls = 0;

 private:
  std::string path_;
  int unknown_;
};

TEST(VelmarClient, NonMasterSaysOnceWhatItWaitsForAndKeepsRetrying) {
  ScopedRankEnvironment env(Values{{"OMPI_COMM_WORLD_RANK", "3"}});
  struct Case {
    int unknown_attempts;  // attempts before the node master is known
    const char* said;      // what the one warning line must hold
  };
  // The warning comes after the fifth attempt. With 8 unknown attempts the master is still unknown
  // then; with 2 the path is known but nothing listens there, so the wording differs.
  const Case cases[] = {
      {8, "Still waiting to learn this node's master: no entry yet. Retrying every second.\n"},
      {2, "Still waiting for the node master's socket '" /* path follows */},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unknown_attempts);
    agent_test::TempDir dir;
    const std::string path = dir.path() + "/server.sock";
    LateNodeMaster node_master(path, c.unknown_attempts);
    agent_test::FakeClock clock;
    std::unique_ptr<Listener> listener;
    clock.on_sleep = [&](double) {
      // The socket appears in the twelfth sleep, so the thirteenth attempt succeeds; with one
      // lookup per attempt that makes 13 calls.
      if (clock.sleeps().size() == 12) listener = std::make_unique<Listener>(path);
    };
    testing::internal::CaptureStderr();
    VelmarClient client("h", "1", &node_master, "job", nullptr, clock);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(clock.sleeps(), std::vector<double>(12, 1.0));
    EXPECT_EQ(node_master.calls, 13);
    // One line, after the fifth attempt, however long the wait.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
    if (c.unknown_attempts < VelmarClient::WAIT_REPORT_ATTEMPTS) {
      EXPECT_EQ(said, "Still waiting for the node master's socket '" + path +
                          "': [Errno 2] No such file or directory (global rank 2 is this node's master). "
                          "Retrying every second.\n");
    }
  }
}

// The socket at the path is another job's, whose listener the node master locator
// refuses, until this job's own node master says that it could not start.
class ForeignSocket : public agent::NodeMasterSocket {
 public:
  ForeignSocket(std::string path, int fails_from) : path_(std::move(path)), fails_from_(fails_from) {}
  // From call fails_from_ on, the failure comes together with the path, so the client still tries
  // the socket in that attempt.
  Lookup find() override {
    ++finds;
    std::optional<std::string> failure;
    if (finds >= fails_from_) failure = "The work directory '/r/rank2' is in use by a rank of another job";
    return {path_, "global rank 2 is this node's master", failure};
  }
  // Called with the credentials of the process at the other end; the text left in why ends up in
  // the client's warning.
  bool accept(const ucred& peer, std::string* why) override {
    ++refused;
    *why = "it is held by process " + std::to_string(peer.pid) + ", which is not an agent of this job";
    return false;
  }
  int finds = 0;
  int refused = 0;

 private:
  std::string path_;
  int fails_from_;
};

TEST(VelmarClient, NonMasterSendsNothingToASocketItsLocatorRefusesAndSaysWhy) {
  ScopedRankEnvironment env(Values{{"OMPI_COMM_WORLD_RANK", "3"}});
  agent_test::TempDir dir;
  Listener other_job(dir.path() + "/server.sock");
  ForeignSocket node_master(other_job.path, /*fails_from=*/9);
  agent_test::FakeClock clock;
  std::vector<agent::UniqueFd> accepted;
  // Every attempt connects to the listener, which holds what each attempt left; the test
  // would give up after twelve.
  clock.on_sleep = [&](double) {
    // Each attempt before a sleep has left one connection, so this does not block, and emptying
    // the queue keeps the backlog of 5 from filling up.
    accepted.push_back(other_job.accept());
    // Thrown through the constructor, this ends a client that would otherwise retry forever;
    // client then stays null and the ASSERT_NE below fails.
    if (clock.sleeps().size() == 12) throw std::runtime_error("enough");
  };
  std::unique_ptr<VelmarClient> client;
  testing::internal::CaptureStderr();
  try {
    client = std::make_unique<VelmarClient>("h", "1", &node_master, "job", nullptr, clock);
  } catch (const std::runtime_error&) {
  }
  const std::string said = testing::internal::GetCapturedStderr();
  // The ninth attempt, refused too, finds the node master's failure: there is no tenth.
  EXPECT_EQ(node_master.refused, 9);
  // The other job's listener saw connections, each closed without a byte.
  for (const agent::UniqueFd& connection : accepted) {
    if (!connection) continue;
    char byte;
    // A result of 0 means end of stream: the peer closed and had sent nothing. A single byte sent
    // would give 1.
    EXPECT_EQ(::read(connection.get(), &byte, 1), 0);
  }
  // Once after the fifth attempt why the socket is not taken; then, once the node master
  // says that it could not start, why, and the client gives up unconnected.
  EXPECT_EQ(said,
            "Still waiting for the node master's socket '" + other_job.path + "': it is held by process " +
                std::to_string(::getpid()) +
                ", which is not an agent of this job (global rank 2 is this node's master). Retrying every second.\n"
                "This node's master could not start (global rank 2 is this node's master): The work directory "
                "'/r/rank2' is in use by a rank of another job. This agent does not start its rank; it ends after "
                "its final wait.\n");
  ASSERT_NE(client, nullptr);
  EXPECT_FALSE(client->connected());
  EXPECT_FALSE(client->update_rank_info(1, ""));
}

TEST(VelmarClient, WriteToClosedNodeMasterFailsAndTheProcessLives) {
  ScopedRankEnvironment env(Values{{"OMPI_COMM_WORLD_RANK", "9"}});
  agent_test::TempDir dir;
  auto listener = std::make_unique<Listener>(dir.path() + "/server.sock");
  agent::FixedNodeMasterSocket socket(listener->path);
  VelmarClient client("h", "1", &socket, "job", nullptr, agent::real_clock());
  // The connection was made in the constructor and is waiting in the queue, so this takes it and
  // closes it at once.
  listener->accept().reset();  // the node master closes the connection
  listener.reset();
  bool failed = false;
  // The first send after the close may still be buffered; a later one fails with EPIPE.
  for (int i = 0; i < 50 && !failed; ++i) failed = !client.update_rank_info(1, std::string(65536, 'x'));
  // Getting here also shows that SIGPIPE, whose default action ends the process, did not do so.
  EXPECT_TRUE(failed);
}

TEST(VelmarClient, ConcurrentPostsAllArriveIntact) {
  ScopedRankEnvironment env(Values{{"OMPI_COMM_WORLD_RANK", "0"}});
  RecordingHttps https;
  VelmarClient client("h", "1", nullptr, "t", &https, agent::real_clock());
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // t is captured by value because the loop goes on changing it; client is shared by reference
    // and outlives the threads, which are joined below.
    threads.emplace_back([&client, t] {
      for (int i = 0; i < 50; ++i) client.update_deadlock_info(Json::array({Json::object({{"t", std::to_string(t)}})}));
    });
  }
  for (auto& thread : threads) thread.join();
  const auto posts = https.posts();
  ASSERT_EQ(posts.size(), 150u);
  // The order between threads is not fixed, so each body only has to equal one of the three whole
  // texts; one mixed from two threads would match none.
  for (const auto& post : posts) EXPECT_TRUE(post.data == R"([{"t": "0"}])" || post.data == R"([{"t": "1"}])" || post.data == R"([{"t": "2"}])");
}

}  // namespace
