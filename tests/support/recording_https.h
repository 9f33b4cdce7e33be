// A stand-in for the HTTPS client component that records every post and answers with
// a result the test chooses. Safe for concurrent posts.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "https_component.h"

namespace agent_test {

struct CapturedPost {
  std::string url;
  std::string data;
};

class RecordingHttps : public agent::HttpsComponent {
 public:
  bool set_info(const std::string& ip, int port, const std::string& work_dir) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++set_info_calls;
    last_ip = ip;
    last_port = port;
    last_work_dir = work_dir;
    return set_info_result;
  }

  bool post(const std::string& url, const std::string& data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    posts_.push_back({url, data});
    changed_.notify_all();
    if (!answers_.empty()) {
      const bool answer = answers_.front();
      answers_.pop_front();
      return answer;
    }
    return default_answer;
  }

  // The next of the outcomes queued with queue_outcomes(); once they are used up, post()'s
  // answer, with the base class's words.
  agent::PostOutcome post_reporting(const std::string& url, const std::string& data) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!outcomes_.empty()) {
        posts_.push_back({url, data});
        changed_.notify_all();
        const agent::PostOutcome outcome = outcomes_.front();
        outcomes_.pop_front();
        return outcome;
      }
    }
    return HttpsComponent::post_reporting(url, data);
  }

  bool thread_safe() const override { return true; }

  // What the next posts through post_reporting() get, in order.
  void queue_outcomes(std::initializer_list<agent::PostOutcome> outcomes) {
    std::lock_guard<std::mutex> lock(mutex_);
    outcomes_.insert(outcomes_.end(), outcomes);
  }

  // Answers for the next posts, in order; then `default_answer`.
  void queue_answers(std::initializer_list<bool> answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.insert(answers_.end(), answers);
  }

  std::vector<CapturedPost> posts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return posts_;
  }

  // Waits until at least `count` posts have arrived, at most `seconds`.
  bool wait_for_posts(std::size_t count, double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return posts_.size() >= count; });
  }

  bool set_info_result = true;
  bool default_answer = true;
  int set_info_calls = 0;
  std::string last_ip;
  int last_port = 0;
  std::string last_work_dir;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<CapturedPost> posts_;
  std::deque<bool> answers_;
  std::deque<agent::PostOutcome> outcomes_;
};

}  // namespace agent_test
