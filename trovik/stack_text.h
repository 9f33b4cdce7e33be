// The stack item of a deadlock record: where in the program the blocked call was
// made, as one more "key:value" item that the node master's collector and parser
// take like any other.
//
//   ;stack:<frame>|<frame>|...          innermost first, at most kMaxFrames
//   <frame>  = <function>[,<where>]
//   <where>  = <file>@<line>            where the program has line information
//            | <module>+0x<offset>      else: the file's name and the address in it
//   "...<n>"                            in place of n frames left out of a long stack
//
// The first frame is the MPI call itself, named as the program called it
// ("MPI_Recv", no place): the frames inside MPI and inside this library are not
// shown. The last is `main`: what the C runtime runs before it is the same in every
// rank. A thread that is not the main thread ends at its start routine's callers
// instead. <file> and <module> are base names; <offset> is hexadecimal.
//
// What the collector does to texts decides the encoding: it cuts items at ";" and
// each item at ":" (skipping one with two ":"), cuts texts at every "deadlock" and
// files a text holding "operation" as traces, and needs valid UTF-8. So in each
// field the bytes "%", ";", ":", "|", "," and "@", white space and control bytes,
// and every byte of 0x80 or above become "%" and two hexadecimal digits, and so does
// the first letter of either keyword ("%6Fperation", "%64eadlock"): decoding the
// %XX escapes gives the names back exactly, C++ names ("ns::f(int, char)") included.
// A field is cut at kMaxField bytes of its own before it is encoded, the whole item
// at kMaxStackItem bytes (frames are then left out from the middle, the outermost
// few kept).
#pragma once

#include <cstddef>
#include <cstdint>

namespace trovik {

inline constexpr size_t kMaxFrames = 32;       // frames written, "..." included
inline constexpr size_t kMaxField = 128;       // bytes of a name before encoding, its NUL included
inline constexpr size_t kMaxStackItem = 2048;  // ";stack:" and the frames, its NUL included
inline constexpr size_t kOuterFramesKept = 8;  // of a stack too long, the outermost frames kept

// One frame as it is written: a function ("" when unknown, written "??") and where:
// a file and line when `line` > 0, else a module and an offset when `module` is not
// empty, else nothing.
struct Frame {
  char function[kMaxField]{};
  char file[kMaxField]{};
  int line = 0;
  char module[kMaxField]{};
  uint64_t offset = 0;
};

// Copies `text` into a field (kMaxField bytes), cut to fit and NUL-terminated.
void set_field(char* field, const char* text);

// Writes ";stack:" and `frames` (innermost first, `count` of them) to `out`, which
// holds kMaxStackItem bytes; returns the length written (0 when `count` is 0).
size_t write_stack_item(const Frame* frames, size_t count, char* out);

}  // namespace trovik
