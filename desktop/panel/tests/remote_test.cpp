// Fetch, pull and push against a bare repository, a remote that asks for credentials, and the
// operation table.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "desktop/panel/tests/panel_fixture.hpp"
#include "platform/piped_child.hpp"
#include "workspace/git/tests/git_fixture.hpp"

namespace quillmox::desktop::panel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::js;
using testing::PanelDesktop;
using workspace::testing::GitFixture;
using workspace::testing::StubGit;

// Ignored before any test starts: if a child closes its pipe early, the write fails with an error
// and the test program lives on.
const bool kSigpipeIgnored = (::signal(SIGPIPE, SIG_IGN), true);

// The lease goes in as a bare JSON boolean; the path and the operation are quoted by js, so odd
// characters in them stay valid JSON.
std::string remote_body(const fs::path& project, std::string_view operation, bool lease) {
  return "{\"project\":" + js(project.string()) + ",\"operation\":" + js(operation) +
         ",\"forceWithLease\":" + (lease ? "true" : "false") + "}";
}

// The project tracks main of a bare origin; a second clone makes the remote move.
struct WithOrigin : GitFixture {
  // The order matters. A commit must exist before main can be pushed, `-u` records origin/main as
  // the upstream that plain pull and push rely on, and the clone comes last so that it starts with
  // main and its first commit.
  WithOrigin() {
    git({"init", "-q", "--bare", "-b", "main", origin().string()}, root());
    write("a.txt", "a\n");
    commit_all("first");
    git({"remote", "add", "origin", origin().string()});
    git({"push", "-q", "-u", "origin", "main"});
    git({"clone", "-q", origin().string(), other().string()}, root());
  }
  fs::path origin() const { return root() / "origin.git"; }
  fs::path other() const { return root() / "other"; }
  // Advances origin without touching repo(), whose origin/main stays stale until it fetches. The
  // push is not forced, so the clone must be level with origin beforehand. The temporary stream
  // closes at the end of its statement, so the file is complete before git adds it.
  void commit_in_other(const std::string& name) const {
    std::ofstream(other() / name) << name;
    git({"add", name}, other());
    git({"commit", "-q", "-m", name}, other());
    git({"push", "-q", "origin", "main"}, other());
  }
  // Keeps git's trailing newline, so compare it only with other untrimmed git output.
  std::string head(const fs::path& where) const { return git({"rev-parse", "HEAD"}, where); }
};

TEST(RemoteOperation, FetchPullAndPushAgainstABareRemote) {
  WithOrigin git;
  PanelDesktop desktop(git.environment());
  git.commit_in_other("b.txt");
  const std::string fetched =
      desktop.ok("git_remote_operation", remote_body(git.repo(), "fetch", false));
  EXPECT_NE(fetched.find("main"), std::string::npos) << fetched;
  // Fetch moves only the tracking branch; the local main follows with the pull below.
  EXPECT_EQ(git.git({"rev-parse", "origin/main"}), git.head(git.other()));

  desktop.ok("git_remote_operation", remote_body(git.repo(), "pull", false));
  EXPECT_EQ(git.head(git.repo()), git.head(git.other()));

  // Diverged: pull only fast-forwards, and git's refusal is the answer.
  git.commit_in_other("c.txt");
  // Now each side has a commit that the other lacks: c.txt on origin and d.txt here. No
  // fast-forward is possible.
  git.write("d.txt", "d\n");
  git.commit_all("mine");
  const std::string before = git.head(git.repo());
  const std::string refused =
      desktop.error("git_remote_operation", remote_body(git.repo(), "pull", false));
  EXPECT_FALSE(refused.empty());
  // An unchanged head shows that the refused pull made no merge commit and did not move the
  // branch.
  EXPECT_EQ(git.head(git.repo()), before);

  // A push's messages all go to standard error; the answer carries them.
  git.git({"reset", "-q", "--hard", "origin/main"});
  // The reset dropped the local "mine" commit; this pull makes sure that main is level with
  // origin, since otherwise the push below could be rejected.
  git.git({"pull", "-q", "--ff-only"});
  git.write("e.txt", "e\n");
  git.commit_all("pushed");
  const std::string pushed =
      desktop.ok("git_remote_operation", remote_body(git.repo(), "push", false));
  EXPECT_NE(pushed.find("main -> main"), std::string::npos) << pushed;
  EXPECT_EQ(pushed.front() != ' ' && pushed.back() != '\n', true);
  // Asks the bare repository itself, so it proves that the push arrived and not merely that git
  // reported it.
  EXPECT_EQ(git.git({"rev-parse", "main"}, git.origin()), git.head(git.repo()));
}

TEST(RemoteOperation, ForceWithLeaseAfterARewrite) {
  WithOrigin git;
  PanelDesktop desktop(git.environment());
  // Amending replaces the commit that origin already has, so the local main no longer descends
  // from origin's and a plain push is refused.
  git.git({"commit", "-q", "--amend", "-m", "rewritten"});
  EXPECT_FALSE(
      desktop.error("git_remote_operation", remote_body(git.repo(), "push", false)).empty());
  // The lease holds because nobody else has pushed: origin's main is still the commit that the
  // local origin/main records.
  desktop.ok("git_remote_operation", remote_body(git.repo(), "push", true));
  EXPECT_EQ(git.git({"rev-parse", "main"}, git.origin()), git.head(git.repo()));
}

TEST(RemoteOperation, OnlyTheTableCombinationsRunAndTheProjectIsLookedAtFirst) {
  StubGit stub;
  PanelDesktop desktop(stub.environment());
  // Operations are matched exactly, so a capital letter or a leading space is refused. Fetch and
  // pull are refused with a lease, and status is refused although git has such a command.
  for (const auto& [operation, lease] :
       {std::pair{"Fetch", false}, std::pair{" fetch", false}, std::pair{"fetch", true},
        std::pair{"pull", true}, std::pair{"status", false}}) {
    EXPECT_EQ(desktop.error("git_remote_operation", remote_body(stub.dir(), operation, lease)),
              "unsupported remote operation")
        << operation;
  }
  EXPECT_TRUE(stub.argv_log().empty());
  // "Fetch" is unsupported too, yet the answer is about the directory, which shows that the
  // project is checked before the operation.
  EXPECT_EQ(desktop.error("git_remote_operation", remote_body("/nonexistent-qm", "Fetch", false)),
            "No such file or directory (os error 2)");
  // On success the two streams are joined and only then trimmed: "out" and "  err\n" give "out
  // err", with the inner spaces kept. On failure, below, only the trimmed standard error is
  // answered.
  stub.answer("push", "out", "  err\n", 0);
  EXPECT_EQ(desktop.ok("git_remote_operation", remote_body(stub.dir(), "push", true)),
            "\"out  err\"");
  stub.answer("push", "out", "  err\n", 1);
  EXPECT_EQ(desktop.error("git_remote_operation", remote_body(stub.dir(), "push", false)), "err");
  // Two entries for two accepted pushes, which differ only in the final lease flag.
  EXPECT_EQ(stub.argv_log(),
            (std::vector<std::string>{
                "[push] [--receive-pack=git-receive-pack] [--progress] [--force-with-lease]",
                "[push] [--receive-pack=git-receive-pack] [--progress]"}));
}

// An HTTP remote that answers every request with a Basic challenge.
constexpr std::string_view kChallengeServer = R"PY(
import http.server, sys
class Challenge(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(401)
        self.send_header("WWW-Authenticate", 'Basic realm="qm"')
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Challenge)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

TEST(RemoteOperation, ARemoteAskingForCredentialsFailsWithGitsMessage) {
  GitFixture git;
  git.write("a.txt", "a\n");
  git.commit_all("first");
  platform::ChildCommand python("python3");
  python.args({"-c", std::string(kChallengeServer)});
  auto server = platform::spawn_piped(python, {});
  ASSERT_TRUE(server) << server.error().error.full_text();
  // The server binds to port 0, so the system picks a free one, and prints it once it is
  // listening. Reading byte by byte up to the newline thus also waits until it can take
  // connections.
  std::string port;
  char c = 0;
  while (server->output->read(std::span(&c, 1)).value_or(0) == 1 && c != '\n') port.push_back(c);
  // Empty if Python ended before printing a line.
  ASSERT_FALSE(port.empty());
  git.git({"remote", "add", "origin", "http://127.0.0.1:" + port + "/repo.git"});
  git.git({"config", "credential.helper", ""});
  PanelDesktop desktop(git.environment());
  const auto started = std::chrono::steady_clock::now();
  const std::string refused =
      desktop.error("git_remote_operation", remote_body(git.repo(), "fetch", false));
  // Guards against a run that sits waiting for a user name; the refusal should come well before
  // the minute is over.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  // Git's own wording when a server wants credentials and terminal prompts are turned off.
  EXPECT_NE(refused.find("terminal prompts disabled"), std::string::npos) << refused;
  // Clean-up: the server may have ended already.
  (void)server->child.kill();
  (void)server->child.wait();
}

}  // namespace
}  // namespace quillmox::desktop::panel
