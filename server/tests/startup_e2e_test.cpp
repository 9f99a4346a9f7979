// Start-up of the real binary: the command line, the base directory rules, the exact order of the
// start-up log lines, and the exit statuses of every way start-up can end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "harness.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace zq::server::testing {
namespace {

struct Outcome {
  int status = -1;  // exit status; -1 when it did not exit by itself
  std::string stderr_text;
};

// Runs the server binary with `args` and exactly the environment `env`, from `cwd`. When
// `interrupt_after` is given, sends SIGINT once that text is on standard error. Bounded: a process
// still running after 20 s is killed and reported with status -1.
Outcome run_server(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::filesystem::path& cwd, const std::string& interrupt_after = {}) {
  // Each run truncates this file, so a second run in the same directory sees only its own output.
  // Because it is a file and not a pipe, the child cannot block on a full buffer while nobody
  // reads.
  const std::filesystem::path err_file = cwd / "stderr.txt";
  std::vector<std::string> argv_text = {server_binary().string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // Holds pointers into the strings of argv_text, which must not be changed or resized until the
  // spawn is done. The closing null pointer marks the end of the list; envp is built the same way.
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // File actions run in the order they were added, so the files above are opened before the
  // directory changes. The _np suffix marks a non-portable extension.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv_text[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Outcome run;
  // A failed spawn returns the default Outcome, status -1 and no text, which no test here expects.
  if (rc != 0) return run;

  auto read_err = [&] {
    std::ifstream in(err_file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  bool interrupted = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int wstatus = 0;
  while (true) {
    // With WNOHANG the call returns 0 while the child is running, which leaves the loop free to
    // watch the deadline and the log.
    pid_t done = waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Collects the killed child so that no zombie stays behind. The status is left at -1
      // although wstatus is filled in.
      waitpid(pid, &wstatus, 0);
      run.stderr_text = read_err();
      return run;
    }
    // The text stays in the file once written and would match on every pass, so the flag limits
    // this to one SIGINT. The pid still belongs to the child, since it has not been collected yet.
    if (!interrupt_after.empty() && !interrupted && read_err().find(interrupt_after) != std::string::npos) {
      kill(pid, SIGINT);
      interrupted = true;
    }
    std::this_thread::sleep_for(10ms);
  }
  run.stderr_text = read_err();
  // Death by a signal leaves -1. A status of 0 after the interrupt therefore shows that the server
  // caught SIGINT and exited by itself.
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  return run;
}

// Trailing newlines are dropped first, or the last line would come out empty: "a\nb\n" gives "b".
// Text without an inner newline is returned whole.
std::string last_line(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  size_t newline = trimmed.rfind('\n');
  return newline == std::string::npos ? trimmed : trimmed.substr(newline + 1);
}

// Holds no running server: each test starts its own through run_server, inside a temporary
// directory that is new for each test.
class StartupTest : public ::testing::Test {
 protected:
  zq::testing::TempDir dir_;
  std::filesystem::path home() const { return dir_ / "home"; }
  // The child gets these two variables and nothing else, so settings of the machine that runs the
  // tests cannot change the result. The sock directory is not created here; the server has to make
  // it.
  std::vector<std::string> env() const {
    return {"HOME=" + home().string(), "ZELK_SOCKET_DIR=" + (dir_ / "sock").string()};
  }
  void SetUp() override { std::filesystem::create_directories(home()); }
};

TEST_F(StartupTest, FirstStartLogsEveryStepInOrderAndInterruptExitsZero) {
  const std::string base = (home() / "zelk/var/quarvel").string();
  const std::string sock = (dir_ / "sock/zelk_quarvel/rpc.sock").string();
  Outcome run = run_server({}, env(), dir_.path(), "[Server] Listening on");
  EXPECT_EQ(run.status, 0);
  // The whole of standard error is compared, so an extra line fails as well. Waiting for the
  // "Listening on" line before interrupting lets every earlier step finish first.
  EXPECT_EQ(run.stderr_text,
            "[Server] Starting ZelkQuarvel Server\n"
            "[Server] Mode: read-write\n"
            "[Server] Quarvel path: " + base + "\n"
            "[Server] Seeded default quarvel repo at " + base + "/core/db.quarvel\n"
            "[Server] Wrote default repo metadata at " + base + "/core/repo.toml\n"
            "[ServerState] Registered repository 'core' at " + base + "/core/db.quarvel\n"
            "[Server] Discovered and registered 1 repository from " + base + "\n"
            "[Server] Binding to unix:" + sock + "\n"
            "[Server] Server ready!\n"
            "[Server] Listening on unix:" + sock + "\n"
            "[Server] Shutdown signal received\n");
  // No log line mentions this directory, so it is checked on disk.
  EXPECT_TRUE(std::filesystem::is_directory(base + "/core/webdav"));

  // A second start seeds nothing and finds the same repository.
  Outcome again = run_server({}, env(), dir_.path(), "[Server] Listening on");
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.stderr_text.find("Seeded"), std::string::npos);
  EXPECT_NE(again.stderr_text.find("[Server] Discovered and registered 1 repository from " + base + "\n"),
            std::string::npos);
}

TEST_F(StartupTest, RelativePathIsUsedAndLoggedAsGiven) {
  Outcome run = run_server({"--path", "rel/data"}, env(), dir_.path(), "[Server] Listening on");
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.stderr_text.find("[Server] Quarvel path: rel/data\n"), std::string::npos) << run.stderr_text;
  // The relative path is resolved against the child's working directory, which run_server sets to
  // dir_.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "rel/data/core/db.quarvel"));
}

TEST_F(StartupTest, FailuresEndWithTheirErrorLineAndStatus) {
  std::ofstream(dir_ / "plain-file") << "x";
  const std::string file = (dir_ / "plain-file").string();
  const std::string empty_base = (dir_ / "empty").string();

  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string last_line_prefix;
    // True for the socket directory row: the ready line is logged before that directory is made,
    // so it can appear in a start that still fails.
    bool ready_printed;
  };
  // Command line errors end with 2, later failures with 1. The prefixes stop where the operating
  // system's own message would begin. The last row passes --path, so HOME is still needed there
  // for the socket.
  const std::vector<Row> rows = {
      {"unknown option", {"--bogus"}, env(), 2, "", false},
      {"path without value", {"--path"}, env(), 2, "", false},
      {"base is a regular file",
       {"--path", file},
       env(),
       1,
       "Error: Invalid artifact format: Failed to create quarvel directory " + file + ": ",
       false},
      {"socket directory below a regular file",
       {"--path", empty_base},
       {"HOME=" + home().string(), "ZELK_SOCKET_DIR=" + file + "/sock"},
       1,
       "Error: Sync error: mkdir: ",
       true},
      {"no HOME and no socket directory", {"--path", empty_base}, {}, 1, "HOME must be set", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // No interrupt text is given, so the server must end by itself. If a row started normally, it
    // would run into the 20 s limit and report -1.
    Outcome run = run_server(row.args, row.env, dir_.path());
    EXPECT_EQ(run.status, row.status) << run.stderr_text;
    if (!row.last_line_prefix.empty()) {
      // Searching backwards from position 0 can only match at the start, so this is a starts-with
      // test.
      EXPECT_EQ(last_line(run.stderr_text).rfind(row.last_line_prefix, 0), 0u) << run.stderr_text;
    }
    EXPECT_EQ(run.stderr_text.find("[Server] Server ready!\n") != std::string::npos, row.ready_printed)
        << run.stderr_text;
  }
}

TEST_F(StartupTest, HelpAndVersionExitZero) {
  Outcome version = run_server({"--version"}, env(), dir_.path());
  EXPECT_EQ(version.status, 0);
  Outcome help = run_server({"-h"}, env(), dir_.path());
  EXPECT_EQ(help.status, 0);
  // The stderr file lies in dir_ and not in home, so the helper's own output does not disturb this
  // check.
  EXPECT_TRUE(std::filesystem::is_empty(home())) << "neither creates anything";
}

TEST_F(StartupTest, EachSyncListenValueIsOneAddressInTheOrderGiven) {
  // Port 0 asks the system for a free port, so the searches below stop at the colon before the
  // number. The third value fails to bind, yet the server goes on and exits with 0.
  Outcome run = run_server({"--path", (dir_ / "base").string(), "--sync-listen", "127.0.0.1:0", "--sync-listen",
                        "[::1]:0", "--sync-listen", "127.0.0.1:0,[::1]:0"},
                       env(), dir_.path(), "[Server] Listening on");
  EXPECT_EQ(run.status, 0) << run.stderr_text;
  const size_t v4 = run.stderr_text.find("[Server] QUIC sync listener bound on 127.0.0.1:");
  const size_t v6 = run.stderr_text.find("[Server] QUIC sync listener bound on [::1]:");
  const size_t comma = run.stderr_text.find("[Server] Failed to bind QUIC sync listener 127.0.0.1:0,[::1]:0: ");
  EXPECT_NE(v4, std::string::npos) << run.stderr_text;
  EXPECT_NE(v6, std::string::npos) << run.stderr_text;
  EXPECT_NE(comma, std::string::npos) << "a value with a comma is one (bad) address: " << run.stderr_text;
  EXPECT_LT(v4, v6);
  // Listeners start after discovery and before the socket is bound.
  EXPECT_LT(run.stderr_text.find("[Server] Discovered and registered"), v4);
  EXPECT_LT(comma, run.stderr_text.find("[Server] Binding to unix:"));
}

}  // namespace
}  // namespace zq::server::testing
