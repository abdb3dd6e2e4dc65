#pragma once
// The line host (QUILLMOX_DESKTOP_HOST=stdio): the headless host driven by JSON lines.
//
// In, one per line:  {"call":N,"cmd":NAME,"args":VALUE}  or  {"call":N,"cmd":NAME,"bytes":[…]}
// Out, one per line: {"reply":N,"ok":VALUE} | {"reply":N,"err":TEXT}
//                    {"event":NAME,"payload":VALUE}  (the payload copied verbatim)
//                    {"channel":H,"message":VALUE}   (a message to a page channel, verbatim)
//                    {"host":OP,…}                   (facility uses, see HeadlessHost)
//                    {"host_error":TEXT}             (a line that cannot be read; reading goes on)
// One writer thread writes every output line; the main thread reads input and runs the
// synchronous commands. The end of input counts as the last window closing: the loop ends with 0.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/shell/headless_host.hpp"

namespace quillmox::desktop::shell {

struct CallLine {
  std::uint64_t call = 0;
  std::string cmd;
  CallBody body;
};

// One input line; the error is the text of the host_error line.
base::Result<CallLine> parse_call_line(std::string_view line);

std::string reply_line(std::uint64_t call, const CallAnswer& answer);
std::string event_line(const HostEvent& event);
std::string channel_line(const ChannelMessage& message);
std::string host_error_line(std::string_view text);

namespace detail {
class LineWriter;
}

class StdioHost final : public HeadlessHost {
 public:
  // The product reads descriptor 0 and writes 1; tests pass pipes. The descriptors stay open.
  explicit StdioHost(int in_fd = 0, int out_fd = 1);
  ~StdioHost() override;

  // Starts the writer, runs the setup, then reads lines until the end of input or `exit`. Every
  // line queued before the loop ends is written before `run` returns.
  base::Result<int> run(SetupStep setup) override;
  void exit(int code) override;
  // Starts the program again by its recorded start command, then ends the loop with 0.
  base::Status restart() override;

 private:
  StdioHost(int in_fd, std::shared_ptr<detail::LineWriter> writer);
  void handle_line(std::string_view line);
  void wake();

  int in_fd_;
  int wake_fd_ = -1;  // eventfd: an exit from another thread ends the wait for input
  std::shared_ptr<detail::LineWriter> writer_;
};

}  // namespace quillmox::desktop::shell
