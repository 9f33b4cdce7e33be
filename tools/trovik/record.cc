/*
 * Turns one MPI call event into a line of text, "key:value" items joined by ";", in a buffer the
 * caller provides. Both formatters send every item through a bounded writer, so an overlong record
 * loses its tail instead of overrunning. Names pass through the cleaning step first, which keeps
 * separators and the two record keywords out of the values. Nothing is shared between calls.
 */
#include "record.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace trovik {
namespace {

// Appends formatted items to a fixed buffer; never writes past its end.
class Writer {
 public:
  // The buffer must hold kMaxRecord bytes.
  explicit Writer(char* out) : out_(out) { out_[0] = '\0'; }

  template <typename... Args>
  void add(const char* format, Args... args) {
    if (length_ >= kMaxRecord - 1) return;
    int n = std::snprintf(out_ + length_, kMaxRecord - length_, format, args...);
    // snprintf returns the length it wanted, not what fitted, so a cut item is clamped to the last
    // usable index; later adds then return at once.
    if (n > 0) length_ = std::min(length_ + static_cast<size_t>(n), kMaxRecord - 1);
  }

  size_t length() const { return length_; }

 private:
  char* out_;
  size_t length_ = 0;
};

// Seconds with `decimals` places from nanoseconds, without going through floating point.
void add_seconds(Writer& writer, const char* key, int64_t ns, int decimals) {
  const char* sign = ns < 0 ? "-" : "";
  // Adding 1 before negating keeps the lowest int64_t from overflowing.
  uint64_t magnitude = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  uint64_t unit = decimals == 6 ? 1000 : 1'000'000;  // six decimals of seconds are microseconds
  // Digits beyond the last place are cut, not rounded: 1'999'999'999 ns with 3 decimals gives
  // 1.999.
  writer.add(";%s:%s%" PRIu64 ".%0*" PRIu64, key, sign, magnitude / 1'000'000'000,
             decimals, magnitude % 1'000'000'000 / unit);
}

void add_comm(Writer& writer, const Event& event) {
  char name[kNameSize];
  clean_name(event.comm, name);
  if (name[0] != '\0') {
    writer.add(";comm:%s", name);
  } else {
    // Only an empty name gets here, since cleaning replaces characters and never removes them.
    writer.add(";comm:comm_%d", event.comm_index);
  }
}

}  // namespace

// Needs kNameSize bytes in out; longer names are cut to kNameSize - 1 characters.
void clean_name(const char* name, char* out) {
  size_t length = 0;
  for (; length < kNameSize - 1 && name[length] != '\0'; ++length) {
    char c = name[length];
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                c == '.' || c == '+' || c == '-';
    out[length] = kept ? c : '_';
  }
  out[length] = '\0';
  for (const char* keyword : {"operation", "deadlock"}) {
    // Raising the first letter ends the match, so the search can resume at the same place: "my
    // operation" becomes "my_Operation".
    for (char* at = out; (at = std::strstr(at, keyword)) != nullptr;) *at = static_cast<char>(*at - 'a' + 'A');
  }
}

size_t format_trace(const Event& event, int rank, int64_t realtime_offset_ns, uint64_t dropped, char* out) {
  Writer writer(out);
  writer.add("operation:%s;rank:%d", call_name(event.call), rank);
  // The bits in items decide which optional keys appear.
  if (event.items & kRequest) writer.add(";request:%s", call_name(event.request_call));
  if (event.items & kPeer) writer.add(";peer:%d", event.peer);
  if (event.items & kSource) writer.add(";source:%d", event.source);
  if (event.items & kRoot) writer.add(";root:%d", event.root);
  if (event.items & kTag) writer.add(";tag:%d", event.tag);
  if (event.items & kCount) writer.add(";count:%d", event.count);
  if (event.items & kDatatype) {
    char name[kNameSize];
    clean_name(event.datatype, name);
    writer.add(";datatype:%s", name[0] != '\0' ? name : "unnamed");
  }
  if (event.items & kFlag) writer.add(";flag:%d", event.flag);
  if (event.items & kIndex) writer.add(";index:%d", event.index);
  if (event.items & kComm) {
    add_comm(writer, event);
    writer.add(";comm_size:%d", event.comm_size);
  }
  // The offset shifts the event's clock to real time.
  add_seconds(writer, "start", event.start_ns + realtime_offset_ns, 6);
  writer.add(";duration_us:%" PRId64 ".%03" PRId64, event.duration_ns / 1000, event.duration_ns % 1000);
  if (event.items & kError) writer.add(";error:%d", event.error);
  if (dropped != 0) writer.add(";dropped:%" PRIu64, dropped);
  return writer.length();
}

size_t format_deadlock(const Event& event, int rank, int64_t realtime_offset_ns, int64_t now_ns, char* out) {
  Writer writer(out);
  writer.add("deadlock;rank:%d;call:%s", rank, call_name(event.call));
  if (event.items & kRequest) writer.add(";request:%s", call_name(event.request_call));
  if (event.items & kPeer) writer.add(";peer:%d", event.peer);
  if (event.items & kSource) writer.add(";source:%d", event.source);
  if (event.items & kRoot) writer.add(";root:%d", event.root);
  if (event.items & kTag) writer.add(";tag:%d", event.tag);
  if (event.items & kComm) add_comm(writer, event);
  add_seconds(writer, "start", event.start_ns + realtime_offset_ns, 6);
  // Both times are on the event's clock, so no offset is added.
  add_seconds(writer, "waited", now_ns - event.start_ns, 3);
  return writer.length();
}

}  // namespace trovik
