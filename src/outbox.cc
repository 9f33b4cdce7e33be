/*
 * Sorts each body by URL and shape into a kind, posts it, and when that fails may break it into
 * records from which later bodies are joined. post() and resend() both hand a failed outcome to
 * failed(), which decides whether the records stay. next_batch() only copies records and remove()
 * takes them out afterwards, so a post that fails in between loses nothing. The byte totals change
 * with the containers they count, and said_ doubles as the flag that an outage is on. The private
 * helpers take no lock: their public callers hold it.
 */
#include "outbox.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "constant.h"
#include "log.h"

namespace agent {

namespace {

// A 4xx answer other than these says that the server will never take that body.
bool refused_for_good(int http_status) {
  // For example, 404 and 413 give true, while 408, 429, 503 and any status outside 400 to 499 give
  // false and leave the body worth another try.
  return http_status >= 400 && http_status <= 499 && http_status != 408 && http_status != 429;
}

const char* kind_name(std::size_t records, const char* one, const char* many) { return records == 1 ? one : many; }

}  // namespace

Outbox::Outbox(HttpsComponent& https, Clock& clock, Paths paths, std::size_t byte_limit,
               std::size_t trace_byte_limit)
    : https_(https),
      clock_(clock),
      paths_(std::move(paths)),
      byte_limit_(byte_limit),
      trace_byte_limit_(trace_byte_limit) {}

// Both the URL and the shape must fit, since keep() and next_batch() take bodies apart and rebuild
// them by that shape. A body that fits no kind is kNone: it is posted as it stands and not kept.
Outbox::Kind Outbox::kind_of(const std::string& url, const Json& body) const {
  if (url == paths_.rank_info && body.is_object() && body.contains(RANK_INFO_LIST) &&
      body[RANK_INFO_LIST].is_array()) {
    return Kind::kStatus;
  }
  if (url == paths_.deadlock && body.is_array()) return Kind::kFinding;
  // The probe's "group_info_list" is the empty text.
  if (url == paths_.group_info && body.is_object() && body.contains(GROUP_INFO_LIST) &&
      body[GROUP_INFO_LIST].is_array()) {
    return Kind::kTrace;
  }
  return Kind::kNone;
}

bool Outbox::empty() const { return statuses_.empty() && findings_.empty() && traces_.empty(); }

// Adds the records to their container and its byte total, then trims to the bounds. A record just
// added can therefore be dropped at once if it alone is over the bound.
void Outbox::keep(Kind kind, const Json& body) {
  switch (kind) {
    case Kind::kStatus: {
      const std::string task = to_json_text(body.contains(TASK_NAME) ? body[TASK_NAME] : Json(nullptr));
      // A batch lists its newest record first: taken from its end, the newest of a rank
      // comes last and stays.
      const Json& list = body[RANK_INFO_LIST];
      // With the list [rank 0 new, rank 1, rank 0 old], the walk gives orders 0 to rank 0 old, 1
      // to rank 1 and 2 to rank 0 new. Two records stay: rank 1 with order 1 and rank 0 with order
      // 2.
      for (auto record = list.rbegin(); record != list.rend(); ++record) {
        // A record without a rank is filed under the text null, so within one task such records
        // replace one another.
        const std::string rank = record->is_object() && record->contains("rank") ? to_json_text((*record)["rank"]) : "null";
        KeptStatus kept{task, to_json_text(*record), 0, next_order_++};
        // A record of 200 bytes with a task text of 10 counts as 200 + 10 + 64 = 274 bytes.
        kept.bytes = kept.record.size() + task.size() + KEPT_RECORD_OVERHEAD;
        // The record is passed as a copy, so it is still whole for the assignment below when the
        // key was already there.
        auto [place, added] = statuses_.try_emplace({task, rank}, kept);
        if (!added) {
          // The old record's size has to come off before it is overwritten; afterwards it is no
          // longer known and the total would drift upwards.
          bytes_ -= place->second.bytes;
          place->second = std::move(kept);
        }
        bytes_ += place->second.bytes;
      }
      break;
    }
    case Kind::kFinding:
      for (const Json& record : body) {
        std::string text = to_json_text(record);
        const std::size_t bytes = text.size() + KEPT_RECORD_OVERHEAD;
        findings_.push_back({"", std::move(text), bytes});
        bytes_ += bytes;
      }
      break;
    case Kind::kTrace: {
      const std::string task = to_json_text(body.contains(TASK_NAME) ? body[TASK_NAME] : Json(nullptr));
      for (const Json& record : body[GROUP_INFO_LIST]) {
        std::string text = to_json_text(record);
        const std::size_t bytes = text.size() + KEPT_RECORD_OVERHEAD;
        traces_.push_back({task, std::move(text), bytes});
        trace_bytes_ += bytes;
      }
      break;
    }
    case Kind::kNone:
      return;
  }
  make_room();
}

void Outbox::make_room() {
  // Findings go first, and statuses only once no finding is left. With a limit of 1000, a total of
  // 1200 and two findings of 150 each, both findings are dropped, the total is 900 and no status
  // is touched.
  while (bytes_ > byte_limit_ && !findings_.empty()) {
    bytes_ -= findings_.front().bytes;
    findings_.pop_front();
    ++dropped_findings_;
  }
  while (bytes_ > byte_limit_ && !statuses_.empty()) {
    // The map is sorted by task and rank, not by age, so the oldest status has to be searched for
    // by its order number. A replaced status got a new number and counts as young.
    const auto oldest = std::min_element(statuses_.begin(), statuses_.end(), [](const auto& a, const auto& b) {
      return a.second.order < b.second.order;
    });
    bytes_ -= oldest->second.bytes;
    statuses_.erase(oldest);
    ++dropped_statuses_;
  }
  while (trace_bytes_ > trace_byte_limit_ && !traces_.empty()) {
    trace_bytes_ -= traces_.front().bytes;
    traces_.pop_front();
    ++dropped_traces_;
  }
}

// Builds one body from the first container that holds anything: statuses, then findings, then
// traces. It changes nothing here; the batch notes what it used so that remove() can take exactly
// that. With nothing kept, it returns a batch of kind kNone.
Outbox::Batch Outbox::next_batch() const {
  // The bodies are made of the kept records' JSON text, in the text form of every body
  // (json_text.h): ", " between elements, ": " after a key.
  Batch batch;
  const auto join = [](std::string& text, const std::string& record, bool first) {
    if (!first) text += ", ";
    text += record;
  };
  if (!statuses_.empty()) {
    // The oldest status names the task; the batch takes that task's records, oldest first.
    std::vector<const std::pair<const std::pair<std::string, std::string>, KeptStatus>*> ordered;
    // Pointers are sorted rather than records, so no JSON text is copied. They stay valid because
    // the map does not change within this method.
    for (const auto& entry : statuses_) ordered.push_back(&entry);
    std::sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return a->second.order < b->second.order; });
    const std::string& task = ordered.front()->first.first;
    batch.kind = Kind::kStatus;
    batch.url = paths_.rank_info;
    batch.text = "{\"" + std::string(TASK_NAME) + "\": " + task + ", \"" + RANK_INFO_LIST + "\": [";
    for (const auto* entry : ordered) {
      // Statuses of another task are passed over, not a reason to stop: they are removed by key,
      // so the batch need not be an unbroken run. They get a later batch, as one body carries one
      // task name.
      if (entry->first.first != task) continue;
      if (batch.statuses.size() == BATCH_RECORDS) break;
      join(batch.text, entry->second.record, batch.statuses.empty());
      batch.statuses.push_back(entry->first);
    }
    batch.text += "]}";
    return batch;
  }
  if (!findings_.empty()) {
    batch.kind = Kind::kFinding;
    batch.url = paths_.deadlock;
    batch.text = "[";
    for (const KeptRecord& finding : findings_) {
      if (batch.records == BATCH_RECORDS) break;
      join(batch.text, finding.record, batch.records == 0);
      ++batch.records;
    }
    batch.text += "]";
    return batch;
  }
  if (!traces_.empty()) {
    batch.kind = Kind::kTrace;
    batch.url = paths_.group_info;
    batch.text = "{\"" + std::string(TASK_NAME) + "\": " + traces_.front().task + ", \"" + GROUP_INFO_LIST + "\": [";
    for (const KeptRecord& trace : traces_) {
      // Unlike with statuses, a change of task ends the batch: remove() pops traces from the front
      // by count, so the batch must be an unbroken run from there. Tasks A, A, B, A make three
      // bodies.
      if (batch.records == BATCH_RECORDS || trace.task != traces_.front().task) break;
      join(batch.text, trace.record, batch.records == 0);
      ++batch.records;
    }
    batch.text += "]}";
  }
  return batch;
}

// The containers must be as they were when next_batch() made this batch, because keys are looked
// up without a check and the rest is popped by count. Holding the lock across the post ensures
// that.
void Outbox::remove(const Batch& batch) {
  for (const auto& key : batch.statuses) {
    const auto place = statuses_.find(key);
    bytes_ -= place->second.bytes;
    statuses_.erase(place);
  }
  // A status batch also ends up with findings_ here, but its record count is 0, so the loop below
  // takes nothing.
  std::deque<KeptRecord>& records = batch.kind == Kind::kTrace ? traces_ : findings_;
  std::size_t& bytes = batch.kind == Kind::kTrace ? trace_bytes_ : bytes_;
  for (std::size_t i = 0; i < batch.records; ++i) {
    bytes -= records.front().bytes;
    records.pop_front();
  }
}

void Outbox::say(const std::string& reason) {
  // The same reason again is not logged, so a long outage does not write a warning for every try.
  if (reason == said_) return;
  if (said_.empty()) {
    // Set only at the first failure of an outage; a change of reason leaves it alone, so
    // delivered() measures the whole outage.
    failing_since_ = clock_.now();
    LOG_WARNING("Posts to the velmar server fail: %s. What it does not take is kept (up to %s bytes of rank "
                "statuses and deadlock findings, %s of trace records) and sent again once it takes posts again.",
                reason, byte_limit_, trace_byte_limit_);
  } else {
    LOG_WARNING("Posts to the velmar server still fail, now: %s.", reason);
  }
  said_ = reason;
}

void Outbox::delivered() {
  if (said_.empty()) return;
  const long seconds = std::lround(clock_.now() - failing_since_);
  const Kept now{statuses_.size(), findings_.size(), traces_.size()};
  LOG_INFO("The velmar server takes posts again, %s s after the first that failed; what was kept is sent now "
           "(%s rank statuses, %s deadlock findings, %s trace records).",
           seconds, now.statuses, now.findings, now.traces);
  // Ends the outage: the next failure counts as a first one again and restarts the clock.
  said_.clear();
}

void Outbox::say_drops() {
  if (dropped_statuses_ + dropped_findings_ + dropped_traces_ == 0) return;
  LOG_WARNING("Dropped what the velmar server had not taken, to stay within the bounds (%s bytes of rank statuses "
              "and deadlock findings, %s of trace records): the %s oldest rank statuses, the %s oldest deadlock "
              "findings and the %s oldest trace records.",
              byte_limit_, trace_byte_limit_, dropped_statuses_, dropped_findings_, dropped_traces_);
  // Each warning covers only the drops since the one before, so the numbers of several warnings
  // can be added up.
  dropped_statuses_ = dropped_findings_ = dropped_traces_ = 0;
}

bool Outbox::failed(Kind kind, std::size_t records, const PostOutcome& result, bool* keep_it) {
  PostOutcome outcome = result;
  // The reason must not be empty: say() would find it equal to an empty said_ and return without
  // noting that an outage began.
  if (outcome.error.empty()) outcome.error = "the server did not accept the post";
  last_error_ = outcome.error;
  // The probe's own failures are its caller's to say.
  if (kind == Kind::kNone) {
    *keep_it = false;
    // Comes after last_error_ is set, so the reason can still be asked for, but before say(), so
    // this failure starts no outage.
    return true;
  }
  if (refused_for_good(outcome.http_status)) {
    *keep_it = false;
    LOG_WARNING("The velmar server refused %s %s for good (%s); it is not sent again.", records,
                kind == Kind::kStatus    ? kind_name(records, "rank status", "rank statuses")
                : kind == Kind::kFinding ? kind_name(records, "deadlock finding", "deadlock findings")
                                         : kind_name(records, "trace record", "trace records"),
                outcome.error);
    say(outcome.error);
    // The server did answer, so resend() may go on with the next batch; one refused body does not
    // hold up those behind it.
    return false;
  }
  *keep_it = true;
  if (kind == Kind::kTrace && outcome.may_have_arrived) {
    // Sent again, a record that did arrive would be counted twice.
    *keep_it = false;
    LOG_WARNING("%s trace records may have reached the velmar server before it failed to answer; they are not sent "
                "again.",
                records);
  }
  say(outcome.error);
  return true;
}

bool Outbox::post(const std::string& url, const Json& body, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Kind kind = kind_of(url, body);
  // A body of kind kNone goes past this test and is posted even while records wait, as it has no
  // place in their order.
  if (kind != Kind::kNone && !empty()) {
    keep(kind, body);
    say_drops();
    return false;
  }
  const PostOutcome outcome = https_.post_reporting(url, text);
  if (outcome.accepted) {
    delivered();
    return true;
  }
  const std::size_t records = kind == Kind::kStatus    ? body[RANK_INFO_LIST].size()
                              : kind == Kind::kFinding ? body.size()
                              : kind == Kind::kTrace   ? body[GROUP_INFO_LIST].size()
                                                       : 0;
  bool keep_it = false;
  failed(kind, records, outcome, &keep_it);  // whether to try again is resend()'s question
  if (keep_it) keep(kind, body);
  say_drops();
  return false;
}

void Outbox::resend() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ends because each pass either removes a batch of at least one record or stops: failed()
  // returns false only when the batch is not to be kept. 600 findings go out as bodies of 256, 256
  // and 88.
  while (!empty()) {
    const Batch batch = next_batch();
    const PostOutcome outcome = https_.post_reporting(batch.url, batch.text);
    if (outcome.accepted) {
      delivered();
      remove(batch);
      continue;
    }
    bool keep_it = false;
    const bool stop = failed(batch.kind, batch.kind == Kind::kStatus ? batch.statuses.size() : batch.records, outcome,
                             &keep_it);
    // Runs before the stop test, since a trace batch that may have arrived both stops the round
    // and must go, or the next round would send it twice.
    if (!keep_it) remove(batch);
    if (stop) break;
  }
  say_drops();
}

Outbox::Kept Outbox::kept() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {statuses_.size(), findings_.size(), traces_.size()};
}

std::string Outbox::last_error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_error_;
}

void Outbox::report_undelivered() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Comes before the empty test, so that drops not yet logged are reported even when nothing is
  // left.
  say_drops();
  if (empty()) return;
  LOG_WARNING("Never delivered to the velmar server, which has not taken posts since %s s: %s rank statuses, %s "
              "deadlock findings and %s trace records.",
              std::lround(clock_.now() - failing_since_), statuses_.size(), findings_.size(), traces_.size());
}

}  // namespace agent
