/*
 * Cuts a TCP byte stream into lines through one carry-over buffer, pending_. Each pass of the loop
 * tries that buffer first, then the length limit, and receives more last, so several lines
 * arriving in one chunk are handed out without another receive. Token comparison uses no reader
 * state.
 */
#include "gui_bridge/bridge_line_reader.hpp"

#include <openssl/crypto.h>

#include <cerrno>
#include <vector>

namespace quillmox::gui_bridge {

BridgeLineReader::BridgeLineReader(platform::TcpStream& stream, std::size_t longest_line,
                                   std::size_t chunk)
    : stream_(stream), longest_line_(longest_line), chunk_(chunk) {}

bool BridgeLineReader::take_buffered_line(std::string& line) {
  std::size_t newline = pending_.find('\n');
  // The newline counts: with a limit of 8, seven bytes plus newline pass, eight plus newline do
  // not.
  if (newline == std::string::npos || newline + 1 > longest_line_) return false;
  line.assign(pending_, 0, newline + 1);
  pending_.erase(0, newline + 1);
  return true;
}

LineOutcome BridgeLineReader::read_line(std::string& line, bool return_on_timeout) {
  line.clear();
  std::vector<char> buffer(chunk_);
  for (;;) {
    if (take_buffered_line(line)) return LineOutcome::kLine;
    // No complete line within the limit: either the limit is already passed, or more is needed.
    std::size_t newline = pending_.find('\n');
    if ((newline != std::string::npos && newline + 1 > longest_line_) ||
        (newline == std::string::npos && pending_.size() > longest_line_)) {
      // pending_ is left as it is, so later calls report kTooLong again.
      return LineOutcome::kTooLong;
    }
    auto received = stream_.receive(buffer.data(), buffer.size());
    if (!received) {
      if (platform::is_receive_timeout(received.error())) {
        if (return_on_timeout) return LineOutcome::kTimedOut;
        continue;
      }
      // A connection shut down reads as end of data.
      if (received.error().os_code() == ESHUTDOWN) received = std::size_t{0};
      else return LineOutcome::kFailed;
    }
    if (*received == 0) {
      if (pending_.empty()) return LineOutcome::kEnd;
      // The move leaves pending_ unspecified, so it is cleared for the next call to report kEnd.
      line = std::move(pending_);
      pending_.clear();
      return LineOutcome::kLine;
    }
    pending_.append(buffer.data(), *received);
  }
}

bool tokens_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so it never reaches the comparison.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quillmox::gui_bridge
