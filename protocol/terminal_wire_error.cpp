/*
 * Builds the display text of a workspace terminal error by visiting its variant with one overload
 * per alternative.
 */
#include "protocol/terminal_wire_error.hpp"

#include <string>

namespace quillmox::protocol {
namespace {

struct DisplayText {
  std::string operator()(const AppTerminalWireError::WrongStream& e) const {
    return "unknown terminal stream: " + e.stream;
  }
  std::string operator()(const AppTerminalWireError::InputGap& e) const {
    return "workspace terminal input gap: expected " + std::to_string(e.expected) + ", got " +
           std::to_string(e.received);
  }
  std::string operator()(const AppTerminalWireError::UnsupportedInboundMessage&) const {
    return "unsupported inbound workspace terminal message";
  }
  // The terminal core's own error already holds its finished text, which is passed on without a
  // prefix.
  std::string operator()(const TerminalWireError& e) const { return e.message; }
};

}  // namespace

// An alternative added without an overload in DisplayText stops this from compiling.
std::string AppTerminalWireError::message() const { return std::visit(DisplayText{}, value); }

}  // namespace quillmox::protocol
