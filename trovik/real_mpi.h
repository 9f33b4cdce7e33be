// Finding the real MPI entry points behind libtrovik.so's wrappers.
//
// A C wrapper MPI_X calls the MPI's PMPI_X. Linked programs have it in the global
// scope; Python's mpi4py (and any program that dlopen()s its MPI with RTLD_LOCAL)
// does not: its libmpi is loaded privately, and the wrapper, preloaded and global,
// is still what the program's MPI_X binds to. So where the global lookup finds
// nothing, the loaded objects are searched one by one (dl_iterate_phdr, then
// dlopen(RTLD_NOLOAD) and dlsym of each) for the first that has PMPI_Init, and that
// library is asked from then on, for the ABI's symbols too.
//
// An MPI with no PMPI_X at all has no profiling interface to stand between: its own
// MPI_X (the next definition after this library's) is called instead, and the library
// stays inert (real_function() says why once, on standard error).
//
// A Fortran wrapper calls the next definition of its own symbol (RealSymbol): the MPI's
// Fortran binding, whatever C entry point that calls in turn.
#pragma once

#include <atomic>
#include <cstddef>

#include "calls.gen.h"

namespace trovik {

// Looks `symbol` up in the process, then in the MPI library found privately loaded;
// nullptr when neither has it. Any thread.
void* lookup_mpi_symbol(const char* symbol);

// The real entry point behind the C wrapper of `call`: PMPI_X, or MPI_X where the MPI
// has no PMPI_X; nullptr when the process has no such function at all. Cached.
void* find_real_c(Call call);

// Whether every C wrapper found its PMPI_X so far: false once one had to fall back on
// the MPI's own MPI_X (the library then traces nothing).
bool profiling_interface_found();

template <typename Fn>
Fn real_function(Call call) {
  extern std::atomic<void*> g_real_c[kCallCount];
  void* fn = g_real_c[static_cast<size_t>(call)].load(std::memory_order_relaxed);
  if (fn == nullptr) fn = find_real_c(call);
  return reinterpret_cast<Fn>(fn);
}

// The next definition of a Fortran symbol that this library exports itself.
class RealSymbol {
 public:
  explicit constexpr RealSymbol(const char* name) : name_(name) {}
  RealSymbol(const RealSymbol&) = delete;
  RealSymbol& operator=(const RealSymbol&) = delete;

  template <typename Fn>
  Fn get() {
    void* fn = fn_.load(std::memory_order_relaxed);
    if (fn == nullptr) fn = find();
    return reinterpret_cast<Fn>(fn);
  }
  const char* name() const { return name_; }

 private:
  void* find();

  const char* name_;
  std::atomic<void*> fn_{nullptr};
};

}  // namespace trovik
