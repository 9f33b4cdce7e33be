#include "debugger_sessions.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <climits>
#include <cstring>

#include "log.h"
#include "process_tree.h"

namespace agent {

namespace {

bool readable(const pollfd& fd) { return (fd.revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

// Waits until one of `fds` is ready, at most `seconds` (forever when negative); EINTR
// counts as a wake.
void wait_for_any(pollfd* fds, nfds_t count, double seconds) {
  int timeout = -1;
  if (seconds >= 0) {
    const double ms = std::ceil(seconds * 1000.0);
    timeout = ms >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
  }
  for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
  ::poll(fds, count, timeout);
}

// "10.250.0.30:41822", or "an unknown peer" for an address of another family.
std::string address_text(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "an unknown peer";
}

// Takes the next connection off `listener`, and its peer's address as accept saw it (a
// peer that has reset since has none left to ask for); invalid when none is pending.
UniqueFd accept_one(int listener, std::string* peer) {
  sockaddr_storage address{};
  socklen_t length;
  int fd;
  do {
    length = sizeof address;
    fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  UniqueFd connection(fd);
  if (connection) *peer = address_text(address);
  return connection;
}

// True once the peer of `connection` has sent something; false when it closes first,
// or says nothing within FIRST_WORDS_WAIT seconds.
bool asks_first(int connection) {
  pollfd fd{connection, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&fd, 1, static_cast<int>(FIRST_WORDS_WAIT * 1000));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  char byte;
  ssize_t n;
  do {
    n = ::recv(connection, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// Closes `connection` with a reset, so that its debugger hears at once that it is not
// served (as from a server that stopped listening).
void reset(UniqueFd connection) {
  const linger abort{1, 0};
  ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

// The last non-empty line of what a server wrote.
std::string last_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  const std::size_t newline = text.rfind('\n');
  return newline == std::string::npos ? text : text.substr(newline + 1);
}

}  // namespace

std::string rank_end_message(pid_t pid, int returncode, bool by_agent) {
  std::string message = "The rank's program (pid " + std::to_string(pid) + ") ";
  if (returncode >= 0) {
    message += "exited with status " + std::to_string(returncode);
  } else {
    const char* name = sigdescr_np(-returncode);
    message += "was killed by signal " + std::to_string(-returncode) + " (" +
               (name != nullptr ? name : "unknown signal") + ")";
    if (by_agent) message += ", by its agent as the job was ending";
  }
  return message + ".";
}

SessionSetup session_setup(const LaunchRequest& request, RankLaunch& launch, std::shared_ptr<ChildProcess> first_server,
                           double first_session_poll) {
  SessionSetup setup;
  const auto slash = request.work_directory.rfind('/');
  setup.lldb_server = (slash == std::string::npos ? std::string() : request.work_directory.substr(0, slash)) +
                      "/lldb-server";
  setup.environment = request.environment;
  setup.port = launch.result.port;
  setup.first_port = LLDB_SERVER_PORT_BASE + PORT_NUM_PER_RANK * static_cast<int>(request.local_rank);
  setup.port_count = PORT_NUM_PER_RANK;
  setup.listener = std::move(launch.result.listener);
  setup.rank = launch.workload;
  setup.first_server = std::move(first_server);
  setup.first_accepted = launch.result.accepted_debugger;
  setup.first_session_poll = first_session_poll;
  return setup;
}

DebuggerSessions::DebuggerSessions(SessionSetup setup, RankProcesses& processes, Report report)
    : setup_(std::move(setup)), processes_(processes), report_(std::move(report)) {}

void DebuggerSessions::serve() {
  ChildProcess& rank = *setup_.rank;
  if (setup_.first_server && !setup_.first_server->reaped()) serve_first_session();
  std::shared_ptr<ChildProcess> running;
  if (!rank.wait_ended(0) && !stopping()) {
    // A rank that no server traces any more sits in the stop it started in, or in the
    // first server's; it runs on now, as after any debugger's detach.
    rank.resume();
    if (setup_.listener || bind_own_listener()) {
      report_(setup_.port, ATTACHABLE_MESSAGE, 1);
      running = serve_later_sessions();
    }
  }
  rank.wait();
  // The port is free from here on.
  setup_.listener = TakenListener();
  // The rank ended under its first debugger.
  if (!running && setup_.first_server && !setup_.first_server->reaped()) running = setup_.first_server;
  if (running) {
    const bool killed = !running->wait_ended(SESSION_END_GRACE) && running->kill();
    end_session(*running, killed);
  }
  processes_.reap();
  const int returncode = processes_.returncode().value_or(rank.returncode());
  report_("", rank_end_message(rank.pid(), returncode, stopping() && returncode == -SIGKILL), 2);
}

void DebuggerSessions::serve_first_session() {
  ChildProcess& server = *setup_.first_server;
  ChildProcess& rank = *setup_.rank;
  bool held = setup_.first_accepted;
  // A debugger came before the first server's socket could be taken: it is closed now,
  // and the agent binds the port at once.
  if (held && !setup_.listener) bind_own_listener();
  if (held) report_(setup_.port, HELD_MESSAGE, 1);
  for (;;) {
    if (!held && setup_.listener && !setup_.listener.held_by(server.pid())) {
      held = true;
      LOG_INFO("The debugger server (pid %s) has accepted its debugger.", server.pid());
      report_(setup_.port, HELD_MESSAGE, 1);
    }
    pollfd fds[3] = {{server.pidfd(), POLLIN, 0}, {rank.pidfd(), POLLIN, 0}, {-1, POLLIN, 0}};
    nfds_t count = 2;
    // Until the server has accepted its debugger the connections are its own.
    if (held && setup_.listener) fds[count++].fd = setup_.listener.socket.get();
    wait_for_any(fds, count, !held && setup_.listener ? setup_.first_session_poll : -1);
    if (readable(fds[0]) || readable(fds[1])) break;
    if (count == 3 && readable(fds[2])) refuse_pending("a debugger holds the rank");
  }
  if (server.wait_ended(0)) server.wait();
}

std::shared_ptr<ChildProcess> DebuggerSessions::serve_later_sessions() {
  ChildProcess& rank = *setup_.rank;
  std::shared_ptr<ChildProcess> session;
  for (;;) {
    pollfd fds[3] = {{rank.pidfd(), POLLIN, 0}, {setup_.listener.socket.get(), POLLIN, 0}, {-1, POLLIN, 0}};
    if (session) fds[2].fd = session->pidfd();
    wait_for_any(fds, session ? 3 : 2, -1);
    if (readable(fds[0])) return session;
    if (session && readable(fds[2])) {
      end_session(*session);
      session.reset();
      if (!stopping()) report_(setup_.port, ATTACHABLE_MESSAGE, 1);
    }
    if (!readable(fds[1])) continue;
    if (session) {
      refuse_pending("a debugger holds the rank");
    } else if (stopping()) {
      refuse_pending("the job is ending");
    } else if (const pid_t tracer = tracer_of(rank.pid()); tracer != 0) {
      refuse_pending(tracer > 0 ? "another process traces the rank" : "the rank's state cannot be read");
    } else {
      std::string peer;
      UniqueFd connection = accept_one(setup_.listener.socket.get(), &peer);
      if (!connection) continue;
      // A debugger speaks first; a connection that closes without a word (a check that
      // the port is served, a debugger that gave up while it waited) gets no session,
      // which would stop the rank for nothing.
      if (!asks_first(connection.get())) {
        LOG_INFO("The connection from %s ended without asking for anything: no session.", peer);
        continue;
      }
      session = start_session(std::move(connection), peer);
      if (session) report_(setup_.port, HELD_MESSAGE, 1);
    }
  }
}

std::shared_ptr<ChildProcess> DebuggerSessions::start_session(UniqueFd connection, const std::string& peer) {
  // The session server's standard descriptors are its own.
  if (connection.get() <= STDERR_FILENO) {
    UniqueFd moved(::fcntl(connection.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!moved) {
      LOG_WARNING("Cannot serve the debugger from %s: %s.", peer, std::strerror(errno));
      return nullptr;
    }
    connection = std::move(moved);
  }
  // Blocking again for the server, which reads and writes it as its own.
  const int flags = ::fcntl(connection.get(), F_GETFL);
  if (flags >= 0) ::fcntl(connection.get(), F_SETFL, flags & ~O_NONBLOCK);
  const std::vector<std::string> argv = {setup_.lldb_server, "g", "--fd", std::to_string(connection.get()),
                                         "--attach", std::to_string(setup_.rank->pid())};
  int error = 0;
  // As the first server: no standard input (the rank's), and a process group of its own,
  // so that a launcher's signal to the agent's group does not end it while the rank
  // sits stopped under it.
  std::shared_ptr<ChildProcess> session =
      ChildProcess::start(argv, setup_.environment, &error, /*without_input=*/true, /*own_process_group=*/true,
                          {connection.get()});
  if (!session) {
    LOG_WARNING("Cannot start a debugger session server for the debugger from %s: %s.", peer,
                std::strerror(error));
    return nullptr;
  }
  processes_.hold_server(session);
  // SIGINT or SIGTERM came meanwhile: RankProcesses may have ended the servers it held
  // before this one.
  if (stopping()) session->kill();
  const int number = ++sessions_;
  std::string command;
  for (const auto& arg : argv) command += (command.empty() ? "" : " ") + arg;
  LOG_INFO("Debugger session %s for the debugger from %s, cmd: %s.", number, peer, command);
  return session;
}

void DebuggerSessions::end_session(ChildProcess& session, bool killed) {
  std::string out;
  std::string err;
  // What it wrote comes at its exit; a process it left behind may still hold the pipes.
  session.communicate(SESSION_END_GRACE, &out, &err);
  session.wait();
  if (session.returncode() == 0) {
    LOG_INFO("The debugger server (pid %s) has ended: its debugger let the rank go.", session.pid());
  } else if (killed || stopping()) {
    LOG_INFO("The debugger server (pid %s) was ended by the agent: %s.", session.pid(),
             killed ? "the rank had ended and it still ran" : "the job is ending");
  } else {
    const std::string said = last_line(err);
    LOG_WARNING("The debugger server (pid %s) ended with %s%s%s.", session.pid(),
                session.returncode() > 0 ? "status " + std::to_string(session.returncode())
                                         : "signal " + std::to_string(-session.returncode()),
                said.empty() ? "" : ": ", said);
  }
}

void DebuggerSessions::refuse_pending(const char* why) {
  std::string peer;
  UniqueFd connection = accept_one(setup_.listener.socket.get(), &peer);
  if (!connection) return;
  LOG_INFO("Refused the debugger from %s: %s.", peer, why);
  reset(std::move(connection));
}

bool DebuggerSessions::bind_own_listener() {
  UniqueFd own = listen_on_port(setup_.port);
  int port = setup_.port;
  const int taken = errno;
  for (int k = 0; !own && k < setup_.port_count; ++k) {
    port = setup_.first_port + k;
    if (port != setup_.port) own = listen_on_port(port);
  }
  if (!own) {
    LOG_WARNING("No debugger can attach to the rank again: port %s is taken (%s) and so is every other port of its "
                "range.",
                setup_.port, std::strerror(taken));
    return false;
  }
  if (port == setup_.port) {
    LOG_INFO("The agent now listens on port %s itself, for the rank's further debugger sessions.", port);
  } else {
    LOG_WARNING("Port %s was taken by another process once its debugger server had closed it (%s); the rank's further "
                "debugger sessions are served on port %s.",
                setup_.port, std::strerror(taken), port);
    setup_.port = port;
  }
  setup_.listener = TakenListener();
  setup_.listener.socket = std::move(own);
  return true;
}

}  // namespace agent
