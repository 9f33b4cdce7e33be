// A plain workload for the tests, run under the real lldb-server.
//
// It takes no options, so any argument reaches it untouched. When TEST_WORKLOAD_RECORD
// names a file, it writes "pid N" and then one "argv TEXT" line per argument into it
// (through a temporary name, so a reader never sees half a file). Then it waits in
// workload_wait() for up to 60 seconds and exits 0.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

void write_record(const char* path, int argc, char** argv) {
  const std::string temporary = std::string(path) + ".tmp";
  {
    std::ofstream file(temporary);
    file << "pid " << getpid() << "\n";
    for (int i = 0; i < argc; ++i) file << "argv " << argv[i] << "\n";
  }
  rename(temporary.c_str(), path);
}

}  // namespace

// Kept out of line and named, so a debugger has a recognisable frame to stop in.
__attribute__((noinline)) void workload_wait() {
  for (int second = 0; second < 60; ++second) sleep(1);
}

int main(int argc, char** argv) {
  if (const char* record = getenv("TEST_WORKLOAD_RECORD")) write_record(record, argc, argv);
  workload_wait();
  return 0;
}
