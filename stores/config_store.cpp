#include "stores/config_store.hpp"

#include <cerrno>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/utf8.hpp"
#include "stores/store_files.hpp"
#include "platform/files.hpp"

namespace quillmox::stores {
namespace json = base::json;
using json::assign;
using json::Context;
using json::Field;
using json::Read;
using json::ReadStatus;
using json::Value;

namespace {

constexpr Field<CustomTool> tool_fields[] = {
    {"name", true,
     [](const Value& v, const Context& c, CustomTool& t) {
       return assign(json::read_string(v, c), t.name);
     }},
    {"label", false,
     [](const Value& v, const Context& c, CustomTool& t) {
       return assign(json::read_optional(v, c, json::read_string), t.label);
     }},
    {"cmd", true,
     [](const Value& v, const Context& c, CustomTool& t) {
       return assign(json::read_string(v, c), t.cmd);
     }},
    {"args", false,
     [](const Value& v, const Context& c, CustomTool& t) {
       return assign(json::read_string_list(v, c), t.args);
     }},
};

// The record being read and the names its type errors use.
struct ConfigRead {
  Config config;
  const ConfigRecordNames* names = nullptr;
};

constexpr Field<ConfigRead> config_fields[] = {
    {"default_relay", false,
     [](const Value& v, const Context& c, ConfigRead& k) {
       return assign(json::read_optional(v, c, json::read_string), k.config.default_relay);
     }},
    {"default_tool", false,
     [](const Value& v, const Context& c, ConfigRead& k) {
       return assign(json::read_optional(v, c, json::read_string), k.config.default_tool);
     }},
    {"favorites", false,
     [](const Value& v, const Context& c, ConfigRead& k) -> ReadStatus {
       auto list = json::read_string_list(v, c);
       if (!list) return tl::unexpected(std::move(list).error());
       k.config.favorites.assign(list->begin(), list->end());
       return {};
     }},
    {"tools", false,
     [](const Value& v, const Context& c, ConfigRead& k) {
       return assign(json::read_record_list<CustomTool>(v, c, k.names->tool, tool_fields),
                     k.config.tools);
     }},
    {"return_to_launcher", false,
     [](const Value& v, const Context& c, ConfigRead& k) {
       return assign(json::read_bool(v, c), k.config.return_to_launcher);
     }},
};

base::Result<std::string> encode_config(const Config& config) {
  json::Writer w(json::Style::kPretty);
  w.begin_object();
  if (config.default_relay) {
    w.key("default_relay");
    w.string(*config.default_relay);
  }
  if (config.default_tool) {
    w.key("default_tool");
    w.string(*config.default_tool);
  }
  if (!config.favorites.empty()) {
    w.key("favorites");
    w.begin_array();
    for (const auto& path : config.favorites) {
      if (!base::is_valid_utf8(path.native())) return base::fail(path_not_utf8());
      w.string(path.native());
    }
    w.end_array();
  }
  if (!config.tools.empty()) {
    w.key("tools");
    w.begin_array();
    for (const CustomTool& tool : config.tools) {
      w.begin_object();
      w.key("name");
      w.string(tool.name);
      if (tool.label) {
        w.key("label");
        w.string(*tool.label);
      }
      w.key("cmd");
      w.string(tool.cmd);
      if (!tool.args.empty()) {
        w.key("args");
        w.begin_array();
        for (const auto& arg : tool.args) w.string(arg);
        w.end_array();
      }
      w.end_object();
    }
    w.end_array();
  }
  w.key("return_to_launcher");
  w.boolean(config.return_to_launcher);
  w.end_object();
  QM_TRY_ASSIGN(std::string text, std::move(w).finish());
  text.push_back('\n');
  return text;
}

}  // namespace

std::filesystem::path join_path(const std::filesystem::path& base, std::string_view leaf) {
  std::string text = base.native();
  if (!text.empty() && text.back() != '/' && text.back() != '\\') text.push_back('/');
  text.append(leaf);
  return text;
}

base::Result<std::filesystem::path> config_dir(const base::EnvLookup& env) {
  std::optional<std::filesystem::path> root;
  if (auto xdg = env("XDG_CONFIG_HOME")) {
    root = *xdg;
  } else if (auto appdata = env("APPDATA")) {
    root = *appdata;
  } else if (auto profile = env("USERPROFILE")) {
    root = join_path(join_path(*profile, "AppData"), "Roaming");
  } else if (auto home = env("HOME")) {
    root = join_path(*home, ".config");
  } else {
    return base::fail("APPDATA, USERPROFILE, and HOME are not set");
  }
  return join_path(*root, "quillmox");
}

base::Result<std::filesystem::path> config_file_path(const base::EnvLookup& env) {
  QM_TRY_ASSIGN(auto dir, config_dir(env));
  return join_path(dir, "config.json");
}

Read<Config> read_config_record(const Value& v, const Context& ctx,
                                const ConfigRecordNames& names) {
  ConfigRead read{.config = {}, .names = &names};
  if (auto r = json::read_record<ConfigRead>(v, ctx, names.config, config_fields, read); !r) {
    return tl::unexpected(std::move(r).error());
  }
  return std::move(read.config);
}

base::Result<Config> load_config(const std::filesystem::path& path) {
  auto bytes = platform::read_whole_file(path.native(), kMaxConfigBytes);
  if (!bytes && bytes.error().os_code() == EFBIG) {
    return base::fail("failed to read " + path.native(),
                      base::Error("the file is larger than " + std::to_string(kMaxConfigBytes) +
                                  " bytes, far more than a configuration holds"));
  }
  if (!bytes) return base::fail("failed to read " + path.native(), std::move(bytes).error());
  if (!*bytes) return Config{};
  auto config = json::read_text<Config>(**bytes, [](const Value& v, const Context& c) {
    return read_config_record(v, c, kStoreConfigNames);
  });
  if (!config) return base::fail("failed to parse " + path.native(), std::move(config).error());
  return config;
}

base::Status write_config(const Config& config, const std::filesystem::path& path) {
  QM_TRY(create_parent_directory(path));
  auto text = encode_config(config);
  if (!text) return base::fail("failed to encode quillmox config", std::move(text).error());
  return replace_store_file(path, *text);
}

}  // namespace quillmox::stores
