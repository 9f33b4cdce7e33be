// The MPI ABIs libtrovik.so understands, side by side, and the one a process
// turns out to have.
//
// The library is one build for every MPI: it includes no mpi.h and links no
// libmpi. What it must know of an MPI's binary interface (handle widths,
// predefined handles, special ranks, MPI_Status's layout, the "ignore" and
// "in place" addresses) is written down here by hand, one AbiDescription per
// ABI; tests compiled against each MPI's own mpi.h check every value.
//
// Handles reach the wrappers as Handle, an integer as wide as a pointer. On
// x86-64 and AArch64 Linux an argument of either width travels in a register or
// an 8-byte stack slot, so a wrapper declared with Handle receives a pointer
// handle (Open MPI) whole and a 32-bit handle (MPICH) in the low half, the upper
// half undefined: Abi::handle() masks it. Passed on unchanged, either reaches
// the real function as its caller gave it.
//
// Which ABI a process has is decided once, after the real MPI_Init, from the
// symbols the process exports (recognise()); an MPI that matches no description,
// or more than one, leaves the library inert. Abi is then read-only and may be
// used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "event.h"

#if !defined(__LP64__) || !(defined(__x86_64__) || defined(__aarch64__))
#error "libtrovik.so passes MPI handles on as pointer-wide integers, which needs x86-64 or AArch64 Linux"
#endif

namespace trovik {

using Handle = uintptr_t;

// A predefined handle: a constant, or the address of an object the MPI library
// exports (Open MPI's ompi_mpi_comm_world and the like).
struct Predefined {
  Handle value = 0;
  const char* symbol = nullptr;  // when not null, the handle is this symbol's address
};

// Where an MPI keeps a Fortran MPI_STATUS_IGNORE: the address of `symbol`, or with
// `deref` the pointer stored there (a variable the MPI sets when Fortran starts).
struct FortranIgnore {
  const char* symbol = nullptr;
  bool deref = false;
};

inline constexpr size_t kMaxFortranIgnores = 3;

struct AbiDescription {
  const char* name;
  // Exported by every MPI of this ABI and by no other: the process has this ABI
  // when it has this symbol.
  const char* marker_symbol;
  size_t handle_size;  // sizeof MPI_Comm, MPI_Datatype, MPI_Request, MPI_Op
  size_t status_size;
  size_t status_source_offset;
  size_t status_tag_offset;
  size_t status_error_offset;
  uintptr_t status_ignore;    // MPI_STATUS_IGNORE as an address
  uintptr_t statuses_ignore;  // MPI_STATUSES_IGNORE
  uintptr_t in_place;         // MPI_IN_PLACE
  int any_source;
  int any_tag;
  int proc_null;
  int root;
  int undefined;
  // Whether a communicator's Fortran handle is the handle itself (MPI_Comm_c2f
  // is then a macro of mpi.h, not a function of the library).
  bool fortran_handle_is_handle;
  Predefined comm_world;
  Predefined comm_null;
  Predefined datatype_null;
  Predefined request_null;
  // The Fortran bindings (mpif.h, `use mpi` and `use mpi_f08` alike): a status is an
  // array of this many integers (MPI_F_STATUS_SIZE), MPI_SOURCE and MPI_TAG at these
  // indices (MPI_F_SOURCE, MPI_F_TAG); MPI_REQUEST_NULL; MPI_STATUS_IGNORE's places.
  size_t fortran_status_size;
  size_t fortran_status_source;
  size_t fortran_status_tag;
  int32_t fortran_request_null;
  FortranIgnore fortran_status_ignore[kMaxFortranIgnores];
};

// Open MPI 4.x (and its derivatives: handles are pointers to exported objects).
inline constexpr AbiDescription kOpenMpi{
    .name = "Open MPI",
    .marker_symbol = "ompi_mpi_comm_world",
    .handle_size = 8,
    .status_size = 24,  // MPI_SOURCE, MPI_TAG, MPI_ERROR, _cancelled, size_t _ucount
    .status_source_offset = 0,
    .status_tag_offset = 4,
    .status_error_offset = 8,
    .status_ignore = 0,
    .statuses_ignore = 0,
    .in_place = 1,
    .any_source = -1,
    .any_tag = -1,
    .proc_null = -2,
    .root = -4,
    .undefined = -32766,
    .fortran_handle_is_handle = false,
    .comm_world = {0, "ompi_mpi_comm_world"},
    .comm_null = {0, "ompi_mpi_comm_null"},
    .datatype_null = {0, "ompi_mpi_datatype_null"},
    .request_null = {0, "ompi_request_null"},
    .fortran_status_size = 6,  // and 2 of them _ucount
    .fortran_status_source = 0,
    .fortran_status_tag = 1,
    .fortran_request_null = 0,
    // One common block for mpif.h, `use mpi` and `use mpi_f08`.
    .fortran_status_ignore = {{"mpi_fortran_status_ignore_", false}},
};

// MPICH and the MPIs of its ABI (Intel MPI, MVAPICH, Cray MPICH, ...): handles
// are 32-bit integers with fixed values. MPIR_Dup_fn is what their mpi.h names
// MPI_DUP_FN, so every program of this ABI may link against it.
inline constexpr AbiDescription kMpich{
    .name = "MPICH",
    .marker_symbol = "MPIR_Dup_fn",
    .handle_size = 4,
    .status_size = 20,  // count_lo, count_hi_and_cancelled, MPI_SOURCE, MPI_TAG, MPI_ERROR
    .status_source_offset = 8,
    .status_tag_offset = 12,
    .status_error_offset = 16,
    .status_ignore = 1,
    .statuses_ignore = 1,
    .in_place = static_cast<uintptr_t>(-1),
    .any_source = -2,
    .any_tag = -1,
    .proc_null = -1,
    .root = -3,
    .undefined = -32766,
    .fortran_handle_is_handle = true,
    .comm_world = {0x44000000, nullptr},
    .comm_null = {0x04000000, nullptr},
    .datatype_null = {0x0c000000, nullptr},
    .request_null = {0x2c000000, nullptr},
    .fortran_status_size = 5,
    .fortran_status_source = 2,
    .fortran_status_tag = 3,
    .fortran_request_null = 0x2c000000,
    // mpif.h's and `use mpi`'s (in a common block, set at the first Fortran call), and
    // `use mpi_f08`'s.
    .fortran_status_ignore = {{"MPI_F_STATUS_IGNORE", true}, {"MPI_F08_STATUS_IGNORE", true},
                              {"MPIR_F08_MPI_STATUS_IGNORE_OBJ", false}},
};

inline constexpr const AbiDescription* kKnownAbis[] = {&kOpenMpi, &kMpich};

// The largest MPI_Status of the known ABIs, for a status of the library's own.
inline constexpr size_t kMaxStatusSize = 32;
static_assert(kOpenMpi.status_size <= kMaxStatusSize && kMpich.status_size <= kMaxStatusSize);
// Likewise in Fortran integers.
inline constexpr size_t kMaxFortranStatusSize = 8;
static_assert(kOpenMpi.fortran_status_size <= kMaxFortranStatusSize &&
              kMpich.fortran_status_size <= kMaxFortranStatusSize);

// Looks a symbol up in the process; nullptr when there is none.
using SymbolLookup = void* (*)(const char* symbol);

// The description whose marker the process has, or nullptr when it has none of
// them or more than one.
const AbiDescription* recognise(SymbolLookup lookup);

// An ABI made concrete for this process: its predefined handles resolved.
class Abi {
 public:
  // Resolves `description`'s predefined handles; false when one is missing.
  bool resolve(const AbiDescription& description, SymbolLookup lookup);

  const AbiDescription& description() const { return *description_; }

  // The handle a wrapper received, its undefined upper half cleared.
  Handle handle(Handle received) const { return received & mask_; }
  // The handle at `at` (an MPI_Request in the caller's memory, say).
  Handle load(const void* at) const {
    Handle value = 0;
    std::memcpy(&value, at, description_->handle_size);  // little-endian: the low bytes
    return value;
  }
  const void* element(const void* array, int index) const {
    return static_cast<const char*>(array) + static_cast<size_t>(index) * description_->handle_size;
  }

  Handle comm_world() const { return comm_world_; }
  bool is_null_comm(Handle comm) const { return comm == comm_null_; }
  bool is_null_datatype(Handle type) const { return type == datatype_null_; }
  bool is_null_request(Handle request) const { return request == 0 || request == request_null_; }

  bool status_ignored(const void* status) const {
    return reinterpret_cast<uintptr_t>(status) == description_->status_ignore;
  }
  bool statuses_ignored(const void* statuses) const {
    return reinterpret_cast<uintptr_t>(statuses) == description_->statuses_ignore;
  }
  bool in_place(const void* buffer) const { return reinterpret_cast<uintptr_t>(buffer) == description_->in_place; }

  int status_source(const void* status) const { return field(status, description_->status_source_offset); }
  int status_tag(const void* status) const { return field(status, description_->status_tag_offset); }

  // A rank as given or received: the special ranks as kAnySource, kProcNull or
  // kRootRank (event.h), any other value unchanged.
  int32_t rank_or_name(int rank) const {
    if (rank == description_->any_source) return kAnySource;
    if (rank == description_->proc_null) return kProcNull;
    if (rank == description_->root) return kRootRank;
    return rank;
  }
  int32_t tag_or_name(int tag) const { return tag == description_->any_tag ? kAnyTag : tag; }
  bool is_undefined(int value) const { return value == description_->undefined; }

 private:
  static int field(const void* status, size_t offset) {
    int value;
    std::memcpy(&value, static_cast<const char*>(status) + offset, sizeof value);
    return value;
  }

  const AbiDescription* description_ = &kOpenMpi;
  Handle mask_ = ~Handle{0};
  Handle comm_world_ = 0;
  Handle comm_null_ = 0;
  Handle datatype_null_ = 0;
  Handle request_null_ = 0;
};

// The ABI of this process, once MPI_Init has recognised it (read-only after that).
const Abi& process_abi();

}  // namespace trovik
