#include "trace_pool.h"

#include <utility>

namespace agent {

TracePool::TracePool(std::size_t capacity) : capacity_(capacity) {}

void TracePool::push_locked(std::string&& element) {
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

void PendingList::append(std::string element) {
  std::lock_guard<std::mutex> lock(mutex_);
  elements_.push_back(std::move(element));
}

std::optional<std::string> PendingList::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (elements_.empty()) return std::nullopt;
  std::string newest = std::move(elements_.back());
  elements_.pop_back();
  return newest;
}

std::size_t PendingList::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return elements_.size();
}

}  // namespace agent
