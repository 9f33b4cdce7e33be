// Where a blocked call was made, as the interception library's deadlock records
// tell it: the stack item's text (encoding, bounds), and the real unwinding with
// libdw of a thread that waits, from the registers it captured as its "call" began,
// by another thread, as the library's writer does.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stack.h"
#include "stack_text.h"

namespace {

using trovik::Frame;

Frame frame(const std::string& function, const std::string& file = "", int line = 0, const std::string& module = "",
            uint64_t offset = 0) {
  Frame made;
  trovik::set_field(made.function, function.c_str());
  trovik::set_field(made.file, file.c_str());
  made.line = line;
  trovik::set_field(made.module, module.c_str());
  made.offset = offset;
  return made;
}

std::string item(const std::vector<Frame>& frames) {
  char out[trovik::kMaxStackItem]{};  // nothing is written for no frames
  size_t length = trovik::write_stack_item(frames.data(), frames.size(), out);
  EXPECT_LT(length, trovik::kMaxStackItem);
  EXPECT_EQ(length, std::strlen(out));
  return std::string(out, length);
}

// What a reader of the record does: %XX back to bytes.
std::string decoded(const std::string& text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      plain += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      plain += text[i];
    }
  }
  return plain;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1) {
    pieces.push_back(text.substr(start, at - start));
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

TEST(TrovikStackText, FramesKeepTheirNamesThroughTheCollectorsCuts) {
  struct Case {
    std::vector<Frame> frames;
    std::string expected;
  } cases[] = {
      {{}, ""},
      {{frame("MPI_Recv"), frame("wait_for_left", "hang.c", 15), frame("main", "hang.c", 33)},
       ";stack:MPI_Recv|wait_for_left,hang.c@15|main,hang.c@33"},
      // No line information: the module and the address in it; nothing known: "??".
      {{frame("MPI_Barrier"), frame("solve", "", 0, "libsolver.so", 0x1a2b), frame("", "", 0, "", 0)},
       ";stack:MPI_Barrier|solve,libsolver.so+0x1a2b|??"},
      // What the collector cuts at, what it trims, what is not UTF-8, and the escape itself.
      {{frame("ns::wait<int, long>(int) const", "my file.cc", 7)},
       ";stack:ns%3A%3Await<int%2C%20long>(int)%20const,my%20file.cc@7"},
      {{frame("a;b|c@d%e\tf\xc3\xa9")}, ";stack:a%3Bb%7Cc%40d%25e%09f%C3%A9"},
      // The words the collector sorts by: their first letter escaped.
      {{frame("run_operation", "deadlock.c", 3), frame("operationdeadlock")},
       ";stack:run_%6Fperation,%64eadlock.c@3|%6Fperation%64eadlock"},
      {{frame("Operation_Deadlock")}, ";stack:Operation_Deadlock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::string text = item(c.frames);
    EXPECT_EQ(text, c.expected);
    EXPECT_EQ(text.find("operation"), std::string::npos);
    EXPECT_EQ(text.find("deadlock"), std::string::npos);
    if (text.empty()) continue;
    // One key:value item, and every name back whole once decoded.
    const std::string value = text.substr(std::strlen(";stack:"));
    EXPECT_EQ(value.find_first_of(";: "), std::string::npos);
    std::vector<std::string> frames = split(value, '|');
    ASSERT_EQ(frames.size(), c.frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      const std::string function = c.frames[i].function[0] != '\0' ? c.frames[i].function : "??";
      EXPECT_EQ(decoded(split(frames[i], ',')[0]), function);
    }
  }
}

TEST(TrovikStackText, LongStacksLoseTheirMiddle) {
  // 50 frames: the 23 innermost, how many were left out, the 8 outermost.
  std::vector<Frame> deep;
  for (int i = 0; i < 50; ++i) deep.push_back(frame("f" + std::to_string(i), "deep.c", i + 1));
  std::vector<std::string> frames = split(item(deep).substr(7), '|');
  ASSERT_EQ(frames.size(), trovik::kMaxFrames);
  EXPECT_EQ(frames[0], "f0,deep.c@1");
  EXPECT_EQ(frames[22], "f22,deep.c@23");
  EXPECT_EQ(frames[23], "...19");
  EXPECT_EQ(frames[24], "f42,deep.c@43");
  EXPECT_EQ(frames[31], "f49,deep.c@50");

  // Names that need every byte escaped: fewer frames fit, the call and the outermost first.
  std::vector<Frame> wide;
  for (int i = 0; i < 20; ++i) wide.push_back(frame(std::to_string(i) + std::string(200, ':'), "w.c", i + 1));
  const std::string text = item(wide);
  EXPECT_LT(text.size(), trovik::kMaxStackItem);
  frames = split(text.substr(7), '|');
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames.front().substr(0, 4), "0%3A");
  EXPECT_EQ(frames.back().substr(0, 5), "19%3A");
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](const std::string& f) { return f.starts_with("..."); }), 1);
}

}  // namespace

// A thread that "blocks in MPI": it captures its registers where the library's
// wrapper does and waits until it is let go.
struct Waiter {
  std::mutex mutex;
  std::condition_variable changed;
  bool captured = false;
  bool released = false;
  trovik::Registers registers;
  int call_line = 0;
};

extern "C" __attribute__((noinline)) void MPI_Test_wait(Waiter* waiter) {
  trovik_capture_registers(&waiter->registers);
  std::unique_lock<std::mutex> lock(waiter->mutex);
  waiter->captured = true;
  waiter->changed.notify_all();
  waiter->changed.wait(lock, [&] { return waiter->released; });
}

__attribute__((noinline)) void wait_in_the_program(Waiter* waiter) {
  waiter->call_line = __LINE__ + 1;
  MPI_Test_wait(waiter);
  asm volatile("" ::: "memory");  // no tail call: this frame stays
}

namespace {

TEST(TrovikStack, AWaitingThreadIsReadFromItsCapturedRegisters) {
  Waiter waiter;
  std::thread thread([&] {
    // This thread blocks every signal: no signal is needed to read it.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    wait_in_the_program(&waiter);
  });
  {
    std::unique_lock<std::mutex> lock(waiter.mutex);
    waiter.changed.wait(lock, [&] { return waiter.captured; });
  }
  trovik::StackReader reader(nullptr);
  ASSERT_TRUE(reader.ready()) << "libdw.so.1 (libdw1) is needed";
  trovik::StackPcs pcs;
  reader.unwind(waiter.registers, pcs);
  {
    std::lock_guard<std::mutex> lock(waiter.mutex);
    waiter.released = true;
    waiter.changed.notify_all();
  }
  thread.join();

  // Named after the thread has moved on: only its program counters were needed.
  std::vector<Frame> frames(trovik::StackPcs::kMaxPcs);
  frames.resize(reader.describe(pcs, "MPI_Test_wait", frames.data()));
  std::string text = item(frames);
  SCOPED_TRACE(text);
  ASSERT_GE(frames.size(), 4u);
  EXPECT_STREQ(frames[0].function, "MPI_Test_wait");  // the call, without a place
  EXPECT_EQ(frames[0].line, 0);
  EXPECT_EQ(frames[0].module[0], '\0');
  EXPECT_STREQ(frames[1].function, "wait_in_the_program(Waiter*)");
  EXPECT_STREQ(frames[1].file, "trovik_stack_test.cc");
  EXPECT_EQ(frames[1].line, waiter.call_line);
  // Not the main thread: out to the C library's start of a thread (by module and offset,
  // or by file and line where the C library's debug information is installed).
  EXPECT_NE(text.find("|start_thread,"), std::string::npos);
  EXPECT_NE(std::string(frames.back().function).find("clone"), std::string::npos);
}

TEST(TrovikStack, NothingCapturedGivesNoStack) {
  trovik::StackReader reader(nullptr);
  trovik::StackPcs pcs;
  pcs.count = 5;
  reader.unwind(trovik::Registers{}, pcs);
  EXPECT_EQ(pcs.count, 0u);
  Frame frames[trovik::StackPcs::kMaxPcs];
  EXPECT_EQ(reader.describe(pcs, "MPI_Recv", frames), 0u);
  EXPECT_EQ(trovik::write_stack_item(frames, 0, nullptr), 0u);
}

}  // namespace
