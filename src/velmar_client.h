// VelmarClient: the one way reports leave the agent.
//
// On the node master every body is posted to the central server through the HTTPS
// client component, and what the server does not take is kept and sent again
// (outbox.h); on any other agent the same JSON text is written, with no path, to the
// node master's socket. Created once by the Agent and kept for the life of the process.
// On the node master the main, report and status threads call it at once.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "clock.h"
#include "https_component.h"
#include "json_text.h"
#include "node_master.h"
#include "outbox.h"
#include "uds_client.h"

namespace agent {

class VelmarClient {
 public:
  static inline const std::string AGENT_ROOT_URL = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent";
  static inline const std::string RANK_INFO_URL = AGENT_ROOT_URL + "/rank_info/";
  static inline const std::string GROUP_INFO_URL = AGENT_ROOT_URL + "/group_info/";
  static inline const std::string DEADLOCK_INFO_URL = AGENT_ROOT_URL + "/deadlock/";

  // Status codes of a rank-status record.
  static constexpr int STATUS_RUNNING = 1;
  static constexpr int STATUS_FAILED = 2;

  // Attempts at the node master's socket before a non-master says what it waits for.
  static constexpr int WAIT_REPORT_ATTEMPTS = 5;

  // `node_master` null: this is the node master, which posts through `https` (not owned;
  // must outlive the client). Otherwise connects to the socket that `node_master` finds
  // and keeps the connection once `node_master` accepts its listener, retrying every
  // second (on `clock`) until it succeeds, however long that takes; once, after
  // WAIT_REPORT_ATTEMPTS attempts, a WARNING says which socket it waits for and why.
  // Should the node master say that it could not start, an ERROR says why, and the
  // client stays unconnected (connected() false).
  VelmarClient(std::string ip, std::string port, NodeMasterSocket* node_master, std::string task_name,
               HttpsComponent* https, Clock& clock);

  VelmarClient(const VelmarClient&) = delete;
  VelmarClient& operator=(const VelmarClient&) = delete;

  // Turns `data` into JSON text and posts it to `url` (node master) or writes it to
  // the socket (others). Returns whether it was accepted / written; a body that the
  // server did not take may still be kept and delivered later (outbox.h).
  bool post_to_velmar(const std::string& url, const Json& data);

  // Node master: posts what the server has not taken yet (Outbox::resend()), and says
  // at the end what it never took (Outbox::report_undelivered()). Nothing elsewhere.
  void resend_undelivered();
  void report_undelivered();
  // Node master: why the last post that the server did not take failed; empty elsewhere.
  std::string last_failure() const;

  // One rank-status record for this agent: `lldb_server_port` is an integer, "" after
  // a failed launch, or null when the global rank is absent.
  bool update_rank_info(const Json& lldb_server_port, const std::string& msg, int status = STATUS_RUNNING);
  bool batch_update_rank_info(const Json& data);
  // No list, or an empty one, sends "group_info_list": "" (the connection probe).
  bool update_group_info(const std::optional<Json>& body_list = std::nullopt);
  bool update_deadlock_info(const Json& data);

  const std::string& task_name() const { return task_name_; }
  // False on a non-master whose node master could not start.
  bool connected() const { return https_ != nullptr || uds_client_ != nullptr; }

 private:
  std::string ip_;
  std::string port_;
  std::string task_name_;
  HttpsComponent* https_;
  std::unique_ptr<UDSClient> uds_client_;
  std::unique_ptr<Outbox> outbox_;  // node master only
};

}  // namespace agent
