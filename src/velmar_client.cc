/*
 * Turns rank, group and deadlock records into JSON and sends them by one of two routes, chosen in
 * the constructor: a socket to the node master, or an HTTPS outbox. The update methods all end in
 * post_to_velmar(), which picks the route by whichever of uds_client_ and outbox_ is set. With
 * neither set, a post returns false. The constructor can block for as long as a non-master finds
 * no acceptable socket and no reported failure.
 */
#include "velmar_client.h"

#include <cstring>

#include "constant.h"
#include "log.h"
#include "utils.h"

namespace agent {

VelmarClient::VelmarClient(std::string ip, std::string port, NodeMasterSocket* node_master,
                           std::string task_name, HttpsComponent* https, Clock& clock)
    : ip_(std::move(ip)), port_(std::move(port)), task_name_(std::move(task_name)), https_(https) {
  if (node_master == nullptr) {
    if (https_ != nullptr) {
      outbox_ = std::make_unique<Outbox>(*https_, clock, Outbox::Paths{RANK_INFO_URL, GROUP_INFO_URL, DEADLOCK_INFO_URL});
    }
    return;
  }
  // Start-up of a non-master waits here until its node master has made its socket.
  // A failed attempt leaves no socket behind, so the loop holds at most one.
  bool said = false;
  for (int attempt = 1;; ++attempt) {
    // Looked up afresh each round, so that a path or failure that appears during the wait is acted
    // on.
    const NodeMasterSocket::Lookup found = node_master->find();
    int error = 0;
    std::string refused;
    if (!found.path.empty() && (uds_client_ = UDSClient::connect(found.path, &error))) {
      // Where the system cannot tell who listens, the socket is taken as it always was.
      const std::optional<ucred> peer = uds_client_->peer();
      if (!peer || node_master->accept(*peer, &refused)) return;
      // A refused connection must not stay set: post_to_velmar() would send to it if the failure
      // branch below returned.
      uds_client_.reset();
    }
    // Tested only after the connection attempt, so a master that answers and is accepted wins over
    // a reported failure.
    if (found.failure) {
      // It will not start later: nothing this agent reports could reach the server.
      const std::string& why = *found.failure;
      LOG_ERROR("This node's master could not start (%s): %s%s This agent does not start its rank; it ends after "
                "its final wait.",
                found.how, why, !why.empty() && why.back() == '.' ? "" : ".");
      // Leaves both routes unset, even when https was given.
      return;
    }
    if (attempt >= WAIT_REPORT_ATTEMPTS) {
      if (!said) {
        if (found.path.empty()) {
          LOG_WARNING("Still waiting to learn this node's master: %s. Retrying every second.", found.how);
        } else if (!refused.empty()) {
          // Here the connection was made but its peer refused, so there is no errno to show.
          LOG_WARNING("Still waiting for the node master's socket '%s': %s (%s). Retrying every second.", found.path,
                      refused, found.how);
        } else {
          LOG_WARNING("Still waiting for the node master's socket '%s': [Errno %s] %s (%s). Retrying every second.",
                      found.path, error, std::strerror(error), found.how);
        }
        said = true;
      }
    }
    clock.sleep(1);
  }
}

bool VelmarClient::post_to_velmar(const std::string& url, const Json& data) {
  const std::string text = to_json_text(data);
  LOG_DEBUG("Post to velmar; url: %s, data: %s.", url, text);
  // The url stays behind: only the JSON text crosses the socket. True means the bytes were
  // written, not that the server has them.
  if (uds_client_) return uds_client_->write(text);
  if (!outbox_) return false;
  return outbox_->post(url, data, text);
}

// Does nothing on the socket route, where a failed write is not kept for another try.
void VelmarClient::resend_undelivered() {
  if (outbox_) outbox_->resend();
}

void VelmarClient::report_undelivered() {
  if (outbox_) outbox_->report_undelivered();
}

std::string VelmarClient::last_failure() const { return outbox_ ? outbox_->last_error() : ""; }

bool VelmarClient::update_rank_info(const Json& lldb_server_port, const std::string& msg, int status) {
  Json record = Json::object();
  record["port"] = lldb_server_port;
  const std::optional<long> rank = get_global_rank();
  // An absent or unreadable rank goes out as null, so the key is present either way.
  record["rank"] = rank ? Json(*rank) : Json(nullptr);
  record["pid"] = get_pid();
  record["status"] = status;
  record["msg"] = msg;
  Json body = Json::object();
  body[TASK_NAME] = task_name_;
  body[RANK_INFO_LIST] = Json::array({std::move(record)});
  return post_to_velmar(RANK_INFO_URL, body);
}

// Sends `data` as it stands, without adding the task name as update_rank_info() does.
bool VelmarClient::batch_update_rank_info(const Json& data) {
  LOG_DEBUG("%s", to_json_text(data));
  return post_to_velmar(RANK_INFO_URL, data);
}

bool VelmarClient::update_group_info(const std::optional<Json>& body_list) {
  Json body = Json::object();
  body[TASK_NAME] = task_name_;
  if (body_list && body_list->is_array() && !body_list->empty()) {
    body[GROUP_INFO_LIST] = *body_list;
  } else {
    // Absent, empty and non-array lists share this one value, so the key is never left out.
    body[GROUP_INFO_LIST] = "";
  }
  return post_to_velmar(GROUP_INFO_URL, body);
}

bool VelmarClient::update_deadlock_info(const Json& data) {
  LOG_DEBUG("%s", to_json_text(data));
  return post_to_velmar(DEADLOCK_INFO_URL, data);
}

}  // namespace agent
