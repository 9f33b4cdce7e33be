#include <unistd.h>

#include <cstdio>

#include "agent.h"

int main(int argc, char** argv) {
  const int status = agent::agent_main(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // Threads of the node master are never stopped; end without running destructors
  // under them.
  _exit(status);
}
