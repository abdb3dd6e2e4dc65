#pragma once
// The app always reports wheel turns in the SGR form; the agent may have asked for another one.
#include <cstddef>
#include <string>
#include <string_view>

#include "cli/relay/input_filter.hpp"

namespace quillmox::cli::relay {

struct RewrittenInput {
  std::string bytes;
  std::size_t count = 0;  // wheel reports rewritten or removed
};

RewrittenInput rewrite_app_wheel_reports(std::string_view input, MouseReportEncoding encoding);

}  // namespace quillmox::cli::relay
