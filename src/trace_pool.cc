/*
 * Two lists under a mutex that give up their oldest elements instead of making a producer wait for
 * room. TracePool counts elements and is drained from the front; PendingList counts bytes, is
 * drained from the back and keeps a tally of what it dropped.
 */
#include "trace_pool.h"

#include <utility>

namespace agent {

TracePool::TracePool(std::size_t capacity) : capacity_(capacity) {}

void TracePool::push_locked(std::string&& element) {
  // Without this, a pool of capacity 0 would call pop_front() on an empty deque.
  if (capacity_ == 0) return;
  if (elements_.size() >= capacity_) elements_.pop_front();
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
  // Charged before the move, after which the element's length can't be relied on.
  bytes_ += charge(element);
  elements_.push_back(std::move(element));
  // With a limit of 200, two texts of 50 bytes cost 114 each, 228 in all, so the older one goes.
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
