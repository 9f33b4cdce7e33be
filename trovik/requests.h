// The nonblocking and persistent requests of a rank, remembered with the call that made
// them, so that a wait or test can name what it completes ("request:MPI_Irecv;peer:1")
// and a deadlock finding what a blocked wait waits for.
//
// A direct-mapped table without a lock: a request that lands on a taken slot replaces
// what was there, which is then just not known. Any thread may remember, recall and
// forget; the writer thread recalls while making a finding. Each slot is a small
// seqlock: its writers take it with one exchange, so that two threads that make
// requests of the same slot at once never mix their descriptions, and a reader that
// sees the slot change while it reads throws its copy away.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "event.h"
#include "mpi_abi.h"

namespace trovik {

// A request as the table knows it: the C handle, or the Fortran one with kFortranKey
// (names.h) set. 0 is no request (no ABI has a request handle 0).
using RequestKey = Handle;

struct RequestInfo {
  Call call = Call::kInit;
  bool persistent = false;
  uint16_t items = 0;    // which of peer, tag, root are known (event.h's kPeer, kTag, kRoot)
  int32_t peer = 0;
  int32_t tag = 0;
  int32_t root = 0;
  Handle comm = 0;       // the communicator's key (names.h), 0 when none
};

// Remembers `key` as made by `info`. Any thread.
void remember_request(RequestKey key, const RequestInfo& info);

// What is known of `key`; false when nothing is. Any thread.
bool recall_request(RequestKey key, RequestInfo& info);

// Forgets `key` unless it is persistent: a completed request's handle is free to come
// back for another. Any thread.
void forget_request(RequestKey key);

}  // namespace trovik
