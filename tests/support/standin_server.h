// The stand-in central server (tools/velmar_server.py) run as a child process of a test.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace agent_test {

// One POST the stand-in received, in the order of arrival.
struct RecordedPost {
  std::string path;
  std::string body;  // exactly as received (decoded as UTF-8)
  int connection = 0;  // the same number for every post on one TCP connection
  int status = 0;      // the status it was answered with
  std::string content_type;
};

// Starts the stand-in in a fresh state directory and waits until it listens; kills it
// on destruction. Throws std::runtime_error when it cannot be started. Create and
// destroy it on one thread (the child is bound to the life of the thread that made it,
// so that a crashed test leaves no server behind).
class StandinServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";  // address to listen on
    int status = 200;                // answer to every post on a known path
    bool require_client_cert = false;
    std::string cert_host = "127.0.0.1";  // the name or IP in the server certificate
    // The CA that signs the certificates: empty for a CA of its own, made in
    // state_dir() (so that nobody else trusts it), or a directory to take ca.crt and
    // ca.key from (made there when absent), e.g. another stand-in's state_dir().
    std::string ca_dir;
    // Where the state directory is made: "" for the system's temporary directory.
    std::string state_parent;
    // Runs the stand-in elsewhere, e.g. on a host of a Cluster (Cluster::on): turns its
    // command line into the one to run here, which must end when it is killed. The
    // state directory must then be one that both sides see (state_parent).
    std::function<std::vector<std::string>(const std::vector<std::string>&)> run_on;
  };

  StandinServer();
  explicit StandinServer(Options options);
  ~StandinServer();
  StandinServer(const StandinServer&) = delete;
  StandinServer& operator=(const StandinServer&) = delete;

  int port() const { return port_; }
  const std::string& host() const { return options_.host; }
  const std::string& state_dir() const { return state_dir_.path(); }
  std::string ca_cert() const;
  std::string client_cert() const;
  std::string client_key() const;

  // Copies ca.crt, and with `with_client_cert` also client.crt and client.key, into
  // `client_dir` (made when absent), so that a client configured with it trusts this
  // server and, when asked, presents a certificate it accepts.
  void install_client_files(const std::string& client_dir, bool with_client_cert) const;

  // Every post recorded so far.
  std::vector<RecordedPost> posts() const;
  // Waits until at least `count` posts are recorded or `timeout_seconds` have passed,
  // and returns what is recorded then.
  std::vector<RecordedPost> wait_for_posts(std::size_t count, double timeout_seconds) const;

  // Makes the stand-in answer later posts on known paths with `status`.
  void set_status(int status) const;
  // Makes the stand-in wait `seconds` before it answers each later post.
  void set_delay(double seconds) const;

  // The server away: the stand-in is ended (nothing listens on its port), then started
  // again on the same port with the same state (its CA, its record of posts). With
  // `ca_dir` it comes back with a certificate of that directory's CA instead (e.g.
  // another stand-in's state_dir()), which its clients do not trust.
  void go_away();
  void come_back(const std::string& ca_dir = "");

 private:
  void start(int port);
  void wait_until_listening();
  void stop();

  Options options_;
  TempDir state_dir_;
  pid_t pid_ = -1;  // -1 once reaped
  int port_ = 0;
};

}  // namespace agent_test
