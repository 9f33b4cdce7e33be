// The body of one status cycle on the node master: the rank statuses that the node's
// other agents wrote to the collector, read and merged into one
// {"task_name": ..., "rank_info_list": [...]} for the central server.
//
// Whatever lands in the status list is outside input: any process of the job's user
// can write to the collector. A text is read only once it is known to nest no deeper
// than MAX_STATUS_DEPTH, so that no value the node master holds, copies or writes is
// deeper than that.
#pragma once

#include <cstddef>
#include <string_view>

#include "json_text.h"

namespace agent {

// The deepest rank status that is read. The agents' own are three levels deep (the
// body, its list, a record); the margin leaves room for records that grow, while a
// deeper text is surely no status. It also keeps what is posted well inside what the
// central server's JSON reader takes: Python's nests up to about a thousand levels.
inline constexpr std::size_t MAX_STATUS_DEPTH = 64;

// The most of an unreadable status that its WARNING quotes, in bytes: a writer on the
// socket must not be able to fill the log with megabytes a line.
inline constexpr std::size_t MAX_QUOTED_STATUS = 256;

class StatusBatch final {
 public:
  // {"task_name": "", "rank_info_list": []}.
  StatusBatch();
  StatusBatch(const StatusBatch&) = delete;
  StatusBatch& operator=(const StatusBatch&) = delete;

  // Adds one received status text, newest first: while the batch's "task_name" is
  // empty (the empty text or null) it takes the text's "task_name" (null when it has
  // none), and the elements of its "rank_info_list", when that is an array, are
  // appended in order. A text of several whole objects one after the other (bodies that
  // arrived in one receive) is read as those texts, the last first. A text that is no
  // JSON object, or nests deeper than MAX_STATUS_DEPTH, is skipped with a WARNING that
  // quotes its start. Returns whether the text was read.
  bool add(std::string_view text);

  // Records in "rank_info_list" so far.
  std::size_t size() const;
  const Json& body() const { return body_; }

 private:
  void add_message(Json message);

  Json body_;
};

}  // namespace agent
