// The descriptors a test stand-in holds, as "fd N TARGET" lines, for the record files the
// tests read to check what a process was handed.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

inline std::string describe_open_fds() {
  std::ostringstream out;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return out.str();
  // The listing's own descriptor is no descriptor of the process's.
  const int own = dirfd(dir);
  std::vector<int> fds;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  closedir(dir);
  for (int fd : fds) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    out << "fd " << fd << " " << (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") << "\n";
  }
  return out.str();
}
