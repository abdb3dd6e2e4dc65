/*
 * Turns a relay's health answer into a verdict on whether this desktop can work with it, and
 * writes that verdict as JSON. One field table drives the reading of the answer and a second the
 * writing of the verdict, so a key is added in a table and in its struct together. The evaluation
 * is a chain of early returns in which the first rule broken decides the action and the reason.
 * Nothing is kept between calls.
 */
#include "desktop/relay/relay_compatibility.hpp"

#include <array>

#include "base/json/table.hpp"
#include "base/semver.hpp"
#include "base/utf8.hpp"
#include "pairing/compatibility.hpp"

namespace quillmox::desktop::relay {
namespace {

namespace json = base::json;
// Also the number assumed for an answer that gives none.
constexpr std::uint16_t kProtocol = 1;

using H = RelayHealthResponse;
constexpr json::Field<H> kHealthFields[] = {
    json::field<&H::status>("status"),
    json::field<&H::version>("version"),
    json::field<&H::protocol_version>("protocol_version"),
    json::field<&H::min_gui_version>("min_gui_version"),
    json::field<&H::min_cli_version>("min_cli_version"),
};
// The 2 is the least number of elements in the array form: ["ok","1"] reads with the three
// optional fields empty, ["ok"] is refused.
constexpr json::Table<H> kHealthTable{"struct RelayHealthResponse", kHealthFields, 2};

// In the order of the enumerators, so a new status needs its name at the same position.
constexpr std::string_view kStatusNames[] = {"compatible", "incompatible", "unverified"};
constexpr json::EnumNames<CompatibilityStatus> kStatusEnum{kStatusNames,
                                                           "enum CompatibilityStatus"};

using V = RelayCompatibility;
constexpr json::Field<V> kVerdictFields[] = {
    json::field<&V::status, json::EnumOf<kStatusEnum>>("status"),
    json::field<&V::action>("action"),
    json::field<&V::server_version>("server_version"),
    json::field<&V::min_gui_version>("min_gui_version"),
    json::field<&V::min_cli_version>("min_cli_version"),
    json::field<&V::reason>("reason"),
};
constexpr json::Table<V> kVerdictTable{"struct RelayCompatibility", kVerdictFields};

// True when both texts are versions and `ours` ranks below `minimum`.
bool is_below(std::string_view ours, const std::string& minimum) {
  // A text that does not parse makes the result false, so a minimum of "1.0" blocks nobody. Equal
  // versions are not below.
  const auto have = base::parse_semver(ours);
  const auto need = base::parse_semver(minimum);
  return have && need && base::compare_semver(*have, *need) < 0;
}

}  // namespace

base::Result<base::Url> relay_http_base_url(std::string_view relay_url) {
  return pairing::compatibility::map_relay_url_to_http(relay_url);
}

base::Result<RelayHealthResponse> parse_relay_health_response(std::string_view body) {
  return json::read_table_text(body, kHealthTable);
}

RelayCompatibility new_relay_compatibility(std::string_view action, std::string_view server_version,
                                           std::optional<std::string> min_gui_version,
                                           std::optional<std::string> min_cli_version,
                                           std::string reason) {
  // Filled by position: three neighbouring members share the type optional string, so a swap would
  // still compile.
  return {CompatibilityStatus::kIncompatible, std::string(action),
          std::string(server_version),        std::move(min_gui_version),
          std::move(min_cli_version),         std::move(reason)};
}

RelayCompatibility unverified_relay_compatibility(std::string reason) {
  return {CompatibilityStatus::kUnverified,
          std::nullopt,
          std::nullopt,
          std::nullopt,
          std::nullopt,
          std::move(reason)};
}

RelayCompatibility evaluate_relay_compatibility(const RelayHealthResponse& answer,
                                                std::string_view desktop_version,
                                                std::string_view core_version) {
  const auto incompatible = [&](std::string_view action, std::string reason) {
    return new_relay_compatibility(action, answer.version, answer.min_gui_version,
                                   answer.min_cli_version, std::move(reason));
  };
  const std::uint16_t protocol = answer.protocol_version.value_or(kProtocol);
  // Only an exact match passes. Zero is the one value below kProtocol while that is 1, hence the
  // server is the older side; raising the constant means revisiting this choice.
  if (protocol != kProtocol) {
    return incompatible(protocol == 0 ? "upgrade_server" : "upgrade_gui",
                        "unsupported relay protocol " + std::to_string(protocol));
  }
  if (answer.min_gui_version && is_below(desktop_version, *answer.min_gui_version)) {
    return incompatible("upgrade_gui", "GUI " + std::string(desktop_version) +
                                           " is below required " + *answer.min_gui_version);
  }
  // The action is again upgrade_gui, since the CLI is embedded in the desktop.
  if (answer.min_cli_version && is_below(core_version, *answer.min_cli_version)) {
    return incompatible("upgrade_gui", "embedded CLI " + std::string(core_version) +
                                           " is below required " + *answer.min_cli_version);
  }
  return {CompatibilityStatus::kCompatible, std::nullopt,           answer.version,
          answer.min_gui_version,           answer.min_cli_version, "compatible"};
}

std::string relay_compatibility_json(const RelayCompatibility& verdict) {
  auto text = json::table_text(kVerdictTable, verdict);
  if (text) return std::move(*text);
  // A text that is not UTF-8 (a client's error text, say) is shown with replacements.
  RelayCompatibility shown = verdict;
  // A text field added to the struct belongs in this list too; left out, its bad bytes would make
  // the call below fail and recurse again.
  for (std::optional<std::string>* field :
       {&shown.action, &shown.server_version, &shown.min_gui_version, &shown.min_cli_version}) {
    if (*field) **field = base::utf8_lossy(**field);
  }
  shown.reason = base::utf8_lossy(shown.reason);
  return relay_compatibility_json(shown);
}

}  // namespace quillmox::desktop::relay
