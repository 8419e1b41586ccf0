// Progress of long work: an event with stage, index, total, spu and folder_name, handed to a
// callback on the thread that called the work (never from a pool's worker).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "kelmar_sorter/support/json_text.hpp"

namespace kelmar_sorter {

using ProgressCallback = std::function<void(const Json&)>;

inline Json progress_event(std::string_view stage, std::size_t index, std::size_t total, const std::string& spu,
                           const std::string& folder_name = "") {
  Json event = Json::object();
  event["stage"] = stage;
  event["index"] = index;
  event["total"] = total;
  event["spu"] = spu;
  event["folder_name"] = folder_name;
  return event;
}

}  // namespace kelmar_sorter
