// The names of communicators and windows as a thread of the rank has seen them.
//
// A record names its communicator ("comm:MPI_COMM_WORLD", or comm_<Fortran handle> for
// one without a name), and a deadlock finding must name it too, long after the call
// began. Asking MPI for the name and size at every call would cost more than the rest
// of a wrapper, so each thread keeps the last few it met, keyed by handle (a Fortran
// handle with kFortranKey set, so that the two bindings never meet). A lookup that
// hits costs a few loads; a miss asks MPI once, on the calling thread.
//
// A name may change (MPI_Comm_set_name) and a freed handle may come back for another
// communicator: the wrappers of the calls that do either bump a process-wide epoch
// (forget_names()), which makes every thread ask again.
//
// An entry stays where it is while its thread is inside a call: the watch points at it
// and the writer thread reads it (watch.h says how that read is checked).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "event.h"
#include "mpi_abi.h"

namespace trovik {

// Set in a key made from a Fortran handle.
inline constexpr Handle kFortranKey = Handle{1} << 63;

struct NameEntry {
  Handle key = 0;       // 0: empty
  uint32_t epoch = 0;
  int32_t size = 0;     // the communicator's size; -1 when not known (windows)
  int32_t index = 0;    // the Fortran handle, shown when there is no name
  char name[kNameSize]{};
};

// What an entry is for: asking MPI for a communicator's or a window's name.
enum class NameKind : uint8_t { kComm, kWin };

class NameCache {
 public:
  static constexpr size_t kEntries = 8;

  // The entry of `key` (a C handle, or a Fortran one with kFortranKey), asking MPI
  // when this thread has not seen it since the last forget_names(). Calling thread.
  const NameEntry* find(Handle key, NameKind kind) {
    NameEntry& entry = entries_[kind == NameKind::kWin ? kEntries - 1 : slot(key)];
    if (entry.key == key && entry.epoch == current_epoch()) return &entry;
    fill(entry, key, kind);
    return &entry;
  }

  static uint32_t current_epoch() { return epoch_.load(std::memory_order_relaxed); }
  static void forget_all() { epoch_.fetch_add(1, std::memory_order_relaxed); }

 private:
  // Pointers and MPICH's small integers alike spread over the first entries (the last
  // is the window's).
  static size_t slot(Handle key) { return static_cast<size_t>((key * 0x9E3779B97F4A7C15u) >> 61) % (kEntries - 1); }
  static void fill(NameEntry& entry, Handle key, NameKind kind);

  static constinit inline std::atomic<uint32_t> epoch_{1};
  NameEntry entries_[kEntries];
};

// Makes every thread ask MPI again for the names it knows. Any thread.
inline void forget_names() { NameCache::forget_all(); }

}  // namespace trovik
