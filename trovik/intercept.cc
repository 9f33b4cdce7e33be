/*
 * Supplies the slower half of a traced or request-making call: it asks MPI for names, carries a
 * request's description from the call that made it to the one that completes it, and builds the
 * Event that is queued. The MPI functions used for this are looked up by their PMPI names at first
 * use and cached. A non-blocking call stores peer, tag, root and communicator key under its
 * request; recall() merges them into a later call's in-flight state, and publish() copies that
 * state out. Fortran handles arrive tagged with kFortranKey and are converted just before MPI is
 * asked.
 */
#include "intercept.h"

#include <atomic>

namespace trovik {

// The MPI calls the library makes itself, declared for their types only; each is
// looked up as the wrappers' real functions are.
namespace {

// Relaxed order is enough because the cached value is only a function address: threads that race
// here look up the same name and store the same result. A failed lookup leaves null, so it is
// tried again at the next call, and callers must test for null.
template <typename Fn>
Fn own_call(const char* name, std::atomic<void*>& cache) {
  void* fn = cache.load(std::memory_order_relaxed);
  if (fn == nullptr) {
    fn = lookup_mpi_symbol(name);
    cache.store(fn, std::memory_order_relaxed);
  }
  return reinterpret_cast<Fn>(fn);
}

#define OWN_CALL(name, type)                           \
  type name() {                                        \
    static constinit std::atomic<void*> cache{nullptr}; \
    return own_call<type>("P" #name, cache);           \
  }

using NameFn = int (*)(Handle, char*, int*);
using SizeFn = int (*)(Handle, int*);
using C2fFn = int (*)(Handle);
using F2cFn = Handle (*)(int);
OWN_CALL(MPI_Comm_get_name, NameFn)
OWN_CALL(MPI_Comm_size, SizeFn)
OWN_CALL(MPI_Comm_c2f, C2fFn)
OWN_CALL(MPI_Comm_f2c, F2cFn)
OWN_CALL(MPI_Win_get_name, NameFn)
OWN_CALL(MPI_Win_f2c, F2cFn)
OWN_CALL(MPI_Type_get_name, NameFn)
OWN_CALL(MPI_Type_f2c, F2cFn)

// The C handle of a Fortran one: the handle itself where the ABI makes it so.
Handle to_c(Handle fortran, F2cFn convert) {
  // Keeps the low 32 bits only, which drops the kFortranKey mark from a cache key.
  const int value = static_cast<int32_t>(static_cast<uint32_t>(fortran));
  // Going back through uint32_t prevents sign extension: 0x84000004 stays that value instead of
  // becoming 0xffffffff84000004.
  if (g_abi.description().fortran_handle_is_handle) return static_cast<uint32_t>(value);
  return convert != nullptr ? convert(value) : 0;
}

void ask_name(NameFn ask, Handle handle, char* out) {
  int length = 0;
  if (ask == nullptr || ask(handle, out, &length) != kSuccess) length = 0;
  // Lengths 1 to 63 are terminated at their end; a failed call, or a length of 0 or from 64 up,
  // gives the empty name.
  out[length > 0 && length < static_cast<int>(kNameSize) ? length : 0] = '\0';
}

}  // namespace

void NameCache::fill(NameEntry& entry, Handle key, NameKind kind) {
  const bool fortran = (key & kFortranKey) != 0;
  entry.key = key;
  entry.epoch = current_epoch();
  // A size of -1 means unknown; a window entry keeps it, as does a communicator whose size cannot
  // be read.
  entry.size = -1;
  entry.index = 0;
  if (kind == NameKind::kWin) {
    const Handle win = fortran ? to_c(key, MPI_Win_f2c()) : key;
    ask_name(MPI_Win_get_name(), win, entry.name);
    return;
  }
  const Handle comm = fortran ? to_c(key, MPI_Comm_f2c()) : key;
  ask_name(MPI_Comm_get_name(), comm, entry.name);
  int size = -1;
  if (SizeFn ask = MPI_Comm_size(); ask == nullptr || ask(comm, &size) != kSuccess) size = -1;
  entry.size = size;
  if (fortran) {
    entry.index = static_cast<int32_t>(static_cast<uint32_t>(key));
  } else if (g_abi.description().fortran_handle_is_handle) {
    entry.index = static_cast<int32_t>(comm);
  } else if (C2fFn c2f = MPI_Comm_c2f(); c2f != nullptr) {
    entry.index = c2f(comm);
  }
}

void Intercept::made_request(RequestKey key, bool persistent) {
  const InFlight& call = f();
  RequestInfo info;
  info.call = call.call;
  info.persistent = persistent;
  info.items = call.items & (kPeer | kTag | kRoot);
  info.peer = call.peer;
  info.tag = call.tag;
  info.root = call.root;
  // The key is kept, not the NameEntry, because recall() searches the name cache of the thread
  // that completes the request; 0 stands for no communicator.
  info.comm = (call.items & kComm) ? comm_key_ : 0;
  remember_request(key, info);
}

// For an unknown key nothing changes, so kRequest stays unset and received() answers false. It
// must therefore run before completed() if a receive's source and tag are to be read.
void Intercept::recall(RequestKey key) {
  RequestInfo info;
  if (!recall_request(key, info)) return;
  InFlight& call = f();
  call.items |= kRequest | info.items;
  call.request_call = info.call;
  call.peer = info.peer;
  call.tag = info.tag;
  call.root = info.root;
  if (info.comm != 0) {
    comm_key_ = info.comm;
    call.comm = state_->names.find(info.comm, NameKind::kComm);
    call.items |= kComm;
  }
}

// Called by the destructor before depth is lowered, so a wrapper reached from here passes its call
// on. The duration was fixed in returned() and excludes the name query below.
void Intercept::publish() {
  const InFlight& call = f();
  Event event;
  event.call = call.call;
  event.request_call = call.request_call;
  event.items = call.items;
  event.peer = call.peer;
  event.tag = call.tag;
  event.root = call.root;
  event.source = call.source;
  event.count = call.count;
  event.flag = call.flag;
  event.index = call.index;
  event.outcount = call.outcount;
  event.error = call.error;
  event.start_ns = precise_start_ns_;
  event.duration_ns = duration_ns_;
  if ((call.items & kComm) && call.comm != nullptr) {
    std::memcpy(event.comm, call.comm->name, kNameSize);
    event.comm_size = call.comm->size;
    event.comm_index = call.comm->index;
  }
  if ((call.items & kWin) && call.win != nullptr) std::memcpy(event.win, call.win->name, kNameSize);
  if (call.items & kDatatype) {
    const Handle type = call.datatype_fortran ? to_c(call.datatype, MPI_Type_f2c()) : call.datatype;
    if (type == 0 || g_abi.is_null_datatype(type)) {
      // Withdraws only the datatype: items of kCount | kDatatype, 8 + 16 = 24, become 8.
      event.items &= static_cast<uint16_t>(~kDatatype);
    } else {
      ask_name(MPI_Type_get_name(), type, event.datatype);
    }
  }
  publish_event(event);
}

bool fortran_status_ignored(const void* status) {
  // Where this MPI keeps its Fortran MPI_STATUS_IGNOREs, learnt at the first Fortran
  // call after MPI_Init: MPICH sets one of them only when its Fortran side starts.
  static constinit std::atomic<bool> known{false};
  static constinit const void* places[kMaxFortranIgnores]{};
  if (!known.load(std::memory_order_acquire)) {
    static constinit std::atomic<bool> learning{false};
    // One thread wins the exchange and fills the table; the others spin until its release store of
    // `known` makes the plain pointers in `places` visible to them.
    if (!learning.exchange(true, std::memory_order_acq_rel)) {
      const AbiDescription& abi = g_abi.description();
      for (size_t i = 0; i < kMaxFortranIgnores && abi.fortran_status_ignore[i].symbol != nullptr; ++i) {
        void* at = lookup_mpi_symbol(abi.fortran_status_ignore[i].symbol);
        // A symbol that is missing stays null here and is skipped in the comparison below.
        if (at != nullptr && abi.fortran_status_ignore[i].deref) at = *static_cast<void**>(at);
        places[i] = at;
      }
      known.store(true, std::memory_order_release);
    } else {
      while (!known.load(std::memory_order_acquire)) {
      }
    }
  }
  if (status == nullptr) return true;
  for (const void* place : places) {
    if (place != nullptr && place == status) return true;
  }
  return false;
}

void no_real_fortran(const RealSymbol&, void* ierr) {
  if (ierr != nullptr) *static_cast<int32_t*>(ierr) = kNoRealFunction;
}

}  // namespace trovik
