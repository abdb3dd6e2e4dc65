// The loopback relay as a program: prints its port on a line, serves until standard input closes.
// Options: --ping-ms N (relay pings every N ms), --tls CERT KEY (PEM files; wss and https).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "testing/relay/loopback_relay.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  quillmox::testing::LoopbackRelayOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--ping-ms" && i + 1 < argc) {
      options.ping_interval = std::chrono::milliseconds(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--tls" && i + 2 < argc) {
      options.tls = quillmox::testing::RelayTls{argv[i + 1], argv[i + 2]};
      i += 2;
    } else {
      std::cerr << "usage: loopback_relay [--ping-ms N] [--tls CERT KEY]\n";
      return 2;
    }
  }
  auto relay = quillmox::testing::LoopbackRelay::start(options);
  if (!relay) {
    std::cerr << "loopback relay: " << relay.error().full_text() << "\n";
    return 1;
  }
  std::cout << (*relay)->port() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
