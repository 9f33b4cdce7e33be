#include "real_mpi.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace trovik {

std::atomic<void*> g_real_c[kCallCount];

namespace {

constinit std::atomic<void*> g_private_mpi{nullptr};  // a dlopen() handle of the MPI library found privately loaded
constinit std::atomic<bool> g_pmpi_missing{false};

// This library, to tell its own symbols from the MPI's.
bool is_ours(void* address) {
  Dl_info mine{}, theirs{};
  static const int anchor = 0;
  if (dladdr(&anchor, &mine) == 0 || dladdr(address, &theirs) == 0) return false;
  return mine.dli_fbase == theirs.dli_fbase;
}

struct Search {
  const char* symbol;
  void* handle = nullptr;  // the object's, when it defines the symbol (not as ours)
  void* found = nullptr;
};

int search_object(dl_phdr_info* info, size_t, void* data) {
  Search& search = *static_cast<Search*>(data);
  if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
  void* handle = dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return 0;
  void* found = dlsym(handle, search.symbol);
  if (found != nullptr && !is_ours(found)) {
    search.handle = handle;
    search.found = found;
    return 1;  // keeps the reference: the library stays loaded as long as we use it
  }
  dlclose(handle);
  return 0;
}

// The first loaded object, other than this library, that defines `symbol`.
void* search_loaded(const char* symbol, void** handle) {
  Search search{symbol};
  dl_iterate_phdr(search_object, &search);
  if (handle != nullptr) *handle = search.handle;
  return search.found;
}

void* private_mpi() {
  void* handle = g_private_mpi.load(std::memory_order_acquire);
  if (handle != nullptr) return handle;
  if (search_loaded("PMPI_Init", &handle) == nullptr) return nullptr;
  void* expected = nullptr;
  if (!g_private_mpi.compare_exchange_strong(expected, handle, std::memory_order_acq_rel)) {
    dlclose(handle);
    handle = expected;
  }
  return handle;
}

void say_once(const char* what, const char* name) {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  char line[256];
  const int length = std::snprintf(line, sizeof line, "libtrovik.so: %s %s; this rank's MPI calls are not traced.\n",
                                   what, name);
  if (length <= 0) return;
  ssize_t ignored = ::write(STDERR_FILENO, line, std::min(static_cast<size_t>(length), sizeof line - 1));
  (void)ignored;
}

}  // namespace

void* lookup_mpi_symbol(const char* symbol) {
  void* found = dlsym(RTLD_DEFAULT, symbol);
  if (found != nullptr) return found;
  void* mpi = private_mpi();
  return mpi != nullptr ? dlsym(mpi, symbol) : nullptr;
}

void* find_real_c(Call call) {
  const CallInfo& info = kCalls[static_cast<size_t>(call)];
  void* fn = lookup_mpi_symbol(info.pmpi_name);
  if (fn == nullptr) {
    // No profiling interface: the MPI's own function, wherever it is but here.
    fn = dlsym(RTLD_NEXT, info.name);
    if (fn == nullptr) fn = search_loaded(info.name, nullptr);
    if (fn != nullptr) {
      g_pmpi_missing.store(true, std::memory_order_relaxed);
      say_once("this MPI has no profiling interface: found no", info.pmpi_name);
    }
  }
  if (fn != nullptr) g_real_c[static_cast<size_t>(call)].store(fn, std::memory_order_relaxed);
  return fn;
}

bool profiling_interface_found() { return !g_pmpi_missing.load(std::memory_order_relaxed); }

void* RealSymbol::find() {
  void* fn = dlsym(RTLD_NEXT, name_);
  if (fn == nullptr || is_ours(fn)) fn = search_loaded(name_, nullptr);
  if (fn != nullptr) fn_.store(fn, std::memory_order_relaxed);
  return fn;
}

}  // namespace trovik
