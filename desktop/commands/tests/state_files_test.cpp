// Every state file of the desktop and the relay child, each written by its own store: killed at
// random moments while it writes, with a link planted where the file belongs, and on a full disk.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "desktop/commands/tool_detection.hpp"
#include "platform/files.hpp"
#include "platform/tests/kill_loop.hpp"
#include "platform/tests/temp_dir.hpp"
#include "pairing/pairing.hpp"
#include "pairing/pairing_link.hpp"
#include "stores/config_store.hpp"
#include "stores/recent_store.hpp"

namespace quillmox::desktop::commands {
namespace {

namespace fs = std::filesystem;
using platform::testing::read_file;

// What a link planted at the file's place comes to.
enum class LinkRule {
  kFollowed,   // the user's own directory: the link stays and its target is written
  kReplaced,   // a project's: the link gives way to the file, its target untouched
  kLeftAlone,  // a project's .gitignore: nothing is written
};

// A test's directory: the configuration directory is <root>/quillmox, the project <root>/project.
struct Root {
  fs::path dir;
  fs::path project() const { return dir / "project"; }
  base::EnvLookup env() const {
    return [config = dir.string()](const std::string& name) -> std::optional<std::string> {
      if (name == "XDG_CONFIG_HOME") return config;
      return std::nullopt;
    };
  }
};

cli::SessionKind shell_kind() { return *cli::parse_session_kind("shell"); }

pairing::PairingSession session_of(int n) {
  pairing::PairingSession s{1,
                            static_cast<std::uint64_t>(n),
                            "wss://relay.example/ws",
                            "AAECAwQFBgcICQoL",
                            shell_kind(),
                            {},
                            {},
                            {}};
  for (std::size_t i = 0; i < 32; ++i) s.cli_private_key[i] = static_cast<std::uint8_t>(i + 1);
  s.cli_public_key = *secure_channel::x25519_public_key(s.cli_private_key);
  s.token.fill(0xA5);
  return s;
}

std::string gitignore_of(int n) {
  std::string text;
  for (int line = 0; line < 200; ++line) text += "build-" + std::to_string(n) + "/\n";
  return text;
}

std::optional<int> number_after(const std::string& text, const std::string& prefix) {
  if (!text.starts_with(prefix) || text.size() == prefix.size()) return std::nullopt;
  const std::string digits = text.substr(prefix.size());
  if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoi(digits);
}

struct StateFileCase {
  const char* name;
  fs::path (*path)(const Root&);
  // Writes version `n` through the file's own store; a failure is the store's to report.
  void (*write)(const Root&, int n);
  // The version a whole file holds; none for a torn or a foreign one.
  std::optional<int> (*read)(const Root&);
  unsigned mode;
  LinkRule link;
};

const StateFileCase kCases[] = {
    {"config.json", [](const Root& r) { return *stores::config_file_path(r.env()); },
     [](const Root& r, int n) {
       stores::Config config;
       config.default_relay = "wss://relay/" + std::to_string(n);
       // A writer racing the readers may lose; the readers are what is checked.
       (void)stores::write_config(config, *stores::config_file_path(r.env()));
     },
     [](const Root& r) -> std::optional<int> {
       auto config = stores::load_config(*stores::config_file_path(r.env()));
       if (!config || !config->default_relay) return std::nullopt;
       return number_after(*config->default_relay, "wss://relay/");
     },
     0600, LinkRule::kFollowed},
    {"recent.json", [](const Root& r) { return *stores::recent_file_path(r.env()); },
     [](const Root& r, int n) {
       stores::RecentRecord record{"shell-1",   shell_kind(), "sh", {},
                                   r.project(), "wss://r",    1,    static_cast<std::uint64_t>(n)};
       // A writer racing the readers may lose; the readers are what is checked.
       (void)stores::save_recent_records({record}, *stores::recent_file_path(r.env()));
     },
     [](const Root& r) -> std::optional<int> {
       auto records = stores::load_recent_records(*stores::recent_file_path(r.env()));
       if (!records || records->size() != 1) return std::nullopt;
       return static_cast<int>(records->front().use_count);
     },
     0600, LinkRule::kFollowed},
    {"tool_status.json", [](const Root& r) { return *tool_status_path(r.env()); },
     [](const Root& r, int n) {
       ProcessFacts process;
       process.env = r.env();
       process.stderr_sink = [](std::string_view) {};
       save_tool_status(process, {static_cast<std::uint64_t>(n), {{"codex", true, "1.2.3"}}});
     },
     [](const Root& r) -> std::optional<int> {
       auto cache = decode_tool_status(read_file(*tool_status_path(r.env())));
       if (!cache || !cache->detected_at || cache->tools.size() != 1) return std::nullopt;
       return static_cast<int>(*cache->detected_at);
     },
     0644, LinkRule::kFollowed},
    {"pairing record",
     [](const Root& r) { return pairing::pairing_session_path(r.project(), shell_kind()); },
     [](const Root& r, int n) {
       // A writer racing the readers may lose; the readers are what is checked.
       (void)pairing::write_pairing_session_file(
           pairing::pairing_session_path(r.project(), shell_kind()), session_of(n));
     },
     [](const Root& r) -> std::optional<int> {
       auto record =
           pairing::read_pairing_session(pairing::pairing_session_path(r.project(), shell_kind()));
       if (!record || !*record ||
           **record != session_of(static_cast<int>((*record)->created_at_unix)))
         return std::nullopt;
       return static_cast<int>((*record)->created_at_unix);
     },
     0600, LinkRule::kReplaced},
    {"pairing link file",
     [](const Root& r) {
       return pairing::pairing_url_file_path(r.project(), shell_kind(), std::nullopt);
     },
     [](const Root& r, int n) {
       const base::EnvLookup no_env = [](const std::string&) {
         return std::optional<std::string>();
       };
       (void)pairing::write_pairing_url_file(r.project(), shell_kind(),
                                             "quillmox://pair?n=" + std::to_string(n), no_env);
     },
     [](const Root& r) {
       return number_after(
           read_file(pairing::pairing_url_file_path(r.project(), shell_kind(), std::nullopt)),
           "quillmox://pair?n=");
     },
     0600, LinkRule::kReplaced},
    {".gitignore", [](const Root& r) { return r.project() / ".gitignore"; },
     // A fresh file without the entry (not over a planted link: that stands for the project's
     // own), then the entry added: the kill may cut either.
     [](const Root& r, int n) {
       const fs::path path = r.project() / ".gitignore";
       if (!fs::is_symlink(path))
         // A writer racing the readers may lose; the readers are what is checked.
         (void)platform::replace_file_atomically(path.string(), gitignore_of(n), 0644);
       (void)pairing::ensure_gitignore_entry(r.project());  // racing writers may lose
     },
     [](const Root& r) -> std::optional<int> {
       std::string text = read_file(r.project() / ".gitignore");
       if (text.ends_with(".quillmox/\n")) text.resize(text.size() - 11);
       const auto n = number_after(text.substr(0, text.find('/')), "build-");
       if (!n || text != gitignore_of(*n)) return std::nullopt;
       return n;
     },
     0644, LinkRule::kLeftAlone},
};

const StateFileCase& case_named(const std::string& name) {
  for (const StateFileCase& c : kCases) {
    if (name == c.name) return c;
  }
  std::abort();
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The temporary siblings of the case's file.
int strays(const StateFileCase& c, const Root& root) {
  const fs::path path = c.path(root);
  int count = 0;
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    const auto temporary = platform::parse_temporary_sibling(entry.path().filename().string());
    if (temporary && temporary->target == path.filename().string()) ++count;
  }
  return count;
}

Root prepared_root(const fs::path& dir) {
  Root root{dir};
  fs::create_directories(root.project() / ".quillmox");
  fs::create_directories(root.dir / "quillmox");
  return root;
}

// The writer child: role "<case>\n<root>".
TEST(StateFilesWriterChild, Writes) {
  const auto role = platform::testing::writer_child_role();
  if (!role) GTEST_SKIP() << "runs only as the child of a kill loop";
  const auto split = role->find('\n');
  const StateFileCase& c = case_named(role->substr(0, split));
  const Root root{role->substr(split + 1)};
  for (int n = 1;; ++n) {
    c.write(root, n);
    platform::testing::report_write();
  }
}

TEST(StateFiles, AKilledWriterLeavesTheOldOrTheNewFileAndTheNextWriteLeavesNoStray) {
  constexpr int kRounds = 60;
  const mode_t old_umask = ::umask(022);  // the modes below are those of new files under it
  for (const StateFileCase& c : kCases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir dir("qm-state-files");
    const Root root = prepared_root(dir.path());
    c.write(root, 0);
    int left = 0;
    platform::testing::run_kill_loop(
        "StateFilesWriterChild.Writes", std::string(c.name) + "\n" + root.dir.string(), kRounds,
        [&](int) {
          EXPECT_TRUE(c.read(root).has_value()) << read_file(c.path(root));
          EXPECT_EQ(mode_of(c.path(root)), c.mode);
          left += strays(c, root);
        });
    std::cout << c.name << ": " << left << " of " << kRounds
              << " kills left a temporary file, until the next write\n";
    c.write(root, 100000);
    EXPECT_EQ(c.read(root), 100000);
    EXPECT_EQ(strays(c, root), 0);
  }
  ::umask(old_umask);
}

TEST(StateFiles, APlantedLinkIsFollowedOnlyInTheUsersOwnDirectory) {
  for (const StateFileCase& c : kCases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir dir("qm-state-files");
    const Root root = prepared_root(dir.path());
    const fs::path path = c.path(root);
    const fs::path outside = root.dir / "elsewhere" / "file";
    fs::create_directories(outside.parent_path());
    if (c.link == LinkRule::kFollowed) {
      c.write(root, 1);  // a dotfile the user keeps elsewhere
      fs::rename(path, outside);
    } else {
      std::ofstream(outside, std::ios::binary) << "the user's own file\n";
    }
    ::chmod(outside.c_str(), 0640);
    const std::string outside_before = read_file(outside);
    fs::create_symlink(outside, path);

    c.write(root, 2);
    switch (c.link) {
      case LinkRule::kFollowed:
        EXPECT_TRUE(fs::is_symlink(path));
        EXPECT_EQ(c.read(root), 2);
        EXPECT_EQ(mode_of(outside), 0640u);
        break;
      case LinkRule::kReplaced:
        EXPECT_FALSE(fs::is_symlink(path));
        EXPECT_EQ(c.read(root), 2);
        EXPECT_EQ(mode_of(path), c.mode);
        EXPECT_EQ(read_file(outside), outside_before);
        break;
      case LinkRule::kLeftAlone:
        EXPECT_TRUE(fs::is_symlink(path));
        EXPECT_EQ(read_file(outside), outside_before);
        break;
    }
    EXPECT_EQ(mode_of(outside), 0640u);
  }
}

TEST(StateFiles, AFullDiskKeepsTheOldFile) {
  for (const StateFileCase& c : kCases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir dir("qm-state-files");
    if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=256k") != 0)
      GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << ")";
    const Root root = prepared_root(dir.path());
    c.write(root, 1);
    const std::string before = read_file(c.path(root));
    {
      std::ofstream filler(root.dir / "filler", std::ios::binary);
      const std::string block(4096, 'f');
      while (filler.write(block.data(), block.size())) filler.flush();
    }
    c.write(root, 2);
    EXPECT_EQ(read_file(c.path(root)), before);
    EXPECT_EQ(c.read(root), 1);
    EXPECT_EQ(strays(c, root), 0);
    ::umount2(dir.path().c_str(), MNT_DETACH);
  }
}

}  // namespace
}  // namespace quillmox::desktop::commands
