// Outbox: the node master's posts to the central server, and what it keeps of those the
// server did not take, until it takes them.
//
// What is kept, while undelivered:
//   - rank statuses: the newest record of each rank (per task): a newer one replaces
//     the one kept, and one delivered drops it;
//   - deadlock findings: every one, in order;
//   - trace records: the newest, within a bound of their own (a sample, not a ledger).
// Statuses and findings together hold at most `byte_limit` bytes (each record's JSON
// text, counted with KEPT_RECORD_OVERHEAD more), traces `trace_byte_limit`; past a bound the oldest
// findings (then the oldest statuses) or traces are dropped, counted, and said in a
// WARNING. The connection probe ("group_info_list": "") is never kept.
//
// While anything is kept, new bodies join it rather than being posted, so that the
// server sees every rank's statuses and findings in the order they came; resend(),
// which the report thread calls every cycle, posts what is kept, oldest first, in
// bodies of at most BATCH_RECORDS records, until the server refuses again.
//
// What a failure gets:
//   - no connection, TLS refused the server, no answer, an answer of 5xx, 408 or 429:
//     kept and sent again (the server may take it later);
//   - any other 4xx: the server refuses that body for good (the same bytes would get the
//     same answer): dropped, counted, said;
//   - a body that had left whole before the post failed without an answer may have
//     arrived: statuses and findings are sent again (a rank's newest status and newest
//     finding replace the earlier ones at the server, so a second copy changes nothing
//     it shows), trace records are not (a record taken twice would be counted twice).
// A failure says why once, at WARNING, with the reason of the post (the HTTP status,
// TLS's reason, a time-out); a later failure for another reason says that once more;
// the first post the server takes again says, once, that it does, after how long.
//
// Threads: any thread may call any method. One lock is held for a whole post or resend,
// the post to the server included: it keeps the order above across the main, report
// and status threads, which the HTTPS component would serialise anyway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "https_component.h"
#include "json_text.h"

namespace agent {

// What the node master keeps of rank statuses and deadlock findings at most, in bytes,
// and of trace records.
inline constexpr std::size_t UNDELIVERED_BYTES = 16 * 1024 * 1024;
inline constexpr std::size_t UNDELIVERED_TRACE_BYTES = 4 * 1024 * 1024;
inline constexpr std::size_t KEPT_RECORD_OVERHEAD = 64;

class Outbox final {
 public:
  // The server's paths of the three kinds of body.
  struct Paths {
    std::string rank_info;
    std::string group_info;
    std::string deadlock;
  };

  static constexpr std::size_t BATCH_RECORDS = 256;

  // Posts through `https` (not owned; must outlive the outbox), timing outages on `clock`.
  Outbox(HttpsComponent& https, Clock& clock, Paths paths, std::size_t byte_limit = UNDELIVERED_BYTES,
         std::size_t trace_byte_limit = UNDELIVERED_TRACE_BYTES);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Posts `text`, the JSON text of `body`, to `url`; true when the server took it. When
  // it did not, or while something is kept, keeps what of it is to be kept (above) and
  // returns false.
  bool post(const std::string& url, const Json& body, const std::string& text);

  // Posts what is kept, oldest first, until it is all delivered or the server fails.
  void resend();

  // What is kept now.
  struct Kept {
    std::size_t statuses = 0;
    std::size_t findings = 0;
    std::size_t traces = 0;
  };
  Kept kept() const;

  // Why the last post that the server did not take failed; empty when none failed yet.
  std::string last_error() const;

  // Says at WARNING what is kept and so never delivered; at the end of the process.
  void report_undelivered();

 private:
  enum class Kind { kStatus, kFinding, kTrace, kNone };

  // Records are kept as their JSON text: what they take is what is counted.
  struct KeptStatus {
    std::string task;    // the task name's JSON text
    std::string record;  // the record's JSON text
    std::size_t bytes = 0;
    std::uint64_t order = 0;  // when it was kept, for the oldest-first order
  };
  struct KeptRecord {
    std::string task;  // the task name's JSON text; traces only
    std::string record;
    std::size_t bytes = 0;
  };
  // One body of kept records, as resend() posts it.
  struct Batch {
    Kind kind = Kind::kNone;
    std::string url;
    std::string text;
    std::vector<std::pair<std::string, std::string>> statuses;  // the keys taken
    std::size_t records = 0;  // findings or traces taken from the front
  };

  // All REQUIRES: mutex_ held.
  Kind kind_of(const std::string& url, const Json& body) const;
  bool empty() const;
  void keep(Kind kind, const Json& body);
  void make_room();
  Batch next_batch() const;
  void remove(const Batch& batch);
  // After a post of `records` records of `kind` failed with `outcome`: says why, and
  // sets `keep_it` to whether the body is to be kept. Returns true when the server is to
  // be tried no more in this round (it did not answer, or cannot take posts now).
  bool failed(Kind kind, std::size_t records, const PostOutcome& outcome, bool* keep_it);
  void delivered();
  void say(const std::string& reason);
  void say_drops();

  HttpsComponent& https_;
  Clock& clock_;
  const Paths paths_;
  const std::size_t byte_limit_;
  const std::size_t trace_byte_limit_;

  mutable std::mutex mutex_;
  // Keyed by the task name's and the rank's JSON texts.
  std::map<std::pair<std::string, std::string>, KeptStatus> statuses_;
  std::deque<KeptRecord> findings_;
  std::deque<KeptRecord> traces_;
  std::size_t bytes_ = 0;        // statuses_ and findings_
  std::size_t trace_bytes_ = 0;  // traces_
  std::uint64_t next_order_ = 0;

  // Counts since they were last said.
  std::size_t dropped_statuses_ = 0;
  std::size_t dropped_findings_ = 0;
  std::size_t dropped_traces_ = 0;

  std::string said_;           // the reason said last; empty while posts go through
  double failing_since_ = 0;   // when the first failure of the current run of them came
  std::string last_error_;
};

}  // namespace agent
