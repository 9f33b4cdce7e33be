/*
 * Holds texts in two mutex-guarded queues that discard old entries when full. TracePool is bounded
 * by record count and hands out the oldest first; what it discards is tallied by rank, and the
 * tally is written into the next record of that rank to be popped. PendingList is bounded by bytes
 * and hands out the newest first, keeping one total of what it discarded.
 */
#include "trace_pool.h"

#include <utility>

namespace agent {

TracePool::TracePool(std::size_t capacity) : capacity_(capacity) {}

namespace {

constexpr std::string_view RANK_ITEM = ";rank:";
constexpr std::string_view DROPPED_ITEM = ";dropped:";

// The records a rank's trace begins and ends with.
bool is_kept_record(std::string_view record) {
  // The closing ";" makes each match a whole name: "operation:MPI_Init;" does not match a record
  // of MPI_Init_thread.
  for (std::string_view call : {"operation:MPI_Init;", "operation:MPI_Init_thread;", "operation:MPI_Finalize;"}) {
    if (record.substr(0, call.size()) == call) return true;
  }
  return false;
}

// The digits at `at` in `text`, up to the next ";" or the end; npos when there are none
// or anything else stands there.
std::size_t digits_end(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == at || (end < text.size() && text[end] != ';')) return std::string_view::npos;
  return end;
}

}  // namespace

std::string_view trace_rank(std::string_view record) {
  const std::size_t at = record.find(RANK_ITEM);
  if (at == std::string_view::npos) return {};
  const std::size_t start = at + RANK_ITEM.size();
  const std::size_t end = record.find(';', start);
  // The value runs to the next ";" or the end: "operation:X;rank:3;a" gives "3".
  return record.substr(start, (end == std::string_view::npos ? record.size() : end) - start);
}

std::uint64_t trace_dropped(std::string_view record) {
  const std::size_t at = record.rfind(DROPPED_ITEM);
  if (at == std::string_view::npos) return 0;
  const std::size_t start = at + DROPPED_ITEM.size();
  const std::size_t end = digits_end(record, start);
  // Nineteen digits always fit 64 bits, so std::stoull cannot throw out of range.
  if (end == std::string_view::npos || end - start > 19) return 0;
  return std::stoull(std::string(record.substr(start, end - start)));
}

std::string with_more_dropped(std::string record, std::uint64_t more) {
  const std::size_t at = record.rfind(DROPPED_ITEM);
  if (at != std::string::npos) {
    const std::size_t start = at + DROPPED_ITEM.size();
    const std::size_t end = digits_end(record, start);
    if (end != std::string_view::npos && end - start <= 19) {
      // A record ending in ";dropped:4" with 3 more becomes ";dropped:7"; without a readable
      // count, ";dropped:3" is appended instead.
      const std::uint64_t sum = trace_dropped(record) + more;
      return record.replace(start, end - start, std::to_string(sum));
    }
  }
  return record.append(DROPPED_ITEM).append(std::to_string(more));
}

// REQUIRES: mutex_ is held and elements_ is not empty.
void TracePool::drop_one_locked() {
  auto victim = elements_.begin();
  while (victim != elements_.end() && is_kept_record(*victim)) ++victim;
  // When only kept records remain, the oldest of them goes, so the bound still holds.
  if (victim == elements_.end()) victim = elements_.begin();
  const std::string_view rank = trace_rank(*victim);
  if (!rank.empty()) {
    auto tally = dropped_.find(rank);
    // Once MAX_COUNTED_RANKS ranks have a tally, losses of further ranks go uncounted, which
    // bounds the map.
    if (tally == dropped_.end() && dropped_.size() < MAX_COUNTED_RANKS) {
      tally = dropped_.emplace(std::string(rank), 0).first;
    }
    // A victim that carries ";dropped:4" adds 5: itself and the four it stood for.
    if (tally != dropped_.end()) tally->second += 1 + trace_dropped(*victim);
  }
  // Erased last, because `rank` points into the victim's text.
  elements_.erase(victim);
}

void TracePool::push_locked(std::string&& element) {
  // With no capacity the queue stays empty, and drop_one_locked() would have no victim.
  if (capacity_ == 0) return;
  if (elements_.size() >= capacity_) drop_one_locked();
  elements_.push_back(std::move(element));
}

void TracePool::append(std::string element) {
  std::lock_guard<std::mutex> lock(mutex_);
  push_locked(std::move(element));
}

void TracePool::append_all(std::vector<std::string> elements) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::string& element : elements) push_locked(std::move(element));
}

std::string TracePool::pop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (elements_.empty()) return std::string();
  std::string oldest = std::move(elements_.front());
  elements_.pop_front();
  if (!dropped_.empty()) {
    auto tally = dropped_.find(trace_rank(oldest));
    if (tally != dropped_.end()) {
      // The tally is erased once written, so each loss is reported in one record only.
      oldest = with_more_dropped(std::move(oldest), tally->second);
      dropped_.erase(tally);
    }
  }
  return oldest;
}

std::size_t TracePool::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return elements_.size();
}

namespace {

std::size_t charge(const std::string& text) { return text.size() + PENDING_TEXT_OVERHEAD; }

}  // namespace

PendingList::PendingList(std::size_t byte_limit) : byte_limit_(byte_limit) {}

void PendingList::append(std::string element) {
  std::lock_guard<std::mutex> lock(mutex_);
  bytes_ += charge(element);
  elements_.push_back(std::move(element));
  // The newest text stays even when it alone exceeds the limit.
  while (bytes_ > byte_limit_ && elements_.size() > 1) {
    bytes_ -= charge(elements_.front());
    elements_.pop_front();
    ++dropped_;
  }
}

std::optional<std::string> PendingList::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (elements_.empty()) return std::nullopt;
  std::string newest = std::move(elements_.back());
  elements_.pop_back();
  bytes_ -= charge(newest);
  return newest;
}

std::size_t PendingList::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return elements_.size();
}

std::size_t PendingList::take_dropped() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(dropped_, 0);
}

}  // namespace agent
