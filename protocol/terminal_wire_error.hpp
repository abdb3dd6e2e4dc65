#pragma once
// The terminal core's error and the error of the workspace shell's terminal-stream handler. They
// live here, beside the messages, so the terminal core and the process entry can both use them
// without depending on each other.
#include <cstdint>
#include <string>
#include <variant>

namespace quillmox::protocol {

struct TerminalWireError {
  std::string message;
  friend bool operator==(const TerminalWireError&, const TerminalWireError&) = default;
};

struct AppTerminalWireError {
  // A message named a stream other than the workspace terminal's.
  struct WrongStream {
    std::string stream;
    friend bool operator==(const WrongStream&, const WrongStream&) = default;
  };
  // An input message's sequence number lies beyond the next expected one.
  struct InputGap {
    std::uint64_t expected = 0;
    std::uint64_t received = 0;
    friend bool operator==(const InputGap&, const InputGap&) = default;
  };
  struct UnsupportedInboundMessage {
    friend bool operator==(const UnsupportedInboundMessage&,
                           const UnsupportedInboundMessage&) = default;
  };
  using Wire = TerminalWireError;

  std::variant<WrongStream, InputGap, UnsupportedInboundMessage, Wire> value;

  // The display text every reporter uses.
  std::string message() const;
  friend bool operator==(const AppTerminalWireError&, const AppTerminalWireError&) = default;
};

}  // namespace quillmox::protocol
