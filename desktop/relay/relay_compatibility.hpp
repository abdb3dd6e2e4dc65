#pragma once
// The desktop's relay check without its input and output: the relay address turned into the
// health URL, the relay's health answer as the desktop reads it (five fields: the relay child
// reads its own four), and the verdict the page shows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/url.hpp"

namespace quillmox::desktop::relay {

// ws becomes http and wss https (http and https stay); every trailing "/" removed, then one
// exact "/ws", then "/" added; the query kept, the fragment removed. The relay child maps the
// same way, so this is its function.
base::Result<base::Url> relay_http_base_url(std::string_view relay_url);

struct RelayHealthResponse {
  std::string status;  // read, never consulted
  std::string version;
  std::optional<std::uint16_t> protocol_version;  // absent or null counts as 1
  std::optional<std::string> min_gui_version;
  std::optional<std::string> min_cli_version;
};

// An object (keys in any order, unknown keys skipped even when repeated, a repeated known key
// refused) or an array of the five fields in order with at least the first two; only white
// space after it.
base::Result<RelayHealthResponse> parse_relay_health_response(std::string_view body);

enum class CompatibilityStatus : std::uint8_t { kCompatible, kIncompatible, kUnverified };

struct RelayCompatibility {
  CompatibilityStatus status = CompatibilityStatus::kUnverified;
  std::optional<std::string> action;  // "upgrade_gui" or "upgrade_server" when incompatible
  std::optional<std::string> server_version;
  std::optional<std::string> min_gui_version;
  std::optional<std::string> min_cli_version;
  std::string reason;
  friend bool operator==(const RelayCompatibility&, const RelayCompatibility&) = default;
};

RelayCompatibility new_relay_compatibility(std::string_view action, std::string_view server_version,
                                           std::optional<std::string> min_gui_version,
                                           std::optional<std::string> min_cli_version,
                                           std::string reason);

// The relay could not be asked or its answer not read.
RelayCompatibility unverified_relay_compatibility(std::string reason);

// Protocol first, then the desktop's version, then the core's; a version that does not parse
// skips its rule.
RelayCompatibility evaluate_relay_compatibility(const RelayHealthResponse& answer,
                                                std::string_view desktop_version,
                                                std::string_view core_version);

// The six keys in order, absent values as null.
std::string relay_compatibility_json(const RelayCompatibility& verdict);

}  // namespace quillmox::desktop::relay
