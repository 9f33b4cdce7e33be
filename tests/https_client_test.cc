// Real TLS round trips between the HTTPS client component, loaded as the agent loads
// it, and the stand-in central server on loopback.
#include "https_client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "https_component.h"
#include "standin_server.h"
#include "test_support.h"
#include "unique_fd.h"

namespace {

using agent_test::read_file;

using agent_test::RecordedPost;
using agent_test::StandinServer;
using agent_test::TempDir;

// The URLs below are built from this string during static initialization, which follows the order
// of definition within a source file, so it has to stay above them.
const std::string AGENT_ROOT_URL = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent";
const std::string RANK_INFO_URL = AGENT_ROOT_URL + "/rank_info/";
const std::string GROUP_INFO_URL = AGENT_ROOT_URL + "/group_info/";
const std::string DEADLOCK_INFO_URL = AGENT_ROOT_URL + "/deadlock/";

// Posted as raw text and compared byte for byte at the server, so the client must not reformat the
// JSON.
const std::string RANK_BODY =
    R"({"task_name": "mpi_task", "rank_info_list": [{"port": 10040, "rank": 1, "pid": 812, "status": 1, "msg": ""}]})";

// Waits for posts the client already reported as sent; the bound only stops a broken run.
constexpr double POSTS_TIMEOUT_SECONDS = 30;

// Replaces existing content, and an empty text still leaves an empty file, which the "empty
// ca.crt" case needs. The stream closes on return, so the file is complete before the client reads
// it.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// GoogleTest builds a new fixture for each test, so each gets its own component object and scratch
// directory. The usual sequence is to start a server, put its client files in a directory, call
// set_info with that directory, and only then post.
class HttpsClientTest : public testing::Test {
 protected:
  // A client directory, named as the agent names it: ending in "/".
  std::string client_dir(const std::string& name = "zandrel") {
    // Tests append file names such as "client.crt" directly to the result, so the trailing slash
    // is required. Different names keep the files of one case from being picked up by the next.
    const std::string dir = scratch_.path() + "/" + name + "/";
    std::filesystem::create_directories(dir);
    return dir;
  }

  std::unique_ptr<agent::HttpsComponent> component_ = agent::make_loaded_https_component(HTTPS_CLIENT_LIBRARY);
  TempDir scratch_;
};

TEST_F(HttpsClientTest, AcceptedPostArrivesIntact) {
  StandinServer server;
  const std::string dir = client_dir();
  // The second argument says whether a client certificate and key are installed too; false leaves
  // the client able to verify the server but not to identify itself.
  server.install_client_files(dir, false);
  ASSERT_TRUE(component_->set_info("127.0.0.1", server.port(), dir));
  EXPECT_TRUE(component_->thread_safe());

  EXPECT_TRUE(component_->post(RANK_INFO_URL, RANK_BODY));

  const auto posts = server.wait_for_posts(1, POSTS_TIMEOUT_SECONDS);
  // Stops the test before posts[0] is read from an empty list.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, RANK_INFO_URL);
  EXPECT_EQ(posts[0].body, RANK_BODY);
  EXPECT_EQ(posts[0].content_type, "application/json");
}

TEST_F(HttpsClientTest, OnlyTwoHundredsCountAsAccepted) {
  StandinServer server;
  const std::string dir = client_dir();
  server.install_client_files(dir, false);
  ASSERT_TRUE(component_->set_info("127.0.0.1", server.port(), dir));

  struct Case {
    int status;
    std::string path;
    bool accepted;
  } cases[] = {
      {200, RANK_INFO_URL, true},       {201, GROUP_INFO_URL, true},   {204, DEADLOCK_INFO_URL, true},
      {301, RANK_INFO_URL, false},      {400, RANK_INFO_URL, false},   {500, GROUP_INFO_URL, false},
      {503, RANK_INFO_URL, false},      {200, AGENT_ROOT_URL + "/unknown/", false},
      {200, RANK_INFO_URL, true},  // a refusal leaves the component usable
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.path);
    server.set_status(c.status);
    const agent::PostOutcome outcome = component_->post_reporting(c.path, RANK_BODY);
    EXPECT_EQ(outcome.accepted, c.accepted);
    // The answer says what the server did with the body: it arrived.
    EXPECT_EQ(outcome.http_status, c.path == RANK_INFO_URL || c.path == GROUP_INFO_URL || c.path == DEADLOCK_INFO_URL
                                       ? c.status
                                       : 404);
    EXPECT_FALSE(outcome.may_have_arrived);
    if (!c.accepted) {
      EXPECT_EQ(outcome.error.rfind("the server answered " + std::to_string(outcome.http_status), 0), 0u);
    }
    if (c.status == 503) {
      EXPECT_EQ(outcome.error, "the server answered 503 Service Unavailable");
    }
    const auto posts = server.wait_for_posts(++sent, POSTS_TIMEOUT_SECONDS);
    ASSERT_EQ(posts.size(), sent);
    EXPECT_EQ(posts.back().path, c.path);
  }
}

TEST_F(HttpsClientTest, RefusesServersItCannotVerify) {
  StandinServer other_ca;  // only lends its CA, which did not sign the servers below

  struct Case {
    const char* what;
    std::string cert_host;
    enum { OWN_CA, OTHER_CA, NO_CA } trust;
    std::string why;  // after "TLS refused the server https://127.0.0.1:PORT: "
  } cases[] = {
      {"no ca.crt: the system store knows no stand-in CA", "127.0.0.1", Case::NO_CA,
       "its certificate is signed by no CA that this client trusts (the system's trust store) ("},
      {"ca.crt of a CA that did not sign the server", "127.0.0.1", Case::OTHER_CA,
       "its certificate is signed by no CA that this client trusts ('"},
      {"certificate for another address", "127.0.0.2", Case::OWN_CA,
       "its certificate is not made out to '127.0.0.1' ("},
      {"certificate for a host name, not the address", "localhost", Case::OWN_CA,
       "its certificate is not made out to '127.0.0.1' ("},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StandinServer::Options options;
    options.cert_host = c.cert_host;
    StandinServer server(options);
    const std::string dir = client_dir("case" + std::to_string(index++));
    if (c.trust == Case::OWN_CA) server.install_client_files(dir, false);
    if (c.trust == Case::OTHER_CA) other_ca.install_client_files(dir, false);

    ASSERT_TRUE(component_->set_info("127.0.0.1", server.port(), dir));
    EXPECT_FALSE(component_->post(RANK_INFO_URL, RANK_BODY));
    // Said so, and the body surely did not arrive.
    const agent::PostOutcome outcome = component_->post_reporting(RANK_INFO_URL, RANK_BODY);
    EXPECT_FALSE(outcome.accepted);
    EXPECT_EQ(outcome.http_status, 0);
    EXPECT_FALSE(outcome.may_have_arrived);
    const std::string said = "TLS refused the server https://127.0.0.1:" + std::to_string(server.port()) + ": " + c.why;
    EXPECT_EQ(outcome.error.substr(0, said.size()), said) << outcome.error;
    EXPECT_THAT(server.posts(), testing::IsEmpty());
  }
}

TEST_F(HttpsClientTest, NoServerListening) {
  // A bound socket that does not listen holds the port, so connecting is refused.
  agent::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(holder.valid());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

  ASSERT_TRUE(component_->set_info("127.0.0.1", ntohs(address.sin_port), client_dir()));
  EXPECT_FALSE(component_->post(RANK_INFO_URL, RANK_BODY));
  const agent::PostOutcome outcome = component_->post_reporting(RANK_INFO_URL, RANK_BODY);
  EXPECT_EQ(outcome.error.rfind("cannot connect to https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + " (",
                                0),
            0u)
      << outcome.error;
  EXPECT_FALSE(outcome.may_have_arrived);
}

// A server that takes the body but answers only after the component's 15 s: the post
// fails with no answer, and the body may have arrived (it did).
TEST_F(HttpsClientTest, AnAnswerThatDoesNotComeIsATimeOutAfterTheWholeBody) {
  StandinServer server;
  const std::string dir = client_dir();
  server.install_client_files(dir, false);
  ASSERT_TRUE(component_->set_info("127.0.0.1", server.port(), dir));
  server.set_delay(20);
  const agent::PostOutcome outcome = component_->post_reporting(RANK_INFO_URL, RANK_BODY);
  EXPECT_FALSE(outcome.accepted);
  EXPECT_EQ(outcome.http_status, 0);
  EXPECT_TRUE(outcome.may_have_arrived);
  EXPECT_EQ(outcome.error, "no answer from https://127.0.0.1:" + std::to_string(server.port()) + " within 15 s of the post");
  EXPECT_EQ(server.wait_for_posts(1, POSTS_TIMEOUT_SECONDS).size(), 1u);
}

// The client trusts this server in all three cases, so a refusal comes from the server's check of
// the client certificate.
TEST_F(HttpsClientTest, MutualTls) {
  StandinServer::Options options;
  options.require_client_cert = true;
  StandinServer server(options);
  StandinServer other_ca;

  struct Case {
    const char* what;
    bool with_client_cert;
    bool cert_of_other_ca;
    bool accepted;
  } cases[] = {
      {"client certificate signed by the server's CA", true, false, true},
      {"no client certificate", false, false, false},
      {"client certificate of another CA", true, true, false},
  };
  int index = 0;
  // The server is shared by the cases, so this is a running total: after the first case it is 1
  // and must still be 1 after both refusals.
  std::size_t arrived = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = client_dir("case" + std::to_string(index++));
    server.install_client_files(dir, c.with_client_cert);
    // Certificate and key are replaced together. Swapping just one would leave a mismatched pair,
    // which set_info itself refuses, and the server's check would never be reached. The ca.crt
    // installed above is left alone. Overwriting has to be allowed because the install step
    // already wrote both files.
    if (c.cert_of_other_ca) {
      std::filesystem::copy_file(other_ca.client_cert(), dir + "client.crt",
                                 std::filesystem::copy_options::overwrite_existing);
      std::filesystem::copy_file(other_ca.client_key(), dir + "client.key",
                                 std::filesystem::copy_options::overwrite_existing);
    }
    ASSERT_TRUE(component_->set_info("127.0.0.1", server.port(), dir));
    EXPECT_EQ(component_->post(RANK_INFO_URL, RANK_BODY), c.accepted);
    if (c.accepted) ++arrived;
    EXPECT_EQ(server.wait_for_posts(arrived, POSTS_TIMEOUT_SECONDS).size(), arrived);
  }
}

// Each recorded post carries an identifier of the connection it came over; a client that
// reconnected for every post would produce differing ones.
TEST_F(HttpsClientTest, KeepsOneConnectionAcrossPosts) {
  StandinServer server;
  const std::string dir = client_dir();
  server.install_client_files(dir, false);
  ASSERT_TRUE(component_->set_info("127.0.0.1", server.port(), dir));

  constexpr int POSTS = 10;
  // The counter makes the bodies differ, and the first failed post ends the test.
  for (int i = 0; i < POSTS; ++i) ASSERT_TRUE(component_->post(GROUP_INFO_URL, R"({"i": )" + std::to_string(i) + "}"));

  const auto posts = server.wait_for_posts(POSTS, POSTS_TIMEOUT_SECONDS);
  ASSERT_EQ(posts.size(), static_cast<std::size_t>(POSTS));
  for (const auto& post : posts) EXPECT_EQ(post.connection, posts[0].connection);
}

TEST_F(HttpsClientTest, ConcurrentPostsArriveIntact) {
  StandinServer server;
  const std::string dir = client_dir();
  server.install_client_files(dir, false);
  ASSERT_TRUE(component_->set_info("127.0.0.1", server.port(), dir));

  // Bodies of different sizes, some well beyond one TLS record, with multi-byte
  // UTF-8, so that interleaved or cut writes would show.
  constexpr int THREADS = 3;
  // Three threads with eight posts each give 24 bodies.
  constexpr int POSTS_PER_THREAD = 8;
  // Thread and index fix both the text and its size, so calling this twice gives the same body.
  // The filler runs from 1 byte (thread 0, index 0) to 1 + 63000 + 1554 = 64555 bytes (thread 2,
  // index 7); a TLS record holds at most 16384 bytes of plaintext.
  auto body = [](int thread, int index) {
    std::string filler(static_cast<std::size_t>(1 + index * 9000 + thread * 777), static_cast<char>('a' + thread));
    return R"({"thread": )" + std::to_string(thread) + R"(, "index": )" + std::to_string(index) +
           R"(, "text": "é€😀 )" + filler + R"("})";
  };
  std::vector<std::string> sent;
  for (int t = 0; t < THREADS; ++t) {
    for (int i = 0; i < POSTS_PER_THREAD; ++i) sent.push_back(body(t, i));
  }

  // One slot per thread, so the workers count without a lock. The main thread reads the slots only
  // after joining.
  std::vector<int> failures(THREADS, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // The thread number is captured by value because the loop variable changes while the workers
    // run; the rest is shared by reference and outlives them thanks to the join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < POSTS_PER_THREAD; ++i) {
        if (!component_->post(DEADLOCK_INFO_URL, body(t, i))) ++failures[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_THAT(failures, testing::Each(0));

  const auto posts = server.wait_for_posts(sent.size(), POSTS_TIMEOUT_SECONDS);
  std::vector<std::string> received;
  for (const auto& post : posts) received.push_back(post.body);
  // Arrival order between threads is not fixed, so the bodies are compared as a set with
  // duplicates counted: a lost, doubled or damaged body fails.
  EXPECT_THAT(received, testing::UnorderedElementsAreArray(sent));
}

// Each set_info replaces the previous settings completely: address, trusted CA and open
// connection. The bodies "1" to "4" show where each post went.
TEST_F(HttpsClientTest, ReconfiguringMovesToTheNewServer) {
  StandinServer first;
  StandinServer second;  // a CA of its own: trusting it means dropping the first one's
  const std::string first_dir = client_dir("first");
  const std::string second_dir = client_dir("second");
  first.install_client_files(first_dir, false);
  second.install_client_files(second_dir, false);

  ASSERT_TRUE(component_->set_info("127.0.0.1", first.port(), first_dir));
  ASSERT_TRUE(component_->post(RANK_INFO_URL, "1"));
  ASSERT_TRUE(component_->set_info("127.0.0.1", second.port(), second_dir));
  ASSERT_TRUE(component_->post(RANK_INFO_URL, "2"));
  // The same settings again start afresh, on a new connection.
  ASSERT_TRUE(component_->set_info("127.0.0.1", first.port(), first_dir));
  ASSERT_TRUE(component_->post(RANK_INFO_URL, "3"));
  // Refused settings leave nothing to post with.
  EXPECT_FALSE(component_->set_info("127.0.0.1", 0, first_dir));
  // The earlier valid settings must not survive a refused call, or "4" would reach the first
  // server.
  EXPECT_FALSE(component_->post(RANK_INFO_URL, "4"));

  const auto at_first = first.wait_for_posts(2, POSTS_TIMEOUT_SECONDS);
  const auto at_second = second.wait_for_posts(1, POSTS_TIMEOUT_SECONDS);
  ASSERT_EQ(at_first.size(), 2u);
  ASSERT_EQ(at_second.size(), 1u);
  EXPECT_EQ(at_first[0].body, "1");
  EXPECT_EQ(at_second[0].body, "2");
  EXPECT_EQ(at_first[1].body, "3");
  // Both posts went to the same server with the same settings, so only a dropped and reopened
  // connection makes these differ.
  EXPECT_NE(at_first[0].connection, at_first[1].connection);
}

TEST_F(HttpsClientTest, Ipv6LiteralAddress) {
  agent::UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  // Binding to ::1 is the test for IPv6 support: a socket may be created on a machine that has no
  // such loopback address. The port is left at zero, so the probe does not claim a particular one.
  if (!probe.valid() || ::bind(probe.get(), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  StandinServer::Options options;
  // Listening address and certificate host must agree, since a certificate for another address is
  // refused.
  options.host = options.cert_host = "::1";
  StandinServer server(options);
  const std::string dir = client_dir();
  server.install_client_files(dir, false);
  // The address is passed bare, without the square brackets that an IPv6 literal needs inside a
  // URL.
  ASSERT_TRUE(component_->set_info("::1", server.port(), dir));
  EXPECT_TRUE(component_->post(RANK_INFO_URL, RANK_BODY));
  EXPECT_EQ(server.wait_for_posts(1, POSTS_TIMEOUT_SECONDS).size(), 1u);
}

// Nothing is posted here: bad ports and unusable client files must be refused by set_info already.
// Missing files are accepted, and so is a certificate without a key, but a file that is present
// and used has to be valid.
TEST_F(HttpsClientTest, SetInfoChecksPortAndClientFiles) {
  StandinServer server;  // only lends its certificates and keys
  const std::string ca = read_file(server.ca_cert());
  const std::string cert = read_file(server.client_cert());
  const std::string key = read_file(server.client_key());
  // A well-formed key that does not belong to the client certificate, so only comparing the two
  // can reveal the mismatch.
  const std::string server_key = read_file(server.state_dir() + "/server.key");
  const std::string encrypted_key_path = scratch_.path() + "/encrypted.key";
  // Runs the openssl command-line tool, which must be on the path, to write the same client key in
  // encrypted form. The quotes keep paths with blanks in one piece.
  const std::string encrypt = std::string("openssl pkey -in '") + server.client_key() +
                              "' -aes256 -passout pass:secret -out '" + encrypted_key_path + "'";
  ASSERT_EQ(std::system(encrypt.c_str()), 0);
  const std::string encrypted_key = read_file(encrypted_key_path);
  // The PEM markers are correct and only the content is broken, so looking for the header line is
  // not enough to reject it.
  const std::string garbage = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";

  struct Case {
    const char* what;
    int port;
    std::vector<std::pair<std::string, std::string>> files;
    bool accepted;
  } cases[] = {
      {"empty client directory", 443, {}, true},
      {"lowest port", 1, {{"ca.crt", ca}}, true},
      {"highest port", 65535, {{"ca.crt", ca}, {"client.crt", cert}, {"client.key", key}}, true},
      {"a certificate without its key is not used", 443, {{"client.crt", cert}}, true},
      {"port 0", 0, {}, false},
      {"port 65536", 65536, {}, false},
      {"negative port", -1, {}, false},
      {"garbage ca.crt", 443, {{"ca.crt", garbage}}, false},
      {"empty ca.crt", 443, {{"ca.crt", ""}}, false},
      {"a key where ca.crt belongs", 443, {{"ca.crt", key}}, false},
      {"garbage client.crt", 443, {{"client.crt", garbage}, {"client.key", key}}, false},
      {"garbage client.key", 443, {{"client.crt", cert}, {"client.key", "garbage"}}, false},
      {"garbage client.key alone", 443, {{"client.key", "garbage"}}, false},
      {"client.key of another certificate", 443, {{"client.crt", cert}, {"client.key", server_key}}, false},
      {"client.key behind a pass phrase", 443, {{"client.crt", cert}, {"client.key", encrypted_key}}, false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = client_dir("case" + std::to_string(index++));
    for (const auto& [name, content] : c.files) write_file(dir + name, content);
    EXPECT_EQ(component_->set_info("127.0.0.1", c.port, dir), c.accepted);
  }

  // The name exists but is a directory, so it cannot be read as a file. This must be refused, not
  // treated like a missing ca.crt, which is accepted.
  const std::string unreadable = client_dir("directory-as-ca");
  std::filesystem::create_directory(unreadable + "ca.crt");
  EXPECT_FALSE(component_->set_info("127.0.0.1", 443, unreadable));
  EXPECT_FALSE(component_->set_info("", 443, client_dir()));
}

TEST_F(HttpsClientTest, ClientDirectoryWithoutTrailingSlash) {
  StandinServer server;
  std::string dir = client_dir();
  server.install_client_files(dir, false);
  // Removed only after the files are installed. Plain joining would now look for "zandrelca.crt",
  // find no CA, and the post would fail verification.
  dir.pop_back();
  ASSERT_TRUE(component_->set_info("127.0.0.1", server.port(), dir));
  EXPECT_TRUE(component_->post(RANK_INFO_URL, RANK_BODY));
}

// Calls the library's functions directly with C strings. Null pointers must produce false, not a
// crash.
TEST(HttpsClientUnconfigured, RefusesToPost) {
  EXPECT_FALSE(PostToVelmar(RANK_INFO_URL.c_str(), RANK_BODY.c_str()));
  EXPECT_FALSE(SetInfo(nullptr, 443, "/tmp/"));
  EXPECT_FALSE(PostToVelmar(nullptr, RANK_BODY.c_str()));
  EXPECT_FALSE(PostToVelmar(RANK_INFO_URL.c_str(), nullptr));
}

// Covers a path that does not exist and a file that is no shared library. The factory still
// returns an object in both cases, and the failure shows as false from each call.
TEST(HttpsComponent, LibraryThatCannotBeLoaded) {
  TempDir dir;
  const std::string not_a_library = dir.path() + "/libhttps_client.so";
  write_file(not_a_library, "not an ELF file");
  for (const std::string& path : {dir.path() + "/missing/libhttps_client.so", not_a_library}) {
    SCOPED_TRACE(path);
    auto component = agent::make_loaded_https_component(path);
    EXPECT_FALSE(component->set_info("127.0.0.1", 443, dir.path() + "/"));
    EXPECT_FALSE(component->post(RANK_INFO_URL, RANK_BODY));
  }
}

TEST(HttpsComponent, InstalledRootCarriesIt) {
  StandinServer server;
  TempDir dir;
  // Nothing creates this directory beforehand, so the test relies on the install step to do it.
  server.install_client_files(dir.path() + "/zandrel", false);
  // The library path is derived from the installation root instead of being given by the build, so
  // this fails if the installed layout and https_component_path disagree.
  auto component = agent::make_loaded_https_component(agent::https_component_path(INSTALLED_ROOT));
  ASSERT_TRUE(component->set_info("127.0.0.1", server.port(), dir.path() + "/zandrel/"));
  EXPECT_TRUE(component->post(RANK_INFO_URL, RANK_BODY));
  EXPECT_EQ(server.wait_for_posts(1, POSTS_TIMEOUT_SECONDS).size(), 1u);
}

// ldd lists the libraries an executable is linked against, directly or through others, but not
// those opened at run time. The HTTPS stack must therefore be absent from the list, even though
// the agent can load it later.
TEST(HttpsComponent, AgentExecutableDoesNotMapTheHttpsStack) {
  const std::string command = std::string("ldd '") + INSTALLED_ROOT + "/bin/agent'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string libraries;
  char buffer[4096];
  // Reads until the pipe is empty, appending just the bytes each call delivered, since the buffer
  // is not null-terminated.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) libraries.append(buffer, n);
  // The result is the exit status of ldd, so a missing executable fails here with the output
  // collected so far.
  ASSERT_EQ(::pclose(pipe), 0) << libraries;
  EXPECT_THAT(libraries, testing::HasSubstr("libc.so"));  // ldd did list the libraries
  for (const char* stack : {"libcurl", "libssl", "libcrypto", "libhttps_client"}) {
    EXPECT_THAT(libraries, testing::Not(testing::HasSubstr(stack)));
  }
}

}  // namespace
