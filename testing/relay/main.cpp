// The loopback relay as a program: prints its port on a line, then serves until standard input
// closes. Options: --ping-ms N (relay pings every N ms), --tls CERT KEY (PEM files; wss and
// https), --events (the frame and connection log as JSON lines on standard output, each command
// answered with {"event":"done"}), --log FILE (the same log into a file).
//
// Commands, one per line on standard input. TARGET is a connection number, or "cli" / "app" for
// that role's connection in the room of the latest join.
//   health STATUS [BODY]            answer health requests with STATUS and BODY (may be empty)
//   health-stall on|off             accept health requests and never answer
//   upgrade accept|never            complete upgrades, or hold them forever
//   upgrade refuse [STATUS]         answer upgrades with STATUS (403) and no WebSocket
//   reflect on|off                  send every frame back to its sender too
//   drop TARGET                     close the socket at once, no close frame
//   stall TARGET on|off             stop or resume reading the socket
//   inject TARGET HEX               one binary message of these bytes
//   inject-text TARGET TEXT         one text message
//   error TARGET CODE MESSAGE       an error frame; CODE a wire name (known or not) or "-" for none
//   frame TARGET KIND               join_accepted, evicted, ping, pong, ack, peer_left_cli,
//   peer_left_app forge TARGET cli_role|no_salt|bad_proof   a peer_joined no app could have sent
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "testing/relay/loopback_relay.hpp"

namespace {

using quillmox::testing::LoopbackRelay;
using quillmox::testing::RelayEvent;
namespace protocol = quillmox::protocol;

// The log lines go to standard output, a file, or both; one writer at a time.
class EventLog {
 public:
  void to_stdout() { stdout_ = true; }
  bool to_file(const std::string& path) {
    file_.open(path, std::ios::out | std::ios::trunc);
    return file_.is_open();
  }
  bool enabled() const { return stdout_ || file_.is_open(); }
  void line(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (stdout_) std::cout << text << std::endl;
    if (file_.is_open()) file_ << text << std::endl;
  }

 private:
  std::mutex mutex_;
  bool stdout_ = false;
  std::ofstream file_;
};

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(std::string(text.substr(i, 2)).c_str(), "%2x", &value) != 1)
      return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return out;
}

const char* role_name(protocol::Role role) { return role == protocol::Role::kCli ? "cli" : "app"; }

// The kind of a binary message, or "garbage" when it decodes as no frame.
std::string frame_kind(const std::vector<std::uint8_t>& bytes) {
  auto frame = protocol::decode_outer_frame(bytes);
  if (!frame) return "garbage";
  return std::string(protocol::enum_names::kOuterFrame[frame->index()]);
}

// Frames of any size are logged whole, so a test can compare them byte for byte.
std::string event_line(const RelayEvent& event) {
  std::ostringstream out;
  out << "{\"event\":";
  switch (event.kind) {
    case RelayEvent::Kind::kConnection: out << "\"connection\""; break;
    case RelayEvent::Kind::kHealth: out << "\"health\",\"path\":" << json_string(event.path); break;
    case RelayEvent::Kind::kRefusedUpgrade:
      out << "\"refused_upgrade\",\"path\":" << json_string(event.path);
      break;
    case RelayEvent::Kind::kUpgrade:
      out << "\"upgrade\",\"room\":" << json_string(event.room) << ",\"role\":\""
          << role_name(event.role) << '"';
      break;
    case RelayEvent::Kind::kClosed:
      out << "\"closed\",\"room\":" << json_string(event.room) << ",\"role\":\""
          << role_name(event.role) << '"';
      break;
    case RelayEvent::Kind::kFrame: {
      const auto& frame = *event.frame;
      out << "\"frame\",\"role\":\"" << role_name(frame.role)
          << "\",\"binary\":" << (frame.binary ? "true" : "false")
          << ",\"kind\":" << json_string(frame.binary ? frame_kind(frame.bytes) : "text")
          << ",\"size\":" << frame.bytes.size() << ",\"hex\":\"" << hex(frame.bytes) << '"';
      break;
    }
  }
  out << ",\"connection\":" << event.connection << "}";
  return out.str();
}

std::optional<protocol::OuterFrame> simple_frame(const std::string& kind) {
  if (kind == "join_accepted") return protocol::JoinAcceptedFrame{};
  if (kind == "evicted") return protocol::EvictedFrame{};
  if (kind == "ping") return protocol::PingFrame{};
  if (kind == "pong") return protocol::PongFrame{};
  if (kind == "ack") return protocol::AckFrame{"room", protocol::Direction::kAppToCli, 1};
  if (kind == "peer_left_cli") return protocol::PeerLeftFrame{protocol::Role::kCli};
  if (kind == "peer_left_app") return protocol::PeerLeftFrame{protocol::Role::kApp};
  return std::nullopt;
}

std::optional<quillmox::testing::ForgedAnnouncement> forged_kind(const std::string& kind) {
  using quillmox::testing::ForgedAnnouncement;
  if (kind == "cli_role") return ForgedAnnouncement::kCliRole;
  if (kind == "no_salt") return ForgedAnnouncement::kNoSalt;
  if (kind == "bad_proof") return ForgedAnnouncement::kBadProof;
  return std::nullopt;
}

std::string rest_of(std::istringstream& in) {
  std::string rest;
  std::getline(in >> std::ws, rest);
  return rest;
}

// Runs one command line; gives an error text or nothing.
std::optional<std::string> run_command(LoopbackRelay& relay, const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  auto target = [&]() -> unsigned {
    std::string word;
    in >> word;
    if (word == "cli") return relay.current(protocol::Role::kCli);
    if (word == "app") return relay.current(protocol::Role::kApp);
    return static_cast<unsigned>(std::strtoul(word.c_str(), nullptr, 10));
  };
  auto word = [&] {
    std::string w;
    in >> w;
    return w;
  };
  if (command == "health") {
    quillmox::testing::HealthReply reply;
    reply.status = static_cast<unsigned>(std::strtoul(word().c_str(), nullptr, 10));
    reply.body = rest_of(in);
    relay.set_health(std::move(reply));
  } else if (command == "health-stall") {
    quillmox::testing::HealthReply reply;
    reply.stall = word() == "on";
    relay.set_health(std::move(reply));
  } else if (command == "upgrade") {
    const std::string mode = word();
    if (mode == "accept") relay.set_upgrade_mode(quillmox::testing::UpgradeMode::kAccept);
    else if (mode == "never") relay.set_upgrade_mode(quillmox::testing::UpgradeMode::kNeverFinish);
    else if (mode == "refuse") {
      const std::string status = word();
      relay.set_upgrade_mode(
          quillmox::testing::UpgradeMode::kRefuse,
          status.empty() ? 403 : static_cast<unsigned>(std::strtoul(status.c_str(), nullptr, 10)));
    } else return "upgrade: accept, never or refuse";
  } else if (command == "reflect") {
    relay.set_reflect(word() == "on");
  } else if (command == "drop") {
    relay.drop(target());
  } else if (command == "stall") {
    const unsigned connection = target();
    relay.stall(connection, word() == "on");
  } else if (command == "inject") {
    const unsigned connection = target();
    auto bytes = from_hex(word());
    if (!bytes) return "inject: bad hex";
    relay.inject(connection, std::move(*bytes));
  } else if (command == "inject-text") {
    const unsigned connection = target();
    const std::string text = rest_of(in);
    relay.inject(connection, {text.begin(), text.end()}, false);
  } else if (command == "error") {
    const unsigned connection = target();
    const std::string code = word();
    const std::string message = rest_of(in);
    if (code == "-") relay.inject_frame(connection, protocol::ErrorFrame{message, std::nullopt});
    else relay.inject(connection, quillmox::testing::error_frame_bytes(message, code));
  } else if (command == "frame") {
    const unsigned connection = target();
    auto frame = simple_frame(word());
    if (!frame) return "frame: unknown kind";
    relay.inject_frame(connection, *frame);
  } else if (command == "forge") {
    const unsigned connection = target();
    auto kind = forged_kind(word());
    if (!kind) return "forge: cli_role, no_salt or bad_proof";
    relay.inject_frame(connection, quillmox::testing::forged_announcement(*kind));
  } else {
    return "unknown command";
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  quillmox::testing::LoopbackRelayOptions options;
  EventLog log;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--ping-ms" && i + 1 < argc) {
      options.ping_interval = std::chrono::milliseconds(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--tls" && i + 2 < argc) {
      options.tls = quillmox::testing::RelayTls{argv[i + 1], argv[i + 2]};
      i += 2;
    } else if (arg == "--events") {
      log.to_stdout();
    } else if (arg == "--log" && i + 1 < argc) {
      if (!log.to_file(argv[++i])) {
        std::cerr << "loopback relay: cannot write " << argv[i] << "\n";
        return 1;
      }
    } else {
      std::cerr << "usage: loopback_relay [--ping-ms N] [--tls CERT KEY] [--events] [--log FILE]\n";
      return 2;
    }
  }
  if (log.enabled())
    options.observer = [&log](const RelayEvent& event) { log.line(event_line(event)); };
  auto relay = LoopbackRelay::start(options);
  if (!relay) {
    std::cerr << "loopback relay: " << relay.error().full_text() << "\n";
    return 1;
  }
  std::cout << (*relay)->port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    const auto error = run_command(**relay, line);
    if (error) std::cerr << "loopback relay: " << *error << ": " << line << "\n";
    if (log.enabled()) {
      log.line("{\"event\":\"done\",\"ok\":" + std::string(error ? "false" : "true") +
               ",\"command\":" + json_string(line) + "}");
    }
  }
  return 0;
}
