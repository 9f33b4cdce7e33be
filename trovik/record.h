// The texts libtrovik.so writes to the node master's collector.
//
// Trace record, one per completed call:
//   operation:<call>;rank:<r>[;<call items>][;comm:<c>;comm_size:<n>];start:<s>;duration_us:<d>[;error:<e>][;dropped:<k>]
// Deadlock record, one per call blocked for too long:
//   deadlock;rank:<r>;call:<call>[;request:<q>][;peer:<p>][;source:<s>][;root:<o>][;tag:<t>][;comm:<c>][;win:<n>]
//           [;waits_for:<list>];tid:<thread>;start:<s>;waited:<w>[;stack:<frames>]
// (the stack item is stack_text.h's, written after format_deadlock's text)
//
// The call items, in this order when present: request (the call that made the
// request a wait or test completed), peer, source, root, tag, count, datatype,
// flag, index, outcount. The communicator is left out where the call has none (the
// waits and tests of a request whose making was not seen); win names a one-sided
// call's window. A wait on several requests lists those it still waits for in
// waits_for, each the call that made it with its peer and tag or its root
// ("MPI_Irecv(peer=1,tag=5)+MPI_Ibcast(root=0)", "unknown" for one whose making was
// not seen, "+N_more" past the first eight); tid is the blocked thread's kernel id.
//
// <s> is the call's start in seconds since the epoch with six decimals, <d>
// microseconds with three, <w> seconds with three. <c> is the communicator's name,
// or comm_<Fortran handle> for one without a name. Ranks and tags are numbers, or
// MPI_ANY_SOURCE, MPI_PROC_NULL, MPI_ROOT and MPI_ANY_TAG by name. <k> counts the
// calls left out just before this one: over the rank's budget, or dropped because
// the writer fell behind.
//
// The collector cuts texts at every "operation" (traces) and "deadlock"
// (deadlock records) and reads items "key:value" separated by ";". So no value
// holds ";" or ":", and only a record's first item holds either keyword: names
// that MPI or the program chose are cleaned by clean_name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "event.h"
#include "watch.h"

namespace trovik {

// The longest record the functions below write, with its terminating NUL.
inline constexpr size_t kMaxRecord = 1024;

// Copies `name` into `out` (kNameSize bytes) keeping letters, digits and "_.+-",
// turning every other byte into "_", and capitalising the keywords ("Operation",
// "Deadlock") so that the collector does not cut the record there. An empty name
// gives "".
void clean_name(const char* name, char* out);

// Writes the trace record of `event` to `out` (kMaxRecord bytes); returns its
// length. `realtime_offset_ns` turns the event's monotonic start into wall-clock
// time; `dropped`, when not 0, is added as the last item.
size_t format_trace(const Event& event, int rank, int64_t realtime_offset_ns, uint64_t dropped, char* out);

// Writes the deadlock record of the blocked call `finding`, blocked since
// finding.event.start_ns, `now_ns` being the monotonic time now. Every item of a
// finding is written here.
size_t format_deadlock(const Finding& finding, int rank, int64_t realtime_offset_ns, int64_t now_ns, char* out);

}  // namespace trovik
