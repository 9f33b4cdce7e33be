// The agent's handle on the HTTPS client component.
//
// An interface so that tests can record posts and play a refusing server; the real
// one loads libhttps_client.so at run time, so that agents that never post over
// HTTPS (every agent but the node master) never map an HTTPS stack.
#pragma once

#include <memory>
#include <string>

namespace agent {

// What became of one post.
struct PostOutcome {
  bool accepted = false;  // the server answered 2xx
  int http_status = 0;    // the server's answer; 0 when none came
  // No answer came, but the whole body had left: the server may have taken it.
  bool may_have_arrived = false;
  std::string error;  // why it was not accepted, in words; empty when it was
};

class HttpsComponent {
 public:
  virtual ~HttpsComponent() = default;
  virtual bool set_info(const std::string& ip, int port, const std::string& work_dir) = 0;
  virtual bool post(const std::string& url, const std::string& data) = 0;
  // post(), also saying why a post was not accepted. A component that cannot tell says
  // only that.
  virtual PostOutcome post_reporting(const std::string& url, const std::string& data) {
    PostOutcome outcome;
    outcome.accepted = post(url, data);
    if (!outcome.accepted) outcome.error = "the server did not accept the post";
    return outcome;
  }
  // True when concurrent post() calls are safe, so that callers need no lock of their own.
  virtual bool thread_safe() const { return false; }
};

// The component in the shared library at `library_path`, loaded on the first set_info().
// A library that cannot be loaded makes set_info() return false.
std::unique_ptr<HttpsComponent> make_loaded_https_component(const std::string& library_path);

// Where the agent finds the component under its root directory.
std::string https_component_path(const std::string& root_dir);

}  // namespace agent
