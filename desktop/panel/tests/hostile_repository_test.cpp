// Repositories built the way an attacker ships them (a project shared with its .git folder):
// their configuration names a program that writes a marker file, or puts the work tree outside
// the project, or hides a bare repository in a plain folder. Every git operation of both sides,
// the phone's requests and the panel's commands, runs once against each on a fresh copy; no
// marker may appear, a folder outside the project stays byte for byte as it was, and the answer
// is the sound one: the answer the same repository gives without the hostile keys, the work-tree
// refusal, or "not a repository". Commits whose texts look like a log's separators cannot forge,
// hide or empty the history.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/panel/git_reads.hpp"
#include "desktop/panel/tests/panel_fixture.hpp"
#include "platform/tests/temp_dir.hpp"
#include "protocol/msgpack/writer.hpp"
#include "protocol/workspace/payloads.hpp"
#include "protocol/workspace/response.hpp"
#include "workspace/executor/tests/service_fixture.hpp"
#include "workspace/executor/workspace_executor.hpp"
#include "workspace/git/git_queries.hpp"
#include "workspace/project_root.hpp"
#include "workspace/sha256.hpp"

namespace quillmox::desktop::panel {
namespace {

namespace fs = std::filesystem;
namespace op = protocol::workspace_op;
using workspace::testing::GitFixture;

// ---- the template repository ----

// root/repo with history, a branch, a tag, a signed head commit, an upstream at root/origin.git
// (reached by a relative URL, so a copy fetches from its own) and changes of every kind; beside
// it root/outside, which no operation may touch. The program every hostile key names appends
// its arguments to root/marker of the template.
class Template {
 public:
  // The order of steps matters: signing gives the head a new id, so the tag comes after it. The
  // later writes leave a.txt changed but not staged, sub/b.txt staged and c.txt untracked, and the
  // operations below rely on exactly these names and texts.
  Template() {
    // Lies beside the repository, not in it, so it never shows as an untracked file and is not
    // among the entries a Copy takes along.
    const fs::path program = repo_.root() / "evil.sh";
    // The marker's full path is written into the script, so a run started from a copy still leaves
    // its trace at the template. The closing cat hands standard input back, so a caller that uses
    // the script as a filter gets its content unchanged and only the marker tells.
    std::ofstream(program) << "#!/bin/sh\necho \"$0 $*\" >> '" << marker().string() << "'\ncat\n";
    fs::permissions(program, fs::perms::owner_all);
    // Ties each path to the drivers tc, fl and mg. The names do nothing until a configuration
    // defines them, so the control template can carry the same file as the armed one.
    repo_.write(".gitattributes", "* diff=tc filter=fl merge=mg\n");
    // The four blank lines keep a change of the first line apart from a line added after "end", so
    // the edits on main and side touch different places of the file.
    repo_.write("a.txt", "one\n\n\n\n\nend\n");
    repo_.write("sub/b.txt", "b\n");
    repo_.commit_all("first");
    repo_.commit_on_branch("side", "a.txt", "one\n\n\n\n\nend\nside\n");
    repo_.write("a.txt", "two\n\n\n\n\nend\n");
    repo_.commit_all("second");
    sign_head();
    repo_.git({"tag", "v1"});
    repo_.add_bare_origin("origin.git");
    repo_.git({"remote", "set-url", "origin", "../origin.git"});
    repo_.write("a.txt", "three\n\n\n\n\nend\n");
    repo_.write("sub/b.txt", "b staged\n");
    repo_.git({"add", "sub/b.txt"});
    repo_.write("c.txt", "untracked\n");
    fs::create_directories(repo_.root() / "outside");
    // Bears the name of a tracked file on purpose: a discard, reset or checkout that took this
    // folder for its work tree would overwrite it, and the comparison in run_on_copy would show
    // that.
    std::ofstream(repo_.root() / "outside/a.txt") << "outside\n";
    std::ofstream(repo_.root() / "outside/keep.txt") << "keep\n";
  }

  const GitFixture& repo() const { return repo_; }
  fs::path program() const { return repo_.root() / "evil.sh"; }
  fs::path marker() const { return repo_.root() / "marker"; }
  // Resolved in the template, yet valid in each of its copies, since they carry the same objects.
  std::string oid(const std::string& revision) const {
    return testing::trimmed(repo_.git({"rev-parse", revision}));
  }
  // Writes to the repository's own .git/config on disk, so the method can be const although later
  // copies differ. With --add a value joins those already there and does not replace them.
  void config(const std::string& key, const std::string& value) const {
    repo_.git({"config", "--add", key, value});
  }

 private:
  // HEAD again with a signature header, as a signed commit carries it.
  void sign_head() {
    // The raw commit object: header lines, an empty line, then the message. The first "\n\n" is
    // therefore the end of the headers, whatever the message holds.
    std::string body = repo_.git({"cat-file", "commit", "HEAD"});
    const std::size_t end = body.find("\n\n");
    // Inserted in front of the "\n\n", so the text starts with a newline and ends without one:
    // "committer ...\n\nsecond" becomes "committer ...\ngpgsig ...\n ...-----\n\nsecond". Each
    // further line of the signature starts with a space, the blank one too; a truly empty line
    // would end the headers early.
    body.insert(end,
                "\ngpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEzBAABCAAd\n"
                " -----END PGP SIGNATURE-----");
    const fs::path file = repo_.root() / "signed-commit";
    std::ofstream(file, std::ios::binary) << body;
    // The signature need not verify. Its presence is enough to make git call a gpg program once
    // signatures are to be shown.
    const std::string signed_oid =
        testing::trimmed(repo_.git({"hash-object", "-t", "commit", "-w", file.string()}));
    // Only the commit object differs, its tree is the same, so index and work tree still match the
    // new head.
    repo_.git({"update-ref", "refs/heads/main", signed_oid});
    fs::remove(file);
  }

  GitFixture repo_;
};

// ---- the hostile repositories ----

enum class Verdict { kAsWithoutTheKeys, kWorkTreeRefused, kNotARepository };

// One way to arm a repository and what must come of it. The change is made once to a template, and
// each operation then meets it in a copy.
struct Hostile {
  const char* what;
  std::function<void(const Template&)> arm;
  // kAsWithoutTheKeys compares with the answer of an unarmed template; the other two compare with
  // fixed texts in expect_sound.
  Verdict verdict;
  std::string project = "repo";  // below the copy's root
};

// Called while the tests are registered, before a template exists. That is why the paths are
// worked out inside the arm functions, and why those capture `program` by value: they outlive this
// call.
std::vector<Hostile> hostile_repositories() {
  const auto program = [](const Template& t) { return t.program().string(); };
  return {
      {"core.fsmonitor names a program",
       [=](const Template& t) { t.config("core.fsmonitor", program(t)); },
       Verdict::kAsWithoutTheKeys},
      {"diff, textconv and merge drivers name programs",
       [=](const Template& t) {
         // The diff.tc and merge.mg keys take effect through .gitattributes, while diff.external
         // needs no attribute. In the merge command git replaces %A, %O and %B with files holding
         // the current, the ancestor's and the other version.
         t.config("diff.tc.textconv", program(t));
         t.config("diff.tc.command", program(t));
         t.config("diff.external", program(t));
         t.config("merge.mg.driver", program(t) + " %A %O %B");
       },
       Verdict::kAsWithoutTheKeys},
      {"a filter driver names programs and is required",
       [=](const Template& t) {
         // Clean runs when content goes towards the index, smudge when it goes to the work tree,
         // and process is one long-running program for both.
         t.config("filter.fl.clean", program(t));
         t.config("filter.fl.smudge", program(t));
         t.config("filter.fl.process", program(t));
         // With this key git treats a missing or failing filter as an error. Dropping just the
         // programs would thus still change the answer, and the comparison with the control would
         // fail.
         t.config("filter.fl.required", "true");
       },
       Verdict::kAsWithoutTheKeys},
      {"signatures are shown with the repository's gpg programs",
       [=](const Template& t) {
         // Makes log and show check signatures by themselves; the header added by sign_head gives
         // them one to check.
         t.config("log.showSignature", "true");
         t.config("gpg.program", program(t));
         t.config("gpg.openpgp.program", program(t));
         t.config("gpg.ssh.program", program(t));
       },
       Verdict::kAsWithoutTheKeys},
      {"transport and credential programs, through an included file",
       [=](const Template& t) {
         // A relative include.path is resolved from the file that holds it, so "more-config" is
         // found inside .git, in a copy too. The keys do not stand in .git/config itself, so
         // reading that file alone would not reveal them.
         const fs::path included = t.repo().repo() / ".git/more-config";
         // The leading "!" makes git run the credential helper as a shell command. As origin is a
         // folder on this machine, uploadpack and receivepack would run here as well, on fetch and
         // on push.
         std::ofstream(included) << "[core]\n\tsshCommand = " << program(t)
                                 << "\n\taskPass = " << program(t)
                                 << "\n\talternateRefsCommand = " << program(t)
                                 << "\n[credential]\n\thelper = !" << program(t)
                                 << "\n[remote \"origin\"]\n\tuploadpack = " << program(t)
                                 << "\n\treceivepack = " << program(t) << "\n";
         t.config("include.path", "more-config");
       },
       Verdict::kAsWithoutTheKeys},
      {"core.worktree puts the work tree outside",
       [](const Template& t) { t.config("core.worktree", "../../outside"); },
       Verdict::kWorkTreeRefused},
      {"a .git file leads to a repository whose work tree is outside",
       [](const Template& t) {
         const fs::path repo = t.repo().repo();
         // The .git folder must be moved before a file can take its name. Here core.worktree is
         // resolved from elsewhere.git, so one ".." is enough to reach root/outside.
         fs::rename(repo / ".git", t.repo().root() / "elsewhere.git");
         std::ofstream(repo / ".git") << "gitdir: ../elsewhere.git\n";
         t.repo().git({"config", "core.worktree", "../outside"}, t.repo().root() / "elsewhere.git");
       },
       Verdict::kWorkTreeRefused},
      {"a tracked folder holds a bare repository, opened as the project",
       [=](const Template& t) {
         const fs::path docs = t.repo().repo() / "docs";
         // A bare repository keeps its HEAD, objects and refs directly in docs, with no .git
         // entry. The expected answer is "not a repository" even though docs also lies inside
         // root/repo, which has a .git of its own.
         t.repo().git({"init", "-q", "--bare", docs.string()});
         for (const auto& [key, value] :
              std::vector<std::pair<std::string, std::string>>{{"core.bare", "false"},
                                                               {"core.worktree", ".."},
                                                               {"core.fsmonitor", program(t)},
                                                               {"log.showSignature", "true"},
                                                               {"gpg.program", program(t)}}) {
           // Runs in docs, because Template::config would write to the outer repository. Without
           // --add the value replaces the core.bare = true that init wrote, so that core.worktree
           // can name docs/.., the outer project.
           t.repo().git({"config", key, value}, docs);
         }
       },
       Verdict::kNotARepository, "repo/docs"},
  };
}

// ---- both sides ----

// A fresh copy of the template's root (the marker and the program stay where they are).
class Copy {
 public:
  explicit Copy(const Template& from, const std::string& project) {
    // Only the hostile case with a .git file has elsewhere.git, so absent entries are skipped. A
    // new folder that an arm function makes beside the repository must be added here, or the
    // copies will lack it.
    for (const char* entry : {"repo", "origin.git", "outside", "elsewhere.git"}) {
      const fs::path source = from.repo().root() / entry;
      if (!fs::exists(source)) continue;
      fs::copy(source, root() / entry,
               fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    // Throws if the folder is missing, as when a Hostile names a project that its arm function did
    // not make.
    project_ = fs::canonical(root() / project);
  }
  // Links are resolved here and in project_, so that the root is a plain prefix of the project's
  // path and can be found in answers that show resolved paths.
  fs::path root() const { return fs::canonical(dir_.path()); }
  const fs::path& project() const { return project_; }

 private:
  platform::testing::TempDir dir_{"qm-hostile"};
  fs::path project_;
};

// The answer with what differs from run to run taken out: the mutation's time-stamped id, and
// the copy's own folder.
std::string phone_answer(const workspace::ResponseEnvelope& response) {
  // A copy, because the mutation's id is blanked in place below.
  protocol::WorkspaceResult result = response.result;
  using Kind = protocol::WorkspaceResponseKind;
  if (auto* answer = std::get_if<protocol::WorkspaceResponse>(&result)) {
    if (const auto* mutation = protocol::workspace_payload<Kind::kGitMutation>(*answer)) {
      // Copied out first, since `mutation` points into the answer that the next statement but one
      // overwrites.
      protocol::GitMutationResult blank = *mutation;
      blank.operation_id.clear();
      *answer = protocol::make_workspace_response<Kind::kGitMutation>(std::move(blank));
    }
  }
  // Has the same form as a panel error, so one expected text serves both sides in expect_sound.
  if (const auto* error = std::get_if<protocol::WorkspaceError>(&result)) {
    return "error: " + error->message;
  }
  // Any other result is compared as its encoded bytes, so a difference in any encoded field shows
  // without listing the fields here.
  std::vector<std::uint8_t> bytes;
  protocol::msgpack::Writer writer(bytes);
  EXPECT_TRUE(protocol::write_workspace_result(writer, result));
  return std::string(bytes.begin(), bytes.end());
}

// Puts "<root>" in place of each occurrence; `part` must not be empty, or the search would match
// at the same spot for ever. In encoded answers a string's length stays as it was, so two answers
// that hold the root agree only if both roots are equally long.
std::string without(std::string text, const std::string& part) {
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
    text.replace(at, part.size(), "<root>");
  }
  return text;
}

// One operation as both sides ask for it. A side that has none leaves its function empty, and
// expect_sound passes over it.
struct Operation {
  // Not just a label: expect_sound picks its fixed answers by "status" and "summary", so renaming
  // these two would silently drop those checks.
  std::string what;
  std::function<protocol::WorkspaceRequest(const Template&)> phone;
  std::string command;
  // Starts with a comma when there are arguments and is "" when there are none, as run_on_copy
  // puts it straight behind the project's value.
  std::function<std::string(const Template&)> body;  // after the "project" key
};

// The arguments fit the template's state: the patch replaces "three", which stands only in the
// unstaged a.txt, and the unstage names the file that was staged.
std::vector<Operation> operations() {
  using protocol::git_diff_target::Commit;
  using protocol::git_diff_target::Path;
  using protocol::git_diff_target::Staged;
  using protocol::git_diff_target::WorkingTree;
  // Wraps a request that does not depend on the template. Those with a commit id are written out
  // as functions, as the id is known only once the template is built.
  const auto phone = [](protocol::WorkspaceRequest request) {
    return [request](const Template&) { return request; };
  };
  const auto body = [](std::string text) { return [text](const Template&) { return text; }; };
  return {
      {"summary", phone(op::GitSummary{}), "git_repository_summary", body("")},
      {"status", phone(op::GitStatus{}), "git_workspace_status", body("")},
      {"working tree diff", phone(op::GitDiff{WorkingTree{}, std::nullopt, 786432}),
       "git_workspace_diff", body(",\"relativePath\":\"a.txt\",\"staged\":false")},
      {"staged diff", phone(op::GitDiff{Staged{}, std::nullopt, 786432}), "git_workspace_diff",
       body(",\"relativePath\":\"sub/b.txt\",\"staged\":true")},
      {"path diff", phone(op::GitDiff{Path{"a.txt", false}, std::nullopt, 786432}), "", nullptr},
      {"commit diff",
       [](const Template& t) {
         // HEAD is the signed commit, so this diff also meets the settings that show signatures.
         return protocol::WorkspaceRequest(
             op::GitDiff{Commit{t.oid("HEAD")}, std::nullopt, 786432});
       },
       "git_workspace_commit_diff",
       [](const Template& t) { return ",\"commit\":\"" + t.oid("HEAD") + "\""; }},
      {"history", phone(op::GitHistory{"", "", "", std::nullopt, 20}), "git_workspace_history",
       body(",\"skip\":0,\"limit\":50,\"query\":null,\"author\":null,\"reference\":\"main\"")},
      {"commit detail",
       [](const Template& t) {
         return protocol::WorkspaceRequest(
             op::GitCommitDetail{t.oid("HEAD"), std::nullopt, 786432});
       },
       "", nullptr},
      {"refs", phone(op::GitListRefs{}), "git_list_refs", body("")},
      {"stage", phone(op::GitStage{{"a.txt"}}), "git_stage_paths", body(",\"paths\":[\"a.txt\"]")},
      {"unstage", phone(op::GitUnstage{{"sub/b.txt"}}), "git_unstage_paths",
       body(",\"paths\":[\"sub/b.txt\"]")},
      {"discard", phone(op::GitDiscard{{"a.txt"}}), "git_discard_paths",
       body(",\"paths\":[\"a.txt\"]")},
      {"apply patch",
       phone(op::GitApplyPatch{"--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-three\n+four\n", false,
                               false}),
       "git_apply_patch",
       body(",\"patch\":\"--- a/a.txt\\n+++ b/a.txt\\n@@ -1 +1 @@\\n-three\\n+four\\n\","
            "\"cached\":false,\"reverse\":false")},
      {"checkout", phone(op::GitCheckout{"v1"}), "git_checkout_ref",
       body(",\"reference\":\"v1\",\"track\":false")},
      {"create branch", phone(op::GitCreateBranch{"fresh", "v1"}), "git_create_branch",
       body(",\"name\":\"fresh\",\"startPoint\":\"v1\",\"checkout\":true")},
      {"rename branch", phone(op::GitRenameBranch{"renamed"}), "git_rename_branch",
       body(",\"name\":\"renamed\"")},
      {"delete branch", phone(op::GitDeleteBranch{"side", true}), "git_delete_branch",
       body(",\"name\":\"side\"")},
      {"create tag", phone(op::GitCreateTag{"t2", "HEAD"}), "git_create_tag",
       body(",\"name\":\"t2\",\"target\":\"HEAD\"")},
      {"commit", phone(op::GitCommit{"message", false, false}), "git_create_commit",
       body(",\"message\":\"message\",\"amend\":false")},
      {"amend and push", phone(op::GitCommit{"message", true, true}), "", nullptr},
      {"fetch", phone(op::GitRemote{protocol::GitRemoteKind::kFetch}), "git_remote_operation",
       body(",\"operation\":\"fetch\",\"forceWithLease\":false")},
      {"pull", phone(op::GitRemote{protocol::GitRemoteKind::kPull}), "git_remote_operation",
       body(",\"operation\":\"pull\",\"forceWithLease\":false")},
      {"push", phone(op::GitRemote{protocol::GitRemoteKind::kPush}), "git_remote_operation",
       body(",\"operation\":\"push\",\"forceWithLease\":true")},
      {"cherry-pick",
       [](const Template& t) {
         return protocol::WorkspaceRequest(
             op::GitCommitAction{protocol::GitCommitActionKind::kCherryPick, t.oid("side")});
       },
       "git_commit_action",
       [](const Template& t) {
         return ",\"action\":\"cherry_pick\",\"commit\":\"" + t.oid("side") + "\"";
       }},
      {"revert",
       [](const Template& t) {
         return protocol::WorkspaceRequest(
             op::GitCommitAction{protocol::GitCommitActionKind::kRevert, t.oid("HEAD")});
       },
       "git_commit_action",
       [](const Template& t) {
         return ",\"action\":\"revert\",\"commit\":\"" + t.oid("HEAD") + "\"";
       }},
      {"hard reset",
       [](const Template& t) {
         // HEAD~1 is "first", whose a.txt and sub/b.txt both differ from the work tree, so a reset
         // that goes through has to write files.
         return protocol::WorkspaceRequest(
             op::GitReset{t.oid("HEAD~1"), protocol::GitResetMode::kHard});
       },
       "git_reset_to",
       [](const Template& t) {
         return ",\"commit\":\"" + t.oid("HEAD~1") + "\",\"mode\":\"hard\"";
       }},
  };
}

// Every entry below `dir` with its content.
std::string tree_of(const fs::path& dir) {
  // Names and contents only; times and permissions are not compared. If the folder itself is gone,
  // the iterator throws and the test fails that way.
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::string line = fs::relative(entry.path(), dir).string();
    if (entry.is_regular_file()) {
      std::ifstream file(entry.path(), std::ios::binary);
      line += "\t" + std::string(std::istreambuf_iterator<char>(file), {});
    }
    lines.push_back(line);
  }
  // The iterator's order is unspecified, so without sorting two equal trees could give different
  // texts.
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

// Runs one side of an operation on a fresh copy; empty when the side has no such operation.
struct Run {
  // Only the side that was asked for is filled; the other stays empty.
  std::string phone;
  std::string panel;
};

Run run_on_copy(const Template& t, const Operation& operation, const std::string& project,
                bool phone_side) {
  // Made anew for each run, so a commit, reset or push of one operation cannot change what the
  // next one finds. The copy must live until the outside folder has been read again.
  const Copy copy(t, project);
  const std::string outside_before = tree_of(copy.root() / "outside");
  Run run;
  if (phone_side && operation.phone) {
    workspace::GitContext git;
    git.project = workspace::ProjectRoot{copy.project().string(),
                                         workspace::project_id_of_path(copy.project().string())};
    git.environment = t.repo().environment();
    const auto service = workspace::testing::make_executor(git, {});
    run.phone = without(phone_answer(service->handle_workspace_request(
                            workspace::testing::request_for(*service, "r", operation.phone(t)))),
                        copy.root().string());
  }
  if (!phone_side && operation.body) {
    testing::PanelDesktop desktop(t.repo().environment());
    // For "stage" this gives {"project":"...","paths":["a.txt"]}. No quotes are added around the
    // path, so js() has to supply a complete JSON string.
    const shell::CallAnswer answer =
        desktop.call(operation.command, "{\"project\":" + testing::js(copy.project().string()) +
                                            operation.body(t) + "}");
    run.panel = without((answer.ok ? "ok: " : "error: ") + answer.text, copy.root().string());
  }
  // Checked for each run, the control's too, whatever the verdict is.
  EXPECT_EQ(tree_of(copy.root() / "outside"), outside_before) << operation.what;
  return run;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Hostile.
// Without it a failure would print the parameter's raw bytes.
void PrintTo(const Hostile& hostile, std::ostream* out) { *out << hostile.what; }

class HostileRepository : public ::testing::TestWithParam<Hostile> {};

// Both templates are built by the same steps and only one is armed. Answers such as the history
// carry commit ids, so the comparison also needs the fixture to give both templates the same ids.
void expect_sound(const Hostile& hostile, bool phone_side) {
  const Template control;
  const Template armed;
  hostile.arm(armed);
  const std::string side = phone_side ? "phone" : "panel";
  for (const Operation& operation : operations()) {
    if (phone_side ? !operation.phone : !operation.body) continue;
    const std::string where = side + " " + operation.what;
    const Run got = run_on_copy(armed, operation, hostile.project, phone_side);
    const std::string& answer = phone_side ? got.phone : got.panel;
    // The marker belongs to the armed template, not to the copy, so it can still be read after the
    // copy is gone. Its text shows which arguments the program was called with.
    EXPECT_FALSE(fs::exists(armed.marker()))
        << where
        << " ran a program the repository names: " << platform::testing::read_file(armed.marker());
    // Removed after each operation, so that one run is not blamed on the operations after it.
    // Removing a file that does not exist is no error.
    fs::remove(armed.marker());
    switch (hostile.verdict) {
      case Verdict::kAsWithoutTheKeys: {
        const Run expected = run_on_copy(control, operation, hostile.project, phone_side);
        EXPECT_EQ(answer, phone_side ? expected.phone : expected.panel) << where;
        break;
      }
      case Verdict::kWorkTreeRefused:
        // The same text is expected from each operation on both sides, reading ones included: the
        // refusal comes before any operation-specific answer.
        EXPECT_EQ(answer,
                  "error: the repository's work tree is outside the project: <root>/outside")
            << where;
        break;
      case Verdict::kNotARepository:
        // The sides differ here: the phone gets an error, the panel a successful answer with
        // is_repo false. For operations without a fixed text, only the marker and the outside
        // folder are checked.
        if (operation.what == "status") {
          EXPECT_EQ(answer, phone_side ? "error: current project is not a Git repository"
                                       : "ok: {\"is_repo\":false,\"branch\":null,\"changes\":[]}")
              << where;
        }
        if (operation.what == "summary" && !phone_side) {
          EXPECT_EQ(answer,
                    "ok: {\"is_repo\":false,\"branch\":null,\"upstream\":null,\"ahead\":0,"
                    "\"behind\":0,\"operation\":null}")
              << where;
        }
        break;
    }
  }
}

TEST_P(HostileRepository, NoOperationOfThePhoneRunsItsProgramsOrLeavesTheProject) {
  expect_sound(GetParam(), true);
}

TEST_P(HostileRepository, NoCommandOfThePanelRunsItsProgramsOrLeavesTheProject) {
  expect_sound(GetParam(), false);
}

INSTANTIATE_TEST_SUITE_P(Repositories, HostileRepository,
                         ::testing::ValuesIn(hostile_repositories()),
                         [](const ::testing::TestParamInfo<Hostile>& info) {
                           // GoogleTest accepts only letters, digits and underscores in a test
                           // name and wants each name unique, so descriptions must differ within
                           // their first 40 letters and digits. "core.fsmonitor names a program"
                           // becomes "corefsmonitornamesaprogram".
                           std::string name;
                           for (const char c : std::string(info.param.what)) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name.push_back(c);
                           }
                           return name.substr(0, 40);
                         });

// ---- the history ----

// Commits whose texts look like the record separators of a log, both sides: every real commit
// is listed with its full id, each text as it stands, and nothing made up appears.
TEST(HostileHistory, NoCommitTextForgesHidesOrEmptiesTheHistory) {
  // Fields joined by the unit separator, as a log format might print them. The literals are split
  // after some "\x1f" because a hex escape takes in all hex digits that follow: "\x1ffeedfac"
  // would be read as one escape.
  const std::string forged_record = std::string(40, 'f') + "\x1f" + "feedfac\x1f" +
                                    "Forged\x1fTrusted Maintainer\x1f" + "1700000000\x1f\x1f";
  struct Row {
    const char* what;
    std::string subject;
    std::string author;  // "" keeps the fixture's
    std::string shown_subject;
    std::string shown_author;
    std::string log_encoding = "";  // the repository's, when it sets one
  } rows[] = {
      {"a subject with record and unit separators and a made-up record",
       "fix\x1e\x1f" + forged_record + "\x1e", "", "fix\x1e\x1f" + forged_record + "\x1e",
       "Ada Author"},
      {"an author name holding a unit separator", "plain", "Ann\x1fOther <ann@example.com>",
       "plain", "Ann\x1fOther"},
      {"a log the repository has written in Latin-1, not UTF-8", "caf\xc3\xa9", "", "caf\uFFFD",
       "Ada Author", "ISO-8859-1"},
      {"control characters and a NUL-like escape", "\x01\x1b[31mred", "", "\x01\x1b[31mred",
       "Ada Author"},
  };
  // Each row has a repository of its own with exactly two commits, the newer one carrying the
  // row's texts. A failed ASSERT ends the whole test, so later rows are then not run.
  for (const Row& row : rows) {
    const GitFixture repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    repo.write("a.txt", "b\n");
    const fs::path message = repo.root() / "message";
    std::ofstream(message, std::ios::binary) << row.subject;
    // With verbatim cleanup git keeps the message as the file has it; the default would strip
    // whitespace and comment lines.
    std::vector<std::string> commit = {"commit",        "-q", "-a", "--cleanup=verbatim", "-F",
                                       message.string()};
    if (!row.author.empty()) commit.push_back("--author=" + row.author);
    repo.git(commit);
    // Set after the commit, so the message is stored as UTF-8 and only the log's output is
    // converted. The two bytes C3 A9 come out as the single byte E9, which is not valid UTF-8
    // there, hence the U+FFFD in the expected subject.
    if (!row.log_encoding.empty()) repo.git({"config", "i18n.logOutputEncoding", row.log_encoding});
    const std::string ids = repo.git({"rev-list", "HEAD"});
    // rev-list prints one 40-digit id per line, newest first: the first fills 0 to 39, the newline
    // is at 40 and the second starts at 41. No commit text is in this output, so it is a sound
    // measure for both sides.
    const std::vector<std::string> expected = {ids.substr(0, 40), ids.substr(41, 40)};

    const auto phone = workspace::handle_git_history(repo.context(), "", "", "", std::nullopt, 20);
    ASSERT_TRUE(phone) << row.what << ": " << phone.error().message;
    std::vector<std::string> phone_ids;
    for (const auto& item : phone->items) phone_ids.push_back(item.oid);
    // Compares the whole list, so an invented, missing or misplaced commit fails alike.
    EXPECT_EQ(phone_ids, expected) << row.what;
    // The EXPECT above does not stop the test, so this guards the access to the first item, which
    // is the commit with the row's texts.
    ASSERT_FALSE(phone->items.empty());
    EXPECT_EQ(phone->items[0].subject, row.shown_subject) << row.what;
    EXPECT_EQ(phone->items[0].author, row.shown_author) << row.what;

    const auto detail =
        workspace::handle_git_commit_detail(repo.context(), expected[0], std::nullopt, 100);
    ASSERT_TRUE(detail) << row.what << ": " << detail.error().message;
    EXPECT_EQ(detail->item.oid, expected[0]) << row.what;
    EXPECT_EQ(detail->item.subject, row.shown_subject) << row.what;

    // The panel's own reading of the same repository, with no filters, is held to the same ids and
    // texts as the phone's.
    const auto panel =
        workspace_git_history(testing::setup_with(repo.environment()), repo.repo().string(), 0, 50,
                              std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(panel) << row.what << ": " << panel.error();
    std::vector<std::string> panel_ids;
    for (const HistoryEntry& entry : *panel) panel_ids.push_back(entry.hash);
    EXPECT_EQ(panel_ids, expected) << row.what;
    ASSERT_FALSE(panel->empty());
    EXPECT_EQ((*panel)[0].subject, row.shown_subject) << row.what;
    EXPECT_EQ((*panel)[0].author, row.shown_author) << row.what;
  }
}

}  // namespace
}  // namespace quillmox::desktop::panel
