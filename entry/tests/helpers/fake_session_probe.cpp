// The quillmox entry with a relay session that fails with three causes.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "entry/program/default_services.hpp"

namespace {

// The relay address goes into the innermost cause, so the printed error also shows that the
// `--relay` value reached the session.
boost::asio::awaitable<quillmox::base::Status> failing_session(
    quillmox::platform::Runtime&, quillmox::cli::TargetCommand, std::string relay,
    quillmox::gui_bridge::GuiBridgeChannels) {
  co_return quillmox::base::fail(quillmox::base::Error(
      "outer failure",
      quillmox::base::Error("first cause",
                            quillmox::base::Error("second cause\nwith a line break",
                                                  quillmox::base::Error("relay " + relay)))));
}

}  // namespace

int main(int argc, char** argv) {
  quillmox::entry::ProcessServices services = quillmox::entry::default_services();
  // Replaced before the entry starts, since that call does not return; the desktop service stays
  // the real one.
  services.run_relay_session = failing_session;
  quillmox::entry::process_main(std::vector<std::string>(argv, argv + argc), services);
}
