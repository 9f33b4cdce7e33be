// Where a blocked MPI call was made: the stack of the thread that made it, for its
// deadlock record (stack_text.h gives the text).
//
// What a call pays: as a blocking call begins, capture_registers() copies the return
// address, the stack pointer and the six registers a callee must keep (nine stores,
// no system call, no signal) of the wrapper's frame into its thread's state (watch.h).
// Nothing else happens, unless the call is still blocked when the watch finds it: then
// the writer thread unwinds the blocked thread's stack from that copy, in this
// process. The frames from the wrapper outwards do not change until the call returns,
// so no signal has to stop the thread and no lock to hold it: its system calls, signal
// mask and handlers are never touched, and a thread that blocks every signal is read
// the same way; whether the call stayed in flight while it was read is checked after.
//
// The unwinding and the names come from elfutils' libdw, loaded with dlopen at the
// first finding only: a rank that never has one never maps it, and the library
// links nothing it did not link before. Memory is read with process_vm_readv, so a
// damaged stack ends the unwinding instead of the process. Without libdw on the node
// (Debian's libdw1) findings carry no stack, and the library says so once on
// standard error. Function names come from the symbol tables (C++ names demangled),
// file and line from the DWARF line tables, of the module itself or of a separate
// debug file under /usr/lib/debug/.build-id; no debuginfod server is ever asked.
// Frames of inlined functions are not told apart from the function they are in.
//
// x86-64 only: elsewhere capture_registers() leaves the copy empty and findings
// carry no stack.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stack_text.h"

namespace trovik {

// What the unwinding starts from: the state of the frame that called
// capture_registers(), as it will be once that call has returned.
struct Registers {
  uint64_t pc = 0;  // the return address into that frame; 0 when nothing was captured
  uint64_t sp = 0;
  uint64_t bp = 0;
  uint64_t bx = 0;
  uint64_t r12 = 0;
  uint64_t r13 = 0;
  uint64_t r14 = 0;
  uint64_t r15 = 0;
};

// Fills `out` for the calling frame. The frame that calls it must be the one that
// stays on the stack while the blocking call runs (call both from one function).
extern "C" void trovik_capture_registers(Registers* out);

// A stack as unwound: the program counter of each frame, innermost first.
struct StackPcs {
  static constexpr size_t kMaxPcs = 96;
  uint64_t pc[kMaxPcs]{};
  bool activation[kMaxPcs]{};  // the frame is executing at pc (not returning to it)
  size_t count = 0;
};

// The stacks of one round of findings. Writer thread only; one at a time.
class StackReader {
 public:
  // Loads libdw (once per process) and notes the modules the process has mapped now.
  // The frames of the module that holds `own_code` (this library) count as MPI's.
  explicit StackReader(const void* own_code = reinterpret_cast<const void*>(&trovik_capture_registers));
  ~StackReader();
  StackReader(const StackReader&) = delete;
  StackReader& operator=(const StackReader&) = delete;

  // False without libdw, or when the process's modules could not be read.
  bool ready() const { return dwfl_ != nullptr; }

  // Unwinds from `registers` into `out`. What is read is the stack only if the thread
  // that captured `registers` stayed inside the frame that captured them until this
  // returned: the caller checks that afterwards (watch.h, still_in_call) and otherwise
  // throws `out` away. Reading is safe either way (process_vm_readv).
  void unwind(const Registers& registers, StackPcs& out);

  // Names the frames of `pcs` (which need not be on any stack any more) as a
  // finding shows them: from the program's call into MPI, named by the function it
  // called (`call` where that frame is a helper of this library's), out to `main`, or
  // to the C runtime's frames where main has no name (see stack_text.h). Returns how
  // many went into `frames` (which holds StackPcs::kMaxPcs).
  size_t describe(const StackPcs& pcs, const char* call, Frame* frames);

 private:
  void* dwfl_ = nullptr;
  bool attached_ = false;
  uint64_t own_module_ = 0;  // the start of this library's module
};

}  // namespace trovik
