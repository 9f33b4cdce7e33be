#include "stack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#if defined(__x86_64__)
// Called, never inlined, from the frame that stays on the stack during the call:
// what it stores is that frame's state at the return address. It changes no
// register a callee must keep, so those are still the caller's.
asm(R"(
        .text
        .globl  trovik_capture_registers
        .hidden trovik_capture_registers
        .type   trovik_capture_registers, @function
trovik_capture_registers:
        .cfi_startproc
        endbr64
        movq    (%rsp), %rax
        movq    %rax, 0(%rdi)
        leaq    8(%rsp), %rax
        movq    %rax, 8(%rdi)
        movq    %rbp, 16(%rdi)
        movq    %rbx, 24(%rdi)
        movq    %r12, 32(%rdi)
        movq    %r13, 40(%rdi)
        movq    %r14, 48(%rdi)
        movq    %r15, 56(%rdi)
        ret
        .cfi_endproc
        .size   trovik_capture_registers, .-trovik_capture_registers
)");
#else
extern "C" void trovik_capture_registers(trovik::Registers* out) { out->pc = 0; }
#endif

namespace trovik {
namespace {

// The functions of libdw this file uses, looked up once at the first finding.
struct Libdw {
  decltype(&dwfl_begin) begin;
  decltype(&dwfl_end) end;
  decltype(&dwfl_errmsg) errmsg;
  decltype(&dwfl_report_begin) report_begin;
  decltype(&dwfl_report_end) report_end;
  decltype(&dwfl_linux_proc_report) proc_report;
  decltype(&dwfl_linux_proc_find_elf) proc_find_elf;
  decltype(&dwfl_attach_state) attach_state;
  decltype(&dwfl_getthread_frames) getthread_frames;
  decltype(&dwfl_frame_pc) frame_pc;
  decltype(&dwfl_thread_state_registers) state_registers;
  decltype(&dwfl_thread_state_register_pc) state_register_pc;
  decltype(&dwfl_addrmodule) addrmodule;
  decltype(&dwfl_module_info) module_info;
  decltype(&dwfl_module_getelf) module_getelf;
  decltype(&dwfl_module_addrinfo) module_addrinfo;
  decltype(&dwfl_module_getsrc) module_getsrc;
  decltype(&dwfl_lineinfo) lineinfo;
  decltype(&dwfl_module_build_id) module_build_id;
};

void say_once(const char* what) {
  static bool said = false;  // writer thread only
  if (said) return;
  said = true;
  char line[512];
  int length = std::snprintf(line, sizeof line, "libtrovik.so: %s; deadlock findings carry no stack.\n", what);
  if (length > 0) {
    ssize_t ignored = ::write(STDERR_FILENO, line, std::min(static_cast<size_t>(length), sizeof line - 1));
    (void)ignored;
  }
}

// libdw, or nullptr (said once) when it cannot be loaded.
const Libdw* libdw() {
  static Libdw functions;
  static int state = 0;  // 0 not tried, 1 loaded, -1 missing; writer thread only
  if (state != 0) return state > 0 ? &functions : nullptr;
  state = -1;
  void* library = dlopen("libdw.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    char what[400];
    std::snprintf(what, sizeof what, "cannot load libdw.so.1 (%s)", why != nullptr ? why : "not found");
    say_once(what);
    return nullptr;
  }
  bool complete = true;
  auto find = [&](auto& pointer, const char* name) {
    pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(dlsym(library, name));
    complete = complete && pointer != nullptr;
  };
  find(functions.begin, "dwfl_begin");
  find(functions.end, "dwfl_end");
  find(functions.errmsg, "dwfl_errmsg");
  find(functions.report_begin, "dwfl_report_begin");
  find(functions.report_end, "dwfl_report_end");
  find(functions.proc_report, "dwfl_linux_proc_report");
  find(functions.proc_find_elf, "dwfl_linux_proc_find_elf");
  find(functions.attach_state, "dwfl_attach_state");
  find(functions.getthread_frames, "dwfl_getthread_frames");
  find(functions.frame_pc, "dwfl_frame_pc");
  find(functions.state_registers, "dwfl_thread_state_registers");
  find(functions.state_register_pc, "dwfl_thread_state_register_pc");
  find(functions.addrmodule, "dwfl_addrmodule");
  find(functions.module_info, "dwfl_module_info");
  find(functions.module_getelf, "dwfl_module_getelf");
  find(functions.module_addrinfo, "dwfl_module_addrinfo");
  find(functions.module_getsrc, "dwfl_module_getsrc");
  find(functions.lineinfo, "dwfl_lineinfo");
  find(functions.module_build_id, "dwfl_module_build_id");
  if (!complete) {
    say_once("libdw.so.1 lacks functions this library needs");
    return nullptr;
  }
  state = 1;
  return &functions;
}

// Separate debug information by build id, as Debian's -dbgsym packages install it;
// never a download.
int find_debuginfo(Dwfl_Module* module, void**, const char*, Dwarf_Addr, const char*, const char*, GElf_Word,
                   char** debuginfo_file_name) {
  const unsigned char* bits = nullptr;
  GElf_Addr vaddr = 0;
  int length = libdw()->module_build_id(module, &bits, &vaddr);
  if (length < 2 || length > 64) return -1;
  char path[64 + 2 * 64 + 16];
  int at = std::snprintf(path, sizeof path, "/usr/lib/debug/.build-id/%02x/", bits[0]);
  for (int i = 1; i < length && at > 0 && static_cast<size_t>(at) + 3 < sizeof path; ++i) {
    at += std::snprintf(path + at, sizeof path - static_cast<size_t>(at), "%02x", bits[i]);
  }
  std::snprintf(path + at, sizeof path - static_cast<size_t>(at), ".debug");
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  *debuginfo_file_name = strdup(path);
  return fd;
}

const Libdw* g_dw = nullptr;  // set while a StackReader exists; writer thread only

Dwfl* as_dwfl(void* dwfl) { return static_cast<Dwfl*>(dwfl); }

constexpr pid_t kThread = 1;  // the one "thread" the unwinder is shown: the captured state

pid_t next_thread(Dwfl*, void*, void** thread_argp) {
  if (*thread_argp != nullptr) return 0;
  *thread_argp = thread_argp;  // anything but null: the next call ends the list
  return kThread;
}

bool read_memory(Dwfl*, Dwarf_Addr address, Dwarf_Word* result, void*) {
  iovec local{result, sizeof *result};
  iovec remote{reinterpret_cast<void*>(address), sizeof *result};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof *result);
}

const Registers* g_unwinding = nullptr;  // what the unwinding in progress starts from

bool set_initial_registers(Dwfl_Thread* thread, void*) {
  const Registers& r = *g_unwinding;
  // DWARF's numbers on x86-64: rbx 3, rbp 6, rsp 7, r12 to r15 12 to 15.
  const Dwarf_Word bx = r.bx;
  const Dwarf_Word bp_sp[] = {r.bp, r.sp};
  const Dwarf_Word high[] = {r.r12, r.r13, r.r14, r.r15};
  if (!g_dw->state_registers(thread, 3, 1, &bx) || !g_dw->state_registers(thread, 6, 2, bp_sp) ||
      !g_dw->state_registers(thread, 12, 4, high)) {
    return false;
  }
  g_dw->state_register_pc(thread, r.pc);
  return true;
}

const Dwfl_Thread_Callbacks kThreadCallbacks = {next_thread, nullptr, read_memory, set_initial_registers,
                                                nullptr, nullptr};

int take_frame(Dwfl_Frame* state, void* arg) {
  auto& out = *static_cast<StackPcs*>(arg);
  Dwarf_Addr pc = 0;
  bool activation = false;
  if (out.count >= StackPcs::kMaxPcs || !g_dw->frame_pc(state, &pc, &activation) || pc == 0) return DWARF_CB_ABORT;
  out.pc[out.count] = pc;
  out.activation[out.count] = activation;
  ++out.count;
  return DWARF_CB_OK;
}

std::string_view base_name(const char* path) {
  if (path == nullptr) return {};
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

void copy_field(char* field, std::string_view text) {
  size_t length = std::min(text.size(), kMaxField - 1);
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
}

// The function's name as a person reads it: C++ names demangled, a symbol's version
// left out ("__libc_start_main@@GLIBC_2.34").
void set_function(char* field, const char* given) {
  if (given == nullptr) return;
  char plain_name[kMaxField];
  copy_field(plain_name, std::string_view(given, strcspn(given, "@")));
  const char* name = plain_name;
  if (name[0] == '_' && name[1] == 'Z') {
    int status = 0;
    char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status == 0 && plain != nullptr) {
      copy_field(field, std::string_view(plain));
      std::free(plain);
      return;
    }
    std::free(plain);
  }
  copy_field(field, std::string_view(name));
}

// A frame of MPI rather than of the program: one of this library's, an MPI entry
// point (C: MPI_X or PMPI_X), or any frame of an MPI library's module (libmpi*,
// which holds the Fortran entry points too).
// A name a program calls MPI by, in any binding: MPI_X, PMPI_X, mpi_x_, MPI_X (Fortran).
bool entry_name(std::string_view function) {
  auto starts = [&](std::string_view prefix) {
    if (function.size() <= prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(function[i])) != prefix[i]) return false;
    }
    return true;
  };
  return starts("mpi_") || starts("pmpi_");
}

// What the C runtime runs before main: a stack whose main has no name ends before it.
bool c_runtime(std::string_view function) {
  return function == "__libc_start_call_main" || function == "__libc_start_main" || function == "_start";
}

bool in_mpi(const Frame& frame, bool own_module) {
  std::string_view function(frame.function);
  std::string_view module(frame.module);
  const bool entry = function.starts_with("MPI_") || function.starts_with("PMPI_");
  return own_module || (entry && function.size() > 4) || module.starts_with("libmpi") || module.starts_with("libpmpi");
}

}  // namespace

StackReader::StackReader(const void* own_code) {
  g_dw = libdw();
  if (g_dw == nullptr) return;
  static char* no_debuginfo_path = nullptr;
  static const Dwfl_Callbacks callbacks = {g_dw->proc_find_elf, find_debuginfo, nullptr, &no_debuginfo_path};
  Dwfl* dwfl = g_dw->begin(&callbacks);
  if (dwfl == nullptr) return;
  g_dw->report_begin(dwfl);
  if (g_dw->proc_report(dwfl, getpid()) != 0 || g_dw->report_end(dwfl, nullptr, nullptr) != 0) {
    say_once("cannot read this process's modules");
    g_dw->end(dwfl);
    return;
  }
  dwfl_ = dwfl;
  // This library's own frames are told by their module.
  Dwfl_Module* own = own_code != nullptr ? g_dw->addrmodule(dwfl, reinterpret_cast<uintptr_t>(own_code)) : nullptr;
  if (own != nullptr) {
    g_dw->module_info(own, nullptr, &own_module_, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

StackReader::~StackReader() {
  if (dwfl_ != nullptr) g_dw->end(as_dwfl(dwfl_));
}

void StackReader::unwind(const Registers& registers, StackPcs& out) {
  out.count = 0;
  if (dwfl_ == nullptr || registers.pc == 0) return;
  if (!attached_) {
    attached_ = g_dw->attach_state(as_dwfl(dwfl_), nullptr, getpid(), &kThreadCallbacks, nullptr);
    if (!attached_) return;
  }
  g_unwinding = &registers;
  g_dw->getthread_frames(as_dwfl(dwfl_), kThread, take_frame, &out);
  g_unwinding = nullptr;
}

size_t StackReader::describe(const StackPcs& pcs, const char* call, Frame* frames) {
  if (dwfl_ == nullptr) return 0;
  Dwfl* dwfl = as_dwfl(dwfl_);
  // Every frame named, then cut: from the outermost frame of MPI out to main.
  size_t count = 0;
  size_t first = 0;   // the program's call into MPI, or the innermost frame
  size_t last = pcs.count;
  bool seen_mpi = false;
  bool first_own = false;  // the call's outermost frame is one of this library's
  for (size_t i = 0; i < pcs.count; ++i) {
    Frame& frame = frames[count] = Frame{};
    // A return address belongs to the call before it.
    const Dwarf_Addr pc = pcs.activation[i] ? pcs.pc[i] : pcs.pc[i] - 1;
    Dwfl_Module* module = g_dw->addrmodule(dwfl, pc);
    bool own = false;
    if (module != nullptr) {
      Dwarf_Addr start = 0;
      const char* name = g_dw->module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
      own = own_module_ != 0 && start == own_module_;
      copy_field(frame.module, base_name(name));
      Dwarf_Addr bias = 0;
      if (g_dw->module_getelf(module, &bias) == nullptr) bias = start;
      frame.offset = pcs.pc[i] - bias;
      GElf_Off offset = 0;
      GElf_Sym symbol{};
      set_function(frame.function, g_dw->module_addrinfo(module, pc, &offset, &symbol, nullptr, nullptr, nullptr));
      if (Dwfl_Line* line = g_dw->module_getsrc(module, pc)) {
        int number = 0;
        const char* file = g_dw->lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr);
        if (file != nullptr && number > 0) {
          copy_field(frame.file, base_name(file));
          frame.line = number;
        }
      }
    }
    if (count > 0 && c_runtime(frame.function)) {
      last = i;
      break;
    }
    ++count;
    if (in_mpi(frame, own)) {
      first = i;
      seen_mpi = true;
      first_own = own;
    }
    if (std::string_view(frame.function) == "main") {
      last = i + 1;
      break;
    }
  }
  if (!seen_mpi) first = 0;
  count = std::min(count, last) - first;
  std::memmove(frames, frames + first, count * sizeof(Frame));
  if (seen_mpi && count > 0) {  // the call, by the name the program called it
    frames[0].file[0] = frames[0].module[0] = '\0';
    frames[0].line = 0;
    // Where the library's entry point handed on to a helper of its own (a tail call):
    // the call's own name.
    if (first_own && !entry_name(frames[0].function) && call != nullptr) copy_field(frames[0].function, call);
  }
  return count;
}

}  // namespace trovik
