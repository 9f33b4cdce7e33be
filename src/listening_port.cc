#include "listening_port.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "unique_fd.h"

namespace agent {

namespace {

// The states the checks ask for: a listening socket, and a connection that a server
// accepted (established, or closed by its peer and not yet by the server).
constexpr unsigned kListenStates = 1U << TCP_LISTEN;
constexpr unsigned kConnectedStates = (1U << TCP_ESTABLISHED) | (1U << TCP_CLOSE_WAIT);

// Reads the whole file at `path` into `text`; 0, or the errno of the failure.
int read_whole(const std::string& path, std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// The next blank-separated field of `line` from `at` on; empty at the end.
std::string_view next_field(std::string_view line, std::size_t& at) {
  while (at < line.size() && line[at] == ' ') ++at;
  const std::size_t start = at;
  while (at < line.size() && line[at] != ' ') ++at;
  return line.substr(start, at - start);
}

// Appends the inodes of the sockets in a /proc/net/tcp table whose local port is `port`
// and whose state is one of `states` (bits of the TCP states). Each line: "sl
// local_address rem_address st ... uid timeout inode ...", the address as HEX:PORT and
// the state in hexadecimal.
void inodes_on_port(std::string_view table, int port, unsigned states, std::vector<unsigned long long>& inodes) {
  std::size_t line_start = table.find('\n');  // the header
  while (line_start != std::string_view::npos && line_start + 1 < table.size()) {
    const std::size_t line_end = table.find('\n', line_start + 1);
    const std::string_view line = table.substr(line_start + 1, line_end == std::string_view::npos
                                                                   ? std::string_view::npos
                                                                   : line_end - line_start - 1);
    line_start = line_end;
    std::size_t at = 0;
    next_field(line, at);  // sl
    const std::string_view local = next_field(line, at);
    next_field(line, at);  // rem_address
    const std::string state_text(next_field(line, at));
    char* end = nullptr;
    const long state = std::strtol(state_text.c_str(), &end, 16);
    if (*end != '\0' || state <= 0 || state >= 32 || (states & (1U << state)) == 0) continue;
    const std::size_t colon = local.rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string port_text(local.substr(colon + 1));
    if (std::strtol(port_text.c_str(), &end, 16) != port || *end != '\0') continue;
    for (int skip = 0; skip < 5; ++skip) next_field(line, at);  // tx:rx tr:when retrnsmt uid timeout
    const std::string inode_text(next_field(line, at));
    const unsigned long long inode = std::strtoull(inode_text.c_str(), &end, 10);
    if (*end == '\0' && inode != 0) inodes.push_back(inode);
  }
}

// Asks the kernel (sock_diag) for the inodes of this network namespace's TCP sockets
// on local port `port` in one of `states`. Only the sockets in those states are walked
// (for listening sockets, however many connections the node has). False when the kernel
// does not answer (no sock_diag).
bool ask_inodes(int port, unsigned states, std::vector<unsigned long long>& inodes) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return false;
  for (const int family : {AF_INET, AF_INET6}) {
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = static_cast<unsigned char>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = states;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
      sent = ::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof message)) return false;
    alignas(nlmsghdr) char buffer[16384];
    for (bool done = false; !done;) {
      const ssize_t received = ::recv(fd.get(), buffer, sizeof buffer, 0);
      if (received < 0 && errno == EINTR) continue;
      if (received <= 0) return false;
      auto length = static_cast<unsigned int>(received);
      for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
           header = NLMSG_NEXT(header, length)) {
        if (header->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        // A family the kernel cannot dump (no IPv6) answers with an error.
        if (header->nlmsg_type == NLMSG_ERROR) {
          if (family == AF_INET) return false;
          done = true;
          break;
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        if (ntohs(socket->id.idiag_sport) == port && socket->idiag_inode != 0) inodes.push_back(socket->idiag_inode);
      }
    }
  }
  return true;
}

// The number of a descriptor of `pid` that is one of the sockets `inodes` (its inode in
// `*inode`), or -1 when it holds none of them.
int descriptor_of_one_of(pid_t pid, const std::vector<unsigned long long>& inodes,
                         unsigned long long* inode_found = nullptr) {
  const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return -1;
  int held = -1;
  static constexpr std::string_view kSocket = "socket:[";
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const ssize_t length = ::readlinkat(::dirfd(listing), entry->d_name, target, sizeof target - 1);
    if (length <= static_cast<ssize_t>(kSocket.size())) continue;
    const std::string_view link(target, static_cast<std::size_t>(length));
    if (link.substr(0, kSocket.size()) != kSocket) continue;
    target[length] = '\0';
    char* end = nullptr;
    const unsigned long long inode = std::strtoull(target + kSocket.size(), &end, 10);
    if (*end != ']') continue;
    if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
      held = std::atoi(entry->d_name);
      if (inode_found != nullptr) *inode_found = inode;
      break;
    }
  }
  ::closedir(listing);
  return held;
}

bool holds_one_of(pid_t pid, const std::vector<unsigned long long>& inodes) {
  return descriptor_of_one_of(pid, inodes) >= 0;
}

// The socket at `path` ("socket:[INODE]"), or 0.
unsigned long long socket_inode_at(const std::string& path) {
  char target[64];
  const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
  static constexpr std::string_view kSocket = "socket:[";
  if (length <= static_cast<ssize_t>(kSocket.size())) return 0;
  target[length] = '\0';
  if (std::string_view(target, kSocket.size()) != kSocket) return 0;
  char* end = nullptr;
  const unsigned long long inode = std::strtoull(target + kSocket.size(), &end, 10);
  return *end == ']' ? inode : 0;
}

}  // namespace

PortHolding listening_on_port(pid_t pid, int port, std::string* why) {
  std::vector<unsigned long long> asked;
  if (ask_inodes(port, kListenStates, asked)) {
    // Another process's listener on the port (another job's server) is among them too.
    if (asked.empty()) return PortHolding::kNotListening;
    return holds_one_of(pid, asked) ? PortHolding::kListening : PortHolding::kNotListening;
  }
  return listening_on_port_from_proc(pid, port, why);
}

namespace {

// The sockets of `pid`'s network namespace on `port` in one of `states`, read from its
// /proc tables. kUnknown (with `why`) when they cannot be read; kNotListening when the
// process is gone.
PortHolding proc_inodes(pid_t pid, int port, unsigned states, std::vector<unsigned long long>& inodes,
                        std::string* why) {
  const std::string base = "/proc/" + std::to_string(pid) + "/net/";
  bool read_one = false;
  for (const char* table : {"tcp", "tcp6"}) {
    std::string text;
    const int error = read_whole(base + table, text);
    if (error == 0) {
      read_one = true;
      inodes_on_port(text, port, states, inodes);
    } else if (error != ENOENT) {  // ENOENT: no IPv6 on this node, or the process is gone
      if (why != nullptr) *why = "cannot read '" + base + table + "': " + std::strerror(error);
      return PortHolding::kUnknown;
    }
  }
  if (!read_one) {
    // A process that has ended has no /proc entry; without /proc nothing can be told.
    if (::access("/proc/self/net/tcp", R_OK) == 0) return PortHolding::kNotListening;
    if (why != nullptr) *why = "cannot read '" + base + "tcp': " + std::strerror(errno);
    return PortHolding::kUnknown;
  }
  return PortHolding::kListening;  // read
}

// The inodes of the TCP sockets on `port` in one of `states`, from the kernel or else
// from `pid`'s /proc tables. False, with `why`, when neither can tell.
bool inodes_of(pid_t pid, int port, unsigned states, std::vector<unsigned long long>& inodes, std::string* why) {
  if (ask_inodes(port, states, inodes)) return true;
  inodes.clear();
  return proc_inodes(pid, port, states, inodes, why) != PortHolding::kUnknown;
}

}  // namespace

PortHolding listening_on_port_from_proc(pid_t pid, int port, std::string* why) {
  std::vector<unsigned long long> inodes;
  const PortHolding read = proc_inodes(pid, port, kListenStates, inodes, why);
  if (read != PortHolding::kListening) return read;
  // Another process's listener on the port (another job's server) is in the table too.
  if (inodes.empty()) return PortHolding::kNotListening;
  return holds_one_of(pid, inodes) ? PortHolding::kListening : PortHolding::kNotListening;
}

bool connected_on_port(pid_t pid, int port) {
  std::vector<unsigned long long> inodes;
  return inodes_of(pid, port, kConnectedStates, inodes, nullptr) && !inodes.empty() && holds_one_of(pid, inodes);
}

bool TakenListener::held_by(pid_t pid) const {
  if (!socket || server_fd < 0) return false;
  return socket_inode_at("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(server_fd)) == inode;
}

UniqueFd listen_on_port(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  const int on = 1;
  // A connection of the server's session may still linger on the port (TIME_WAIT).
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 5) != 0) {
    return UniqueFd();
  }
  return fd;
}

TakenListener take_listener(pid_t pid, int port, std::string* why) {
  TakenListener taken;
  std::vector<unsigned long long> inodes;
  if (!inodes_of(pid, port, kListenStates, inodes, why)) return taken;
  unsigned long long inode = 0;
  const int fd = inodes.empty() ? -1 : descriptor_of_one_of(pid, inodes, &inode);
  if (fd < 0) {
    if (why != nullptr) *why = "it holds no socket listening on port " + std::to_string(port);
    return taken;
  }
  const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)));
  // The copy is close-on-exec; it is the very socket, not a new one on the same port.
  UniqueFd copy(pidfd ? static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), fd, 0u)) : -1);
  if (!copy) {
    if (why != nullptr) *why = std::string("cannot take its descriptor: ") + std::strerror(errno);
    return taken;
  }
  struct stat status {};
  // The descriptor may have been closed and its number reused between the look and the
  // copy.
  if (::fstat(copy.get(), &status) != 0 || status.st_ino != inode) {
    if (why != nullptr) *why = "its socket changed while it was taken";
    return taken;
  }
  taken.socket = std::move(copy);
  taken.server_fd = fd;
  taken.inode = inode;
  return taken;
}

}  // namespace agent
