#pragma once
// The app always reports wheel turns in the SGR form; the agent may have asked for another one.
#include <cstddef>
#include <string>
#include <string_view>

#include "relay_child/console/input_filter.hpp"

namespace quillmox::relay_child {

struct RewrittenInput {
  std::string bytes;
  std::size_t count = 0;  // wheel reports rewritten or removed
};

RewrittenInput rewrite_app_wheel_reports(std::string_view input, MouseReportEncoding encoding);

}  // namespace quillmox::relay_child
