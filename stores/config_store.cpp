#include "stores/config_store.hpp"

#include <cerrno>

#include "stores/store_files.hpp"
#include "platform/files.hpp"

namespace quillmox::stores {
namespace json = base::json;

namespace {

using StoreTable = ConfigTable<kStoreConfigNames>;

base::Result<std::string> encode_config(const Config& config) {
  QM_TRY_ASSIGN(std::string text,
                json::table_text(StoreTable::kTable, config, json::Style::kPretty));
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

base::Result<Config> load_config(const std::filesystem::path& path) {
  auto bytes = platform::read_whole_file(path.native(), kMaxConfigBytes);
  if (!bytes && bytes.error().os_code() == EFBIG) {
    return base::fail("failed to read " + path.native(),
                      base::Error("the file is larger than " + std::to_string(kMaxConfigBytes) +
                                  " bytes, far more than a configuration holds"));
  }
  if (!bytes) return base::fail("failed to read " + path.native(), std::move(bytes).error());
  if (!*bytes) return Config{};
  auto config = json::read_table_text(**bytes, StoreTable::kTable);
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
