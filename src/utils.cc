#include "utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"
#include "unique_fd.h"

namespace agent {

namespace {

// Empties the directory open as `dir_fd`, never following a symbolic link.
void remove_contents(int dir_fd) {
  const int listing_fd = ::dup(dir_fd);
  if (listing_fd < 0) return;
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    ::close(listing_fd);
    return;
  }
  while (dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (::unlinkat(dir_fd, name, 0) == 0) continue;
    if (errno != EISDIR && errno != EPERM) continue;
    // O_NOFOLLOW: a link that replaced the directory meanwhile is not entered.
    UniqueFd child(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) continue;
    remove_contents(child.get());
    ::unlinkat(dir_fd, name, AT_REMOVEDIR);
  }
  ::closedir(dir);
}

}  // namespace

void delete_dir(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return;
  remove_contents(dir.get());
  ::rmdir(path.c_str());
}

bool delete_file(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  const int error = errno;
  if (error == ENOENT || error == EISDIR || error == EPERM) {
    struct stat st {};
    const bool is_dir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (error == ENOENT || is_dir) {
      LOG_DEBUG("[Errno %s] %s: '%s'", error == ENOENT ? ENOENT : EISDIR,
                std::strerror(error == ENOENT ? ENOENT : EISDIR), path);
      return true;
    }
  }
  return false;
}

}  // namespace agent
