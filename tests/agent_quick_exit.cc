// The agent as the end-to-end tests of whole jobs run it: the same program as
// src/main.cc, but its final wait after the rank has ended is one second instead of
// five minutes, so that a test sees the job end at its launcher, with the exit status
// the launcher reports, within seconds. Test-only: the shipped agent always waits
// Agent::FINAL_WAIT.
#include <unistd.h>

#include <cstdio>

#include "agent.h"

// Seconds of the final wait; the build of agent_short_wait chooses more.
#ifndef FINAL_WAIT_SECONDS
#define FINAL_WAIT_SECONDS 1.0
#endif

int main(int argc, char** argv) {
  const int status = agent::agent_main(argc, argv, FINAL_WAIT_SECONDS);
  std::fflush(stdout);
  std::fflush(stderr);
  // As in src/main.cc: the node master's threads are never stopped.
  _exit(status);
}
