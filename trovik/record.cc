/*
 * Turns an event or a finding into one line of "key:value" items for the collector, in the
 * caller's buffer of kMaxRecord bytes. Both formatters build their text through a Writer, which
 * tracks the length and stops at the end of the buffer, so neither has an error path for a record
 * that grows too long. The event's items mask decides which optional fields are written, and their
 * order is the order of the statements. Names of communicators, windows and datatypes pass through
 * clean_name first, since a stray separator or keyword would split the record. No state is kept
 * between calls.
 */
#include "record.h"

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstring>
#include <string_view>

namespace trovik {
namespace {

// Appends text and numbers to a fixed buffer of kMaxRecord bytes, never past
// its end, and keeps it NUL-terminated. Hand-rolled rather than snprintf: the
// writer formats every record of a busy rank, on a core the rank shares.
class Writer {
 public:
  explicit Writer(char* out) : out_(out) { out_[0] = '\0'; }

  // Text that does not fit is cut at the last byte before the NUL. The subtraction cannot wrap,
  // because length_ never exceeds kMaxRecord - 1.
  Writer& text(std::string_view text) {
    size_t n = std::min(text.size(), kMaxRecord - 1 - length_);
    std::memcpy(out_ + length_, text.data(), n);
    length_ += n;
    out_[length_] = '\0';
    return *this;
  }

  template <std::integral Integer>
  Writer& number(Integer value) {
    // to_chars writes no NUL and stops one byte short of the end to leave room for it. A number
    // that does not fit whole is left out: length_ stays, and the NUL below hides any digits
    // already written.
    auto [end, error] = std::to_chars(out_ + length_, out_ + kMaxRecord - 1, value);
    if (error == std::errc()) length_ = static_cast<size_t>(end - out_);
    out_[length_] = '\0';
    return *this;
  }

  // ";key:" and the value.
  template <std::integral Integer>
  Writer& item(std::string_view key, Integer value) {
    return text(";").text(key).text(":").number(value);
  }
  Writer& item(std::string_view key, const char* value) { return text(";").text(key).text(":").text(value); }

  // A rank or tag item: MPI's special values by name, since their numbers
  // differ from one MPI to another.
  Writer& rank_item(std::string_view key, int32_t rank) {
    switch (rank) {
      case kAnySource: return item(key, "MPI_ANY_SOURCE");
      case kProcNull: return item(key, "MPI_PROC_NULL");
      case kRootRank: return item(key, "MPI_ROOT");
      default: return item(key, rank);
    }
  }
  Writer& tag_item(int32_t tag) { return tag == kAnyTag ? item("tag", "MPI_ANY_TAG") : item("tag", tag); }

  // A rank or a tag alone, named as rank_item() and tag_item() name them.
  Writer& rank_or_tag(bool is_tag, int32_t value) {
    // The caller has to say which kind it is, as the number alone does not tell a special tag from
    // a special rank.
    if (is_tag) return value == kAnyTag ? text("MPI_ANY_TAG") : number(value);
    switch (value) {
      case kAnySource: return text("MPI_ANY_SOURCE");
      case kProcNull: return text("MPI_PROC_NULL");
      case kRootRank: return text("MPI_ROOT");
      default: return number(value);
    }
  }

  // ";key:" and `ns` as seconds with `decimals` places (3 or 6), or as
  // microseconds with three when `decimals` is 0, without floating point.
  Writer& time_item(std::string_view key, int64_t ns, int decimals) {
    text(";").text(key).text(":");
    if (ns < 0) text("-");
    // Negating the lowest int64_t would overflow, so one is added before the negation and given
    // back after it, unsigned: -1 becomes -(0) + 1 = 1.
    uint64_t magnitude = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
    // The rest is cut, not rounded. With 6 decimals 1'234'567'890 ns gives 1, then 234'567'890 /
    // 1'000 = 234567, so "1.234567"; with 0 decimals 1'234'567 ns gives "1234.567" microseconds.
    uint64_t unit = decimals == 0 ? 1'000 : 1'000'000'000;   // what goes before the point
    uint64_t step = decimals == 6 ? 1'000 : decimals == 3 ? 1'000'000 : 1;  // the last decimal
    int places = decimals == 0 ? 3 : decimals;
    number(magnitude / unit).text(".");
    uint64_t fraction = magnitude % unit / step;
    char digits[6];
    // Filled from the last digit back, so that leading zeros stay: a fraction of 5 in three places
    // is "005".
    for (int i = places - 1; i >= 0; --i, fraction /= 10) digits[i] = static_cast<char>('0' + fraction % 10);
    return text(std::string_view(digits, static_cast<size_t>(places)));
  }

  size_t length() const { return length_; }

 private:
  // Owned by the caller, who must provide all kMaxRecord bytes.
  char* out_;
  size_t length_ = 0;
};

void add_comm(Writer& writer, const Event& event) {
  char name[kNameSize];
  clean_name(event.comm, name);
  if (name[0] != '\0') {
    writer.item("comm", name);
  } else {
    // The emptiness test comes after the cleaning, which never empties a name, so only a
    // communicator without a name gets here.
    writer.text(";comm:comm_").number(event.comm_index);
  }
}

void add_win(Writer& writer, const Event& event) {
  char name[kNameSize];
  clean_name(event.win, name);
  writer.item("win", name[0] != '\0' ? name : "unnamed");
}

}  // namespace

void clean_name(const char* name, char* out) {
  size_t length = 0;
  // Stops at kNameSize - 1 bytes even when no NUL was met, which leaves room for the terminator.
  for (; length < kNameSize - 1 && name[length] != '\0'; ++length) {
    char c = name[length];
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                c == '.' || c == '+' || c == '-';
    out[length] = kept ? c : '_';
  }
  out[length] = '\0';
  // Runs on the cleaned copy, and changes one letter in place, so the length stays the same:
  // "my_operation" becomes "my_Operation". The search is case-sensitive, so the changed word no
  // longer matches and the loop moves on to the next one.
  for (const char* keyword : {"operation", "deadlock"}) {
    for (char* at = out; (at = std::strstr(at, keyword)) != nullptr;) *at = static_cast<char>(*at - 'a' + 'A');
  }
}

size_t format_trace(const Event& event, int rank, int64_t realtime_offset_ns, uint64_t dropped, char* out) {
  Writer writer(out);
  writer.text("operation:").text(call_name(event.call)).item("rank", rank);
  if (event.items & kRequest) writer.item("request", call_name(event.request_call));
  if (event.items & kPeer) writer.rank_item("peer", event.peer);
  if (event.items & kSource) writer.rank_item("source", event.source);
  if (event.items & kRoot) writer.rank_item("root", event.root);
  if (event.items & kTag) writer.tag_item(event.tag);
  if (event.items & kCount) writer.item("count", event.count);
  if (event.items & kDatatype) {
    char name[kNameSize];
    clean_name(event.datatype, name);
    writer.item("datatype", name[0] != '\0' ? name : "unnamed");
  }
  if (event.items & kFlag) writer.item("flag", event.flag);
  if (event.items & kIndex) writer.item("index", event.index);
  if (event.items & kOutcount) writer.item("outcount", event.outcount);
  if (event.items & kComm) {
    add_comm(writer, event);
    writer.item("comm_size", event.comm_size);
  }
  if (event.items & kWin) add_win(writer, event);
  writer.time_item("start", event.start_ns + realtime_offset_ns, 6);
  writer.time_item("duration_us", event.duration_ns, 0);
  if (event.items & kError) writer.item("error", event.error);
  if (dropped != 0) writer.item("dropped", dropped);
  return writer.length();
}

size_t format_deadlock(const Finding& finding, int rank, int64_t realtime_offset_ns, int64_t now_ns, char* out) {
  const Event& event = finding.event;
  Writer writer(out);
  writer.text("deadlock").item("rank", rank).item("call", call_name(event.call));
  if (event.items & kRequest) writer.item("request", call_name(event.request_call));
  if (event.items & kPeer) writer.rank_item("peer", event.peer);
  if (event.items & kSource) writer.rank_item("source", event.source);
  if (event.items & kRoot) writer.rank_item("root", event.root);
  if (event.items & kTag) writer.tag_item(event.tag);
  if (event.items & kComm) add_comm(writer, event);
  if (event.items & kWin) add_win(writer, event);
  if (finding.request_count > 0 || finding.more_requests > 0) {
    writer.text(";waits_for:");
    for (size_t i = 0; i < finding.request_count; ++i) {
      const NamedRequest& named = finding.requests[i];
      if (i > 0) writer.text("+");
      if (!named.known) {
        writer.text("unknown");
        continue;
      }
      writer.text(call_name(named.info.call));
      // The first part written opens the parenthesis and turns this into a comma for the next.
      // Peer 1 and tag 5 give "(peer=1,tag=5)"; with no part known it is still "(" at the end, and
      // no closing one is written.
      const char* open = "(";
      auto part = [&](uint16_t item, const char* key, int32_t value) {
        if (!(named.info.items & item)) return;
        writer.text(open).text(key).text("=").rank_or_tag(item == kTag, value);
        open = ",";
      };
      part(kPeer, "peer", named.info.peer);
      part(kRoot, "root", named.info.root);
      part(kTag, "tag", named.info.tag);
      if (open[0] == ',') writer.text(")");
    }
    if (finding.more_requests > 0) writer.text("+").number(finding.more_requests).text("_more");
  }
  writer.item("tid", finding.tid);
  writer.time_item("start", event.start_ns + realtime_offset_ns, 6);
  // Both times are monotonic, so the wall-clock offset has no place here; 5'250'000'000 ns apart
  // reads "5.250".
  writer.time_item("waited", now_ns - event.start_ns, 3);
  return writer.length();
}

}  // namespace trovik
