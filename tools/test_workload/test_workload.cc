// A plain workload for the tests, run under the real lldb-server.
//
// It takes no options, so any argument reaches it untouched. When TEST_WORKLOAD_RECORD
// names a file, it writes "pid N", then one "argv TEXT" line per argument and one
// "fd N TARGET" line per open descriptor (TARGET its /proc/self/fd link) into it
// (through a temporary name, so a reader never sees half a file). When PMI_FD names a
// descriptor, it writes "pmi PID" and a line feed to it, as an MPI rank speaks first to
// its launcher there. It prints "test_workload PID running" on standard output. Then it
// waits in workload_wait() for up to 60 seconds and exits 0.

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/open_fds.h"

namespace {

void write_record(const char* path, int argc, char** argv) {
  // Listed before the record file is opened, which is no descriptor of the workload's own.
  std::ostringstream text;
  text << "pid " << getpid() << "\n";
  for (int i = 0; i < argc; ++i) text << "argv " << argv[i] << "\n";
  text << describe_open_fds();
  const std::string temporary = std::string(path) + ".tmp";
  std::ofstream(temporary) << text.str();
  rename(temporary.c_str(), path);
}

void greet_launcher(const char* fd_text) {
  const std::string line = "pmi " + std::to_string(getpid()) + "\n";
  ssize_t ignored = write(atoi(fd_text), line.data(), line.size());
  (void)ignored;
}

}  // namespace

// Kept out of line and named, so a debugger has a recognisable frame to stop in.
__attribute__((noinline)) void workload_wait() {
  for (int second = 0; second < 60; ++second) sleep(1);
}

int main(int argc, char** argv) {
  if (const char* record = getenv("TEST_WORKLOAD_RECORD")) write_record(record, argc, argv);
  if (const char* fd = getenv("PMI_FD")) greet_launcher(fd);
  printf("test_workload %d running\n", static_cast<int>(getpid()));
  fflush(stdout);
  workload_wait();
  return 0;
}
