#pragma once
// What every archive lister shares: its result, its failure text and the loop that turns the
// archive's own names into at most a budget's worth of listed entries.
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/workspace/records.hpp"
#include "workspace/preview/preview_budget.hpp"
#include "workspace/workspace_error.hpp"

namespace quillmox::workspace::preview {

inline constexpr std::string_view kArchiveUnreadableText = "archive could not be read";

struct ArchiveListing {
  std::vector<protocol::ArchiveEntry> entries;
  bool has_more = false;
  friend bool operator==(const ArchiveListing&, const ArchiveListing&) = default;
};

// invalid_request "archive could not be read", not retryable.
protocol::WorkspaceError archive_unreadable_error();

// The entries listed so far, the deadline taken when it was made, and the entry cap.
class ListingCollector {
 public:
  explicit ListingCollector(const PreviewBudget& budget);

  bool past_deadline() const;

  enum class Offer { kListed, kSkipped, kFull };
  // Lists the entry under its normalised name; an unsafe name is skipped without counting; once
  // the cap is reached nothing more is listed.
  Offer offer(std::string_view raw_name, bool is_directory, std::uint64_t size,
              std::optional<std::uint64_t> modified_unix_seconds);

  bool empty() const { return listing_.entries.empty(); }
  // The entries, with `has_more` only when at least one was listed.
  ArchiveListing finish(bool has_more) &&;

 private:
  const PreviewBudget& budget_;
  std::chrono::steady_clock::time_point deadline_;
  ArchiveListing listing_;
};

}  // namespace quillmox::workspace::preview
