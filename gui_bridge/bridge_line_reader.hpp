#pragma once
// Reading newline-ended lines from a bridge connection with a bounded line length. Bytes of an
// unfinished line survive a receive time-out, and bytes after a newline stay buffered for the
// next line; the limit is enforced while accumulating, so memory stays bounded without a newline.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/loopback_tcp.hpp"

namespace quillmox::gui_bridge {

inline constexpr std::size_t kBridgeReceiveChunk = 8192;
inline constexpr std::size_t kBridgeLongestLine = 524288;  // newline included

enum class LineOutcome {
  kLine,      // a line, its "\n" included (a last line at end of data may lack it)
  kEnd,       // end of data before any byte of a line
  kFailed,    // a receive failed other than by its time-out
  kTooLong,   // the line exceeds the limit
  kTimedOut,  // (next_or_timeout only) the receive time-out ran out; a partial line is kept
};

class BridgeLineReader {
 public:
  explicit BridgeLineReader(platform::TcpStream& stream,
                            std::size_t longest_line = kBridgeLongestLine,
                            std::size_t chunk = kBridgeReceiveChunk);

  // Receive time-outs are waited through.
  LineOutcome next(std::string& line) { return read_line(line, false); }
  // Returns at a receive time-out, so the caller can look at its own state between reads.
  LineOutcome next_or_timeout(std::string& line) { return read_line(line, true); }

 private:
  LineOutcome read_line(std::string& line, bool return_on_timeout);
  bool take_buffered_line(std::string& line);

  platform::TcpStream& stream_;
  std::size_t longest_line_;
  std::size_t chunk_;
  std::string pending_;  // received bytes not yet handed out
};

// Byte-for-byte equality whose time depends only on the lengths.
bool tokens_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace quillmox::gui_bridge
