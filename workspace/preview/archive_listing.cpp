#include "workspace/preview/archive_listing.hpp"

#include <string>

#include "workspace/preview/archive_path.hpp"

namespace quillmox::workspace::preview {

const PreviewBudget& default_preview_budget() {
  static const PreviewBudget budget;
  return budget;
}

protocol::WorkspaceError archive_unreadable_error() {
  return invalid_request_error(kArchiveUnreadableText);
}

ListingCollector::ListingCollector(const PreviewBudget& budget)
    : budget_(budget), deadline_(budget.now() + budget.time_budget) {}

bool ListingCollector::past_deadline() const { return budget_.now() > deadline_; }

ListingCollector::Offer ListingCollector::offer(
    std::string_view raw_name, bool is_directory, std::uint64_t size,
    std::optional<std::uint64_t> modified_unix_seconds) {
  auto path = normalize_archive_path(raw_name);
  if (!path) return Offer::kSkipped;
  if (listing_.entries.size() >= budget_.listed_entries) return Offer::kFull;
  listing_.entries.push_back({std::move(*path), is_directory, size, modified_unix_seconds});
  return Offer::kListed;
}

ArchiveListing ListingCollector::finish(bool has_more) && {
  // "More" is only said after something shown: a listing stopped before its first entry (a 7z
  // whose only entry is a link too large to read) shows none and says so.
  listing_.has_more = has_more && !listing_.entries.empty();
  return std::move(listing_);
}

}  // namespace quillmox::workspace::preview
