// Keys of the JSON bodies sent to the central server.
#pragma once

namespace agent {

inline constexpr const char* TASK_NAME = "task_name";
inline constexpr const char* RANK_INFO_LIST = "rank_info_list";
inline constexpr const char* GROUP_INFO_LIST = "group_info_list";

}  // namespace agent
