#include "desktop/relay/relay_compatibility.hpp"

#include <array>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/semver.hpp"
#include "base/utf8.hpp"
#include "pairing/compatibility.hpp"

namespace quillmox::desktop::relay {
namespace {

namespace json = base::json;
using json::assign;
using json::Context;
using json::Field;
using json::Value;

constexpr std::uint16_t kProtocol = 1;

constexpr Field<RelayHealthResponse> kHealthFields[] = {
    {"status", true,
     [](const Value& v, const Context& c, RelayHealthResponse& r) {
       return assign(json::read_string(v, c), r.status);
     }},
    {"version", true,
     [](const Value& v, const Context& c, RelayHealthResponse& r) {
       return assign(json::read_string(v, c), r.version);
     }},
    {"protocol_version", false,
     [](const Value& v, const Context& c, RelayHealthResponse& r) {
       return assign(json::read_optional(v, c, json::read_u16), r.protocol_version);
     }},
    {"min_gui_version", false,
     [](const Value& v, const Context& c, RelayHealthResponse& r) {
       return assign(json::read_optional(v, c, json::read_string), r.min_gui_version);
     }},
    {"min_cli_version", false,
     [](const Value& v, const Context& c, RelayHealthResponse& r) {
       return assign(json::read_optional(v, c, json::read_string), r.min_cli_version);
     }},
};
constexpr json::RecordShape kHealthShape{"struct RelayHealthResponse",
                                         "struct RelayHealthResponse with 5 elements", 2};

// True when both texts are versions and `ours` ranks below `minimum`.
bool is_below(std::string_view ours, const std::string& minimum) {
  const auto have = base::parse_semver(ours);
  const auto need = base::parse_semver(minimum);
  return have && need && base::compare_semver(*have, *need) < 0;
}

std::string_view status_word(CompatibilityStatus status) {
  switch (status) {
    case CompatibilityStatus::kCompatible: return "compatible";
    case CompatibilityStatus::kIncompatible: return "incompatible";
    case CompatibilityStatus::kUnverified: break;
  }
  return "unverified";
}

}  // namespace

base::Result<base::Url> relay_http_base_url(std::string_view relay_url) {
  return pairing::compatibility::map_relay_url_to_http(relay_url);
}

base::Result<RelayHealthResponse> parse_relay_health_response(std::string_view body) {
  return json::read_text<RelayHealthResponse>(
      body, [](const Value& v, const Context& c) -> json::Read<RelayHealthResponse> {
        RelayHealthResponse answer;
        if (auto r =
                json::read_record<RelayHealthResponse>(v, c, kHealthShape, kHealthFields, answer);
            !r) {
          return tl::unexpected(std::move(r).error());
        }
        return answer;
      });
}

RelayCompatibility new_relay_compatibility(std::string_view action, std::string_view server_version,
                                           std::optional<std::string> min_gui_version,
                                           std::optional<std::string> min_cli_version,
                                           std::string reason) {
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
  if (protocol != kProtocol) {
    return incompatible(protocol == 0 ? "upgrade_server" : "upgrade_gui",
                        "unsupported relay protocol " + std::to_string(protocol));
  }
  if (answer.min_gui_version && is_below(desktop_version, *answer.min_gui_version)) {
    return incompatible("upgrade_gui", "GUI " + std::string(desktop_version) +
                                           " is below required " + *answer.min_gui_version);
  }
  if (answer.min_cli_version && is_below(core_version, *answer.min_cli_version)) {
    return incompatible("upgrade_gui", "embedded CLI " + std::string(core_version) +
                                           " is below required " + *answer.min_cli_version);
  }
  return {CompatibilityStatus::kCompatible, std::nullopt,           answer.version,
          answer.min_gui_version,           answer.min_cli_version, "compatible"};
}

std::string relay_compatibility_json(const RelayCompatibility& verdict) {
  json::Writer w;
  w.begin_object();
  w.key("status");
  w.string(status_word(verdict.status));
  w.key("action");
  w.string_or_null(verdict.action);
  w.key("server_version");
  w.string_or_null(verdict.server_version);
  w.key("min_gui_version");
  w.string_or_null(verdict.min_gui_version);
  w.key("min_cli_version");
  w.string_or_null(verdict.min_cli_version);
  w.key("reason");
  w.string(verdict.reason);
  w.end_object();
  auto text = std::move(w).finish();
  if (text) return std::move(*text);
  // A text that is not UTF-8 (a client's error text, say) is shown with replacements.
  RelayCompatibility shown = verdict;
  for (std::optional<std::string>* field :
       {&shown.action, &shown.server_version, &shown.min_gui_version, &shown.min_cli_version}) {
    if (*field) **field = base::utf8_lossy(**field);
  }
  shown.reason = base::utf8_lossy(shown.reason);
  return relay_compatibility_json(shown);
}

}  // namespace quillmox::desktop::relay
