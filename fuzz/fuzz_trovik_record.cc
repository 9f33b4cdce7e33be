// The interception library's texts: its cleaning of names that MPI or the program
// chose, and the trace and deadlock records built around them.
//
// Properties: a cleaned name keeps its length (up to kNameSize - 1 bytes), holds only
// letters, digits and "_.+-", and never "operation" or "deadlock"; a trace record starts
// with "operation:" and a deadlock record with "deadlock;", each holds its keyword once
// and the other's never, fits kMaxRecord, and is items of one ":" each between ";". A
// stack item (stack_text.h) is one ";stack:" item of printable ASCII without either
// keyword, within kMaxStackItem, and its frames decode back to the names given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "event.h"
#include "fuzz_support.h"
#include "record.h"
#include "stack_text.h"

namespace {

// Takes the next `n` bytes of the input, or zeros past its end.
class Reader {
 public:
  Reader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  template <typename T>
  T take() {
    T value{};
    const std::size_t n = std::min(sizeof value, size_ - used_);
    std::memcpy(&value, data_ + used_, n);
    used_ += n;
    return value;
  }
  // The rest, up to a NUL or `limit` bytes.
  std::string name(std::size_t limit) {
    std::string out;
    while (used_ < size_ && out.size() < limit && data_[used_] != 0) out += static_cast<char>(data_[used_++]);
    if (used_ < size_) ++used_;  // the NUL
    return out;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t used_ = 0;
};

std::size_t occurrences(std::string_view text, std::string_view word) {
  std::size_t count = 0;
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

void check_clean_name(const std::string& name) {
  char out[trovik::kNameSize];
  trovik::clean_name(name.c_str(), out);
  const std::string_view cleaned(out, ::strnlen(out, sizeof out));
  FUZZ_CHECK(cleaned.size() < trovik::kNameSize);
  FUZZ_CHECK(cleaned.size() == std::min(name.size(), trovik::kNameSize - 1));
  for (char c : cleaned) {
    FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_.+-").find(c) != std::string_view::npos);
  }
  FUZZ_CHECK(occurrences(cleaned, "operation") == 0 && occurrences(cleaned, "deadlock") == 0);
}

// Every item after the first `skip` ones is a key, one ":" and a value.
void check_items(std::string_view record, std::size_t skip) {
  std::size_t start = 0, index = 0;
  for (;;) {
    const std::size_t end = record.find(';', start);
    const std::string_view item = record.substr(start, end == std::string_view::npos ? end : end - start);
    if (index++ >= skip) FUZZ_CHECK(occurrences(item, ":") == 1);
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

std::string unescaped(std::string_view field) {
  std::string plain;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '%' && i + 2 < field.size()) {
      plain += static_cast<char>(std::stoi(std::string(field.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      plain += field[i];
    }
  }
  return plain;
}

void check_stack(Reader& in) {
  static trovik::Frame frames[40];
  const std::size_t count = in.take<uint8_t>() % 41;
  for (std::size_t i = 0; i < count; ++i) {
    frames[i] = trovik::Frame{};
    trovik::set_field(frames[i].function, in.name(2 * trovik::kMaxField).c_str());
    trovik::set_field(frames[i].file, in.name(2 * trovik::kMaxField).c_str());
    trovik::set_field(frames[i].module, in.name(2 * trovik::kMaxField).c_str());
    frames[i].line = in.take<int32_t>();
    frames[i].offset = in.take<uint64_t>();
  }
  char out[trovik::kMaxStackItem];
  const std::size_t length = trovik::write_stack_item(frames, count, out);
  if (count == 0) {
    FUZZ_CHECK(length == 0);
    return;
  }
  FUZZ_CHECK(length < trovik::kMaxStackItem && ::strlen(out) == length);
  const std::string_view item(out, length);
  FUZZ_CHECK(item.rfind(";stack:", 0) == 0 && occurrences(item, ";") == 1 && occurrences(item, ":") == 1);
  FUZZ_CHECK(occurrences(item, "operation") == 0 && occurrences(item, "deadlock") == 0);
  for (char c : item) FUZZ_CHECK(c > 0x20 && c < 0x7F);
  // The innermost frame always, by its function's name.
  const std::string_view value = item.substr(7);
  const std::string_view first = value.substr(0, std::min(value.find('|'), value.find(',')));
  FUZZ_CHECK(unescaped(first) == (frames[0].function[0] != '\0' ? std::string(frames[0].function) : "??"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Reader in(data, size);
  trovik::Event event;
  constexpr auto calls = trovik::kCallCount;
  event.call = static_cast<trovik::Call>(in.take<uint16_t>() % calls);
  event.request_call = static_cast<trovik::Call>(in.take<uint16_t>() % calls);
  event.items = in.take<uint16_t>();
  event.peer = in.take<int32_t>();
  event.tag = in.take<int32_t>();
  event.root = in.take<int32_t>();
  event.count = in.take<int32_t>();
  event.source = in.take<int32_t>();
  event.flag = in.take<int32_t>();
  event.index = in.take<int32_t>();
  event.error = in.take<int32_t>();
  event.comm_size = in.take<int32_t>();
  event.comm_index = in.take<int32_t>();
  event.outcount = in.take<int32_t>();
  // Times come from the clocks, not from outside: kept to what clocks give (under 2^61
  // ns, 73 years; the call's end and now after its start).
  constexpr int64_t CLOCK_MASK = (int64_t{1} << 61) - 1;
  event.start_ns = in.take<int64_t>() & CLOCK_MASK;
  event.duration_ns = in.take<int64_t>() & CLOCK_MASK;
  const int rank = in.take<int32_t>();
  const int64_t offset_ns = in.take<int64_t>() & CLOCK_MASK;
  const uint64_t dropped = in.take<uint64_t>();
  const int64_t now_ns = event.start_ns + (in.take<int64_t>() & CLOCK_MASK);
  // Longer names than MPI gives are cleaned up to their first kNameSize - 1 bytes.
  const std::string datatype = in.name(2 * trovik::kNameSize);
  const std::string comm = in.name(2 * trovik::kNameSize);
  const std::string win = in.name(2 * trovik::kNameSize);
  check_clean_name(datatype);
  check_clean_name(comm);
  check_clean_name(win);
  std::strncpy(event.datatype, datatype.c_str(), trovik::kNameSize - 1);
  std::strncpy(event.comm, comm.c_str(), trovik::kNameSize - 1);
  std::strncpy(event.win, win.c_str(), trovik::kNameSize - 1);
  // A finding of the call: its thread, and the requests a wait waits for, as many as a
  // finding names and some beyond.
  trovik::Finding finding;
  finding.event = event;
  finding.tid = in.take<int32_t>();
  finding.request_count = in.take<uint8_t>() % (trovik::kMaxNamedRequests + 1);
  finding.more_requests = in.take<uint32_t>();
  for (std::size_t i = 0; i < finding.request_count; ++i) {
    trovik::NamedRequest& named = finding.requests[i];
    named.known = in.take<uint8_t>() % 2 == 0;
    named.info.call = static_cast<trovik::Call>(in.take<uint16_t>() % calls);
    named.info.items = in.take<uint16_t>();
    named.info.peer = in.take<int32_t>();
    named.info.tag = in.take<int32_t>();
    named.info.root = in.take<int32_t>();
  }

  char out[trovik::kMaxRecord];
  const std::size_t trace_length = trovik::format_trace(event, rank, offset_ns, dropped, out);
  FUZZ_CHECK(trace_length < trovik::kMaxRecord && ::strlen(out) == trace_length);
  const std::string_view trace(out, trace_length);
  FUZZ_CHECK(trace.rfind("operation:", 0) == 0);
  FUZZ_CHECK(occurrences(trace, "operation") == 1 && occurrences(trace, "deadlock") == 0);
  check_items(trace, 0);

  const std::size_t deadlock_length = trovik::format_deadlock(finding, rank, offset_ns, now_ns, out);
  FUZZ_CHECK(deadlock_length < trovik::kMaxRecord && ::strlen(out) == deadlock_length);
  const std::string_view deadlock(out, deadlock_length);
  FUZZ_CHECK(deadlock.rfind("deadlock;", 0) == 0);
  FUZZ_CHECK(occurrences(deadlock, "deadlock") == 1 && occurrences(deadlock, "operation") == 0);
  check_items(deadlock, 1);
  check_stack(in);
  return 0;
}
