// Hostile but ordinary repositories, each request sent once through the phone's dispatcher and
// once through the panel's commands. Both run the one git layer; a case passes when each side
// answers as listed and the repository afterwards (git status with ignored files, and a hash of
// every entry of the work tree, nested .git folders included) is what the real git CLI makes of
// the same repository with the change the request named, or the untouched repository.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/panel/tests/panel_fixture.hpp"
#include "platform/tests/run_program.hpp"
#include "protocol/msgpack/reader.hpp"
#include "protocol/msgpack/writer.hpp"
#include "protocol/workspace/payloads.hpp"
#include "protocol/workspace/response.hpp"
#include "workspace/executor/tests/service_fixture.hpp"
#include "workspace/executor/workspace_executor.hpp"
#include "workspace/sha256.hpp"

namespace quillmox::desktop::panel {
namespace {

namespace fs = std::filesystem;
namespace op = protocol::workspace_op;
using workspace::testing::GitFixture;

// What a side answered: success with the reply's text, or the error text.
struct Answer {
  bool ok = false;
  std::string text;
};

// The repository as git and the disk see it.
struct RepositoryState {
  // Raw output of git status with -z, so entries end in NUL and odd names are not quoted; the
  // twins' outputs are compared as one string.
  std::string status;
  // Hex SHA-256 from tree_hash. A mismatch tells that some entry differs, not which one.
  std::string tree;
  friend bool operator==(const RepositoryState&, const RepositoryState&) = default;
};

// Whole path components are compared, so nested/.git/index matches while .gitignore does not.
bool inside_git_dir(const fs::path& relative) {
  return std::any_of(relative.begin(), relative.end(),
                     [](const fs::path& c) { return c == ".git"; });
}

// A nested repository's own files (its index holds inode numbers) count by name alone.
std::string entry_line(const fs::path& entry, const fs::path& repo) {
  // symlink_status looks at the entry itself, so a link to a folder is recorded as a link with its
  // target text, and a dangling link does not fail.
  const fs::file_status status = fs::symlink_status(entry);
  const fs::path relative = fs::relative(entry, repo);
  std::string line = relative.string() + "\t";
  if (fs::is_symlink(status)) return line + "link " + fs::read_symlink(entry).string();
  if (fs::is_directory(status)) return line + "dir";
  if (inside_git_dir(relative)) return line + "file";
  std::ifstream file(entry, std::ios::binary);
  // The full bytes go into the line, so a single changed byte in a work tree file changes the
  // hash.
  return line + "file " + std::string(std::istreambuf_iterator<char>(file), {});
}

// Every entry below the repository but its own .git (whose index git status already shows).
std::string tree_hash(const fs::path& repo) {
  // One line per entry, with paths relative to the repository, so two repositories in different
  // temporary folders can give equal hashes.
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(repo); it != fs::recursive_directory_iterator();
       ++it) {
    // Only the top-level .git is left out: the flag stops the iterator from descending into it and
    // continue drops the folder itself. A nested .git is still walked, so deleting one would show.
    if (it->path() == repo / ".git") {
      it.disable_recursion_pending();
      continue;
    }
    lines.push_back(entry_line(it->path(), repo));
  }
  // The iterator gives entries in no fixed order, so without sorting equal trees could hash
  // differently.
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return workspace::lower_hex(workspace::sha256(all));
}

// Takes both views of one repository. The test compares the result for the repository that got the
// request with the result for its twin.
RepositoryState state_of(const GitFixture& repo) {
  return {repo.git({"status", "--porcelain=v1", "-z", "--ignored"}), tree_hash(repo.repo())};
}

// ---- the phone ----

// A success's text: the diff page's bytes, or the names a database preview lists.
std::string phone_reply_text(const protocol::WorkspaceResponse& response) {
  using Kind = protocol::WorkspaceResponseKind;
  // Other kinds of reply, such as those to stage and discard, fall through to the empty string at
  // the end, which is why their cases list an empty text.
  if (const auto* page = protocol::workspace_payload<Kind::kGitDiff>(response)) {
    return std::string(page->bytes.begin(), page->bytes.end());
  }
  if (const auto* preview = protocol::workspace_payload<Kind::kFile>(response)) {
    std::string names;
    // A file preview that is not a database gives no names, so a case expecting some fails on the
    // text.
    if (const auto* database = std::get_if<protocol::FilePreviewDatabase>(preview)) {
      for (const protocol::DatabaseObject& object : database->objects) names += object.name + "\n";
    }
    return names;
  }
  return "";
}

// The reply as the phone gets it: written, then read back by the strict reader.
Answer phone_answer(const workspace::ResponseEnvelope& response) {
  // The round trip checks that the reply can be written and read back; the answer's text is then
  // taken from the original response, not from the decoded copy. A failure in either direction
  // becomes a failed answer with its own prefix, so it shows up in the test's message.
  std::vector<std::uint8_t> bytes;
  protocol::msgpack::Writer writer(bytes);
  if (auto written = protocol::write_workspace_result(writer, response.result); !written) {
    return {false, "unwritable reply: " + written.error().full_text()};
  }
  protocol::msgpack::Reader reader(bytes);
  auto decoded = protocol::decode_workspace_result(reader);
  if (!decoded) return {false, "undecodable reply: " + decoded.error().full_text()};
  // An error reply that survives the round trip is an ordinary refusal, and its message is what
  // the case compares.
  if (const auto* error = std::get_if<protocol::WorkspaceError>(&response.result)) {
    return {false, error->message};
  }
  return {true, phone_reply_text(std::get<protocol::WorkspaceResponse>(response.result))};
}

// The relay child's service, previews included, with git in the fixture's environment.
std::unique_ptr<workspace::WorkspaceExecutor> phone_service(const GitFixture& repo) {
  workspace::WorkspaceExecutorOptions options;
  options.project = repo.context().project;
  options.environment = repo.environment();
  // The executor reaches previews through this callback; the database case needs it to have its
  // file read.
  options.previewer = [](const workspace::ProjectRoot& project, const std::string& path,
                         std::uint32_t max_bytes, protocol::ImageVariant variant,
                         const workspace::PreviewLimits& limits) {
    return workspace::preview_project_file(project, path, max_bytes, variant, limits);
  };
  return std::make_unique<workspace::WorkspaceExecutor>(std::move(options));
}

// The service is built for this one request and destroyed on return, so nothing it holds carries
// over to another case.
Answer ask_phone(const GitFixture& repo, protocol::WorkspaceRequest request) {
  const auto service = phone_service(repo);
  return phone_answer(service->handle_workspace_request(
      workspace::testing::request_for(*service, "r", std::move(request))));
}

// ---- the panel ----

struct PanelRequest {
  // The function receives the project path already quoted and escaped as JSON, so it must paste
  // the text in without adding quotes.
  std::string command;
  // The JSON body for the project text given.
  std::function<std::string(const std::string&)> body;
  // Appended to the repository's path. When empty, the path is the repository itself with a
  // trailing slash; "sub" makes the command run for a project that covers only part of the
  // repository.
  std::string project = "";  // below the repository
};

// The desktop gets the same fixture environment as the phone's service. The text is the reply's
// raw JSON, so a success without a value reads null and a line break in a string shows as
// backslash and n.
Answer ask_panel(const GitFixture& repo, const PanelRequest& request) {
  testing::PanelDesktop desktop(repo.environment());
  const std::string project = testing::js((repo.repo() / request.project).string());
  const shell::CallAnswer answer = desktop.call(request.command, request.body(project));
  return {answer.ok, answer.text};
}

// The path goes through js so that its backslashes survive: dir\sub is sent with the backslash
// doubled and arrives as it was written.
std::string paths_body(const std::string& project, const std::string& path) {
  return "{\"project\":" + project + ",\"paths\":[" + testing::js(path) + "]}";
}

// The path is moved into the closure, which is called after this function has returned.
PanelRequest panel_paths(std::string command, std::string path) {
  return {std::move(command),
          [path = std::move(path)](const std::string& p) { return paths_body(p, path); }};
}

// ---- the cases ----

using Arrange = std::function<void(const GitFixture&)>;

struct Expected {
  bool ok;
  std::string text;  // the error text whole; a part of the reply on success
};

// One row of the table. The request sides are optional: a row without one is skipped by that
// side's test, and its expected answer is then unused.
struct Case {
  const char* what;
  // Runs once on each twin, so it must build the same files and the same git status both times.
  Arrange arrange;
  // The change the request names, made on a twin repository with the git CLI; none: nothing.
  Arrange change;
  std::optional<protocol::WorkspaceRequest> phone;
  Expected phone_expected;
  std::optional<PanelRequest> panel;
  Expected panel_expected;
};

void tracked_dir_sub(const GitFixture& repo) {
  repo.write("dir/sub/t.txt", "t\n");
  repo.write("dir/other.txt", "o\n");
  repo.write(".gitignore", "*.log\n");
  repo.commit_all("first");
  // Written after the commit, so the change is in the work tree but not staged.
  repo.write("dir/sub/t.txt", "changed\n");
  repo.write("dir/sub/u.txt", "untracked beside\n");
  repo.write("dir/sub/noise.log", "ignored\n");
}

// Two repositories the outer one does not track: nested has a commit, holder/deep is only
// initialised. Both are made after the outer commit, so they stay untracked.
void nested_repository(const GitFixture& repo) {
  repo.write("top.txt", "top\n");
  repo.commit_all("first");
  repo.write("nested/n.txt", "history of its own\n");
  repo.init(repo.repo() / "nested");
  repo.git({"add", "n.txt"}, repo.repo() / "nested");
  // The commit's object files enter the tree hash by name, and those names are git hashes, so both
  // twins must arrive at the same commit id.
  repo.git({"commit", "-m", "nested"}, repo.repo() / "nested");
  repo.write("holder/deep/d.txt", "d\n");
  // No commit is made here: the refusal has to come from the repository being there, not from its
  // history.
  repo.init(repo.repo() / "holder/deep");
}

// The link's target is relative to the link's own folder, so linkdir/kept.txt reaches
// real/kept.txt and never leaves the repository. The discard is refused even so.
void link_inside(const GitFixture& repo) {
  repo.write("top.txt", "top\n");
  repo.commit_all("first");
  repo.write("real/kept.txt", "untracked\n");
  fs::create_directory_symlink("real", repo.repo() / "linkdir");
}

void siblings(const GitFixture& repo) {
  repo.write("sub/s.txt", "s\n");
  repo.write("other/o.txt", "o\n");
  repo.commit_all("first");
}

// git mv stages both halves of the move: other/o.txt removed outside sub, sub/o.txt added inside
// it. Looking only below sub would show a plain new file.
void renamed_in_from_sibling(const GitFixture& repo) {
  siblings(repo);
  repo.git({"mv", "other/o.txt", "sub/o.txt"});
}

// The mirror case: the removal is inside sub and the new path outside it.
void renamed_out_to_sibling(const GitFixture& repo) {
  siblings(repo);
  repo.git({"mv", "sub/s.txt", "other/s.txt"});
}

void database_with_raw_name(const GitFixture& repo) {
  repo.write("top.txt", "top\n");
  repo.commit_all("first");
  // The first table's name is the two bytes FF FE, which are not valid UTF-8, so it cannot be sent
  // as text unchanged. The second table has a plain name to compare with.
  const auto made = platform::testing::run_program(
      "/usr/bin/sqlite3", {(repo.repo() / "data.db").string(),
                           "CREATE TABLE \"\xFF\xFE\"(a TEXT); CREATE TABLE ok(b);"});
  // ASSERT_EQ returns from the function it stands in, which must therefore return void.
  ASSERT_EQ(made.status, 0) << made.err;
}

// Wraps a git command line as a change for the expected twin. The arguments are owned by the
// closure, since it runs long after the table row is built.
Arrange git_cli(std::vector<std::string> args) {
  return [args = std::move(args)](const GitFixture& repo) { repo.git(args); };
}

// The path is passed on exactly as spelled, backslashes included, so turning dir\sub into dir/sub
// is left to the side being tested.
protocol::WorkspaceRequest diff_of(std::string path, bool staged) {
  return op::GitDiff{protocol::git_diff_target::Path{std::move(path), staged}, std::nullopt,
                     786432};
}

PanelRequest panel_diff(std::string path, bool staged) {
  return {"git_workspace_diff", [path = std::move(path), staged](const std::string& p) {
            return "{\"project\":" + p + ",\"relativePath\":" + testing::js(path) +
                   ",\"staged\":" + (staged ? "true" : "false") + "}";
          }};
}

// The project is set to a folder below the repository, while the index the commit would use covers
// the whole repository. That gap is what the two rename cases test.
PanelRequest panel_commit(std::string project) {
  PanelRequest request{"git_create_commit", [](const std::string& p) {
                         return "{\"project\":" + p + ",\"message\":\"m\",\"amend\":false}";
                       }};
  request.project = std::move(project);
  return request;
}

// A work tree that does not hold the project; /dev stands for any folder outside it.
void work_tree_elsewhere(const GitFixture& repo) {
  repo.write("a.txt", "a\n");
  repo.commit_all("first");
  repo.write("a.txt", "changed\n");
  // Set last, because from here on git takes /dev for the work tree; the commit and the edit above
  // need the real one.
  repo.git({"config", "core.worktree", "/dev"});
}

// The path of the nested repository, relative to the project, follows this prefix; for holder it
// is holder/deep, the repository found and not the folder asked for.
const std::string kNested = "refusing to discard a nested repository: ";
const std::string kWorkTreeElsewhere = "the repository's work tree is outside the project: /dev";
const std::string kRenamedOutside = "staged files exist outside the session project";

// Built anew by each test. A row with a null change expects the repository to stay as arranged,
// which holds for the refusals and for the requests that only read. The two sides may word the
// same refusal differently, so each has its own expected answer.
std::vector<Case> cases() {
  return {
      {"discard of dir\\sub restores the tracked file and keeps the untracked one",
       tracked_dir_sub,
       git_cli({"restore", "--worktree", "--", "dir/sub"}),
       op::GitDiscard{{"dir\\sub"}},
       {true, ""},
       panel_paths("git_discard_paths", "dir\\sub"),
       {true, "null"}},
      {"diff of dir\\sub is the diff of dir/sub",
       tracked_dir_sub,
       nullptr,
       diff_of("dir\\sub", false),
       {true, "+changed"},
       panel_diff("dir\\sub", false),
       {true, "+changed"}},
      {"stage of dir\\sub stages dir/sub",
       tracked_dir_sub,
       git_cli({"add", "--", "dir/sub"}),
       op::GitStage{{"dir\\sub"}},
       {true, ""},
       panel_paths("git_stage_paths", "dir\\sub"),
       {true, "null"}},
      {"a trailing \\.. is refused",
       tracked_dir_sub,
       nullptr,
       op::GitDiscard{{"dir\\.."}},
       {false, "path is outside the current project"},
       panel_paths("git_discard_paths", "dir\\.."),
       {false, "invalid repository path"}},
      {"discard of an untracked nested repository is refused",
       nested_repository,
       nullptr,
       op::GitDiscard{{"nested"}},
       {false, kNested + "nested"},
       panel_paths("git_discard_paths", "nested/"),
       {false, kNested + "nested"}},
      {"discard of a folder holding a repository deeper down is refused",
       nested_repository,
       nullptr,
       op::GitDiscard{{"holder"}},
       {false, kNested + "holder/deep"},
       panel_paths("git_discard_paths", "holder"),
       {false, kNested + "holder/deep"}},
      {"discard of a file inside a nested repository is refused",
       nested_repository,
       nullptr,
       op::GitDiscard{{"nested/n.txt"}},
       {false, kNested + "nested"},
       panel_paths("git_discard_paths", "nested\\n.txt"),
       {false, kNested + "nested"}},
      {"discard through a link that stays inside is refused",
       link_inside,
       nullptr,
       op::GitDiscard{{"linkdir/kept.txt"}},
       {false, "path is outside the current project"},
       panel_paths("git_discard_paths", "linkdir\\kept.txt"),
       {false, "path escapes project root"}},
      {"a commit from sub/ refuses a rename in from a sibling",
       renamed_in_from_sibling,
       nullptr,
       std::nullopt,
       {},
       panel_commit("sub"),
       {false, kRenamedOutside}},
      {"a commit from sub/ refuses a rename out to a sibling",
       renamed_out_to_sibling,
       nullptr,
       std::nullopt,
       {},
       panel_commit("sub"),
       {false, kRenamedOutside}},
      {"staging in a repository whose work tree is elsewhere is refused before git runs",
       work_tree_elsewhere,
       nullptr,
       op::GitStage{{"a.txt"}},
       {false, kWorkTreeElsewhere},
       panel_paths("git_stage_paths", "a.txt"),
       {false, kWorkTreeElsewhere}},
      {"discarding there is refused the same way",
       work_tree_elsewhere,
       nullptr,
       op::GitDiscard{{"a.txt"}},
       {false, kWorkTreeElsewhere},
       panel_paths("git_discard_paths", "a.txt"),
       {false, kWorkTreeElsewhere}},
      {"the diff of a path there too",
       work_tree_elsewhere,
       nullptr,
       diff_of("a.txt", false),
       {false, kWorkTreeElsewhere},
       panel_diff("a.txt", false),
       {false, kWorkTreeElsewhere}},
      {"a database name of bytes FF FE is sent as U+FFFD",
       database_with_raw_name,
       nullptr,
       op::ReadFile{"data.db", 0, protocol::ImageVariant::kOriginal},
       {true, "ok\n\uFFFD\uFFFD\n"},
       PanelRequest{"read_workspace_file",
                    [](const std::string& p) {
                      // The limit of 0 does not hold back the listing: the row expects both tables
                      // with their columns.
                      return "{\"project\":" + p + ",\"relativePath\":\"data.db\",\"maxBytes\":0}";
                    }},
       {true, "TABLE  ok\\n  b  ANY\\n\\nTABLE  \uFFFD\uFFFD\\n  a  TEXT"}},
  };
}

// The repository a case starts from, and the one the named change leads to.
struct Twins {
  GitFixture actual;
  GitFixture expected;
  // Both repositories are arranged alike, then only the expected one gets the change, made by the
  // git CLI. The request itself is sent to the actual one alone.
  Twins(const Case& c) {
    c.arrange(actual);
    c.arrange(expected);
    if (c.change) c.change(expected);
  }
};

void expect_answer(const Answer& got, const Expected& expected, const std::string& where) {
  EXPECT_EQ(got.ok, expected.ok) << where << ": " << got.text;
  // A success needs only to contain the expected text, and an empty one is found in any string, so
  // {true, ""} checks the outcome alone. An error must match in full, which catches a refusal
  // given for the wrong reason.
  if (expected.ok) {
    EXPECT_NE(got.text.find(expected.text), std::string::npos) << where << ": " << got.text;
  } else {
    EXPECT_EQ(got.text, expected.text) << where;
  }
}

// Each row gets fresh twins, so a change made by one cannot leak into the next. The checks are
// EXPECTs, so a failing row does not keep later ones from running.
TEST(SharedGitCases, ThroughThePhonesDispatcher) {
  for (const Case& c : cases()) {
    if (!c.phone) continue;
    Twins twins(c);
    expect_answer(ask_phone(twins.actual, *c.phone), c.phone_expected, c.what);
    // Read after the answer. For a refused request the expected twin is as arranged, so equality
    // means the refusal left status and files alone. For the discard of dir\sub, t.txt must be
    // back to its committed text with u.txt and noise.log still there.
    EXPECT_EQ(state_of(twins.actual), state_of(twins.expected)) << c.what;
  }
}

// Repeats the table with repositories of its own, so the panel never sees what the phone's run
// did, and a row can fail on one side only.
TEST(SharedGitCases, ThroughThePanelsCommands) {
  for (const Case& c : cases()) {
    if (!c.panel) continue;
    Twins twins(c);
    expect_answer(ask_panel(twins.actual, *c.panel), c.panel_expected, c.what);
    EXPECT_EQ(state_of(twins.actual), state_of(twins.expected)) << c.what;
  }
}

}  // namespace
}  // namespace quillmox::desktop::panel
