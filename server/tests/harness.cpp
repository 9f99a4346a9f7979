// Process control and the small HTTP/1.1 client of the end-to-end tests.
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// Runs the server as a child process and talks HTTP/1.1 to it over a Unix socket. A ServerProcess
// prepares arguments and environment, forks, points the child's standard error at a file under its
// root directory, and takes a log line in that file as the sign that the server is ready. Its pid_
// is positive from the fork until the child is reaped, and restarting, waiting and stopping go by
// that. An HttpConnection owns one descriptor and a buffer of bytes received but not yet used;
// replies are cut out of that buffer, so bytes read beyond one reply stay for the next.
extern char** environ;

namespace zq::server::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Polls `done` until it holds or the deadline passes; the pause between polls is short so a test
// never waits much longer than the condition takes.
template <class Predicate>
bool wait_until(std::chrono::milliseconds deadline, Predicate done) {
  const auto until = Clock::now() + deadline;
  for (;;) {
    // The condition is tested before the clock, so a zero deadline still gives one test; launch()
    // needs that for reap(0ms).
    if (done()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
}

std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool iequals(std::string_view a, std::string_view b) { return header_name_equals(a, b); }

}  // namespace

// ---- HttpReply ----

const std::string* HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return &value;
  }
  return nullptr;
}

// ---- HttpConnection ----

std::optional<HttpConnection> HttpConnection::open(const std::filesystem::path& socket_path,
                                                   std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  // sun_path must also hold the closing zero byte, so a path as long as the array is refused: with
  // 108 bytes, 107 characters still fit.
  if (path.size() >= sizeof address.sun_path) {
    ::close(fd);
    return std::nullopt;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  timeval tv{};
  // The milliseconds are split into seconds and microseconds: 1500 gives 1 and 500000. The limit
  // applies to each send or recv call, not to a whole reply.
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return HttpConnection(fd);
}

// The source keeps -1, so its destructor does not close the descriptor that now belongs here.
HttpConnection::HttpConnection(HttpConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

HttpConnection& HttpConnection::operator=(HttpConnection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// send may take only part of the bytes, so the view shrinks by what was taken until nothing is
// left. MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a SIGPIPE
// that would end the test process.
bool HttpConnection::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool HttpConnection::fill() {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

std::optional<std::string> HttpConnection::read_line() {
  for (;;) {
    if (size_t end = buffer_.find("\r\n"); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return line;
    }
    if (!fill()) return std::nullopt;
  }
}

bool HttpConnection::read_exact(size_t n, std::string& out) {
  while (buffer_.size() < n) {
    if (!fill()) return false;
  }
  out.append(buffer_, 0, n);
  buffer_.erase(0, n);
  return true;
}

std::optional<HttpReply> HttpConnection::read_reply(bool head_only) {
  std::optional<std::string> status_line = read_line();
  // The shortest accepted line has 12 characters, as in "HTTP/1.1 200", whose status digits start
  // at offset 9.
  if (!status_line || !status_line->starts_with("HTTP/1.") || status_line->size() < 12) return std::nullopt;
  HttpReply reply;
  reply.status = std::atoi(status_line->c_str() + 9);
  for (;;) {
    std::optional<std::string> line = read_line();
    if (!line) return std::nullopt;
    if (line->empty()) break;
    size_t colon = line->find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string value = line->substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    // For a blank value the erase before this empties the string, npos + 1 wraps to 0 here, and
    // the result stays empty.
    value.erase(value.find_last_not_of(" \t") + 1);
    reply.headers.emplace_back(line->substr(0, colon), value);
  }
  // These replies carry no body, whatever their headers say, so waiting for one would run into the
  // timeout.
  if (head_only || reply.status / 100 == 1 || reply.status == 204 || reply.status == 304) return reply;

  const std::string* encoding = reply.header("Transfer-Encoding");
  if (encoding != nullptr && iequals(*encoding, "chunked")) {
    for (;;) {
      std::optional<std::string> size_line = read_line();
      if (!size_line) return std::nullopt;
      // The size is hexadecimal and parsing stops at the first other character, so "1a;x=1" gives
      // 26.
      size_t size = std::strtoul(size_line->c_str(), nullptr, 16);
      if (size == 0) {
        // Trailer fields, then the empty line.
        for (;;) {
          std::optional<std::string> trailer = read_line();
          if (!trailer) return std::nullopt;
          if (trailer->empty()) return reply;
        }
      }
      if (!read_exact(size, reply.body)) return std::nullopt;
      std::string crlf;
      if (!read_exact(2, crlf) || crlf != "\r\n") return std::nullopt;
    }
  }
  if (const std::string* length = reply.header("Content-Length")) {
    if (!read_exact(std::strtoull(length->c_str(), nullptr, 10), reply.body)) return std::nullopt;
    return reply;
  }
  // Neither: the body runs to the end of the connection.
  while (fill()) {
  }
  reply.body = std::move(buffer_);
  buffer_.clear();
  return reply;
}

std::optional<HttpReply> HttpConnection::request(std::string_view method, std::string_view target,
                                                 std::string_view body,
                                                 const std::vector<std::string>& extra_headers) {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: localhost\r\n");
  for (const std::string& header : extra_headers) text.append(header).append("\r\n");
  if (!body.empty() || method == "POST" || method == "PUT") {
    text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  text.append("\r\n").append(body);
  if (!send_raw(text)) return std::nullopt;
  return read_reply(method == "HEAD");
}

// Reads the socket directly and does not look at buffer_. A reset counts as closed, while a
// timeout gives false.
bool HttpConnection::closed_by_peer() {
  for (;;) {
    char byte;
    ssize_t n = ::recv(fd_, &byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    buffer_.push_back(byte);  // unexpected data: the connection is still open
    return false;
  }
}

// ---- ServerProcess ----

std::filesystem::path server_binary() { return ZQ_SERVER_BINARY; }

// The order is home directory, then before_launch, then the child. On failure the local pointer
// destroys the object, whose destructor also stops a child that is still running.
std::unique_ptr<ServerProcess> ServerProcess::start(const Options& options, std::string* why) {
  std::unique_ptr<ServerProcess> process(
      new ServerProcess(std::make_unique<zq::testing::TempDir>(), options));
  std::error_code ec;
  std::filesystem::create_directories(process->home(), ec);
  if (ec) {
    *why = "cannot create the home directory: " + ec.message();
    return nullptr;
  }
  if (options.before_launch) options.before_launch(process->socket_path());
  if (!process->launch(why)) return nullptr;
  return process;
}

std::unique_ptr<ServerProcess> ServerProcess::restart(std::unique_ptr<ServerProcess> stopped,
                                                      std::string* why) {
  if (stopped->pid_ > 0) {
    *why = "the earlier process is still running";
    return nullptr;
  }
  if (!stopped->launch(why)) return nullptr;
  return stopped;
}

bool ServerProcess::launch(std::string* why) {
  stderr_file_ = root() / "stderr.log";
  // Everything the child needs is prepared before fork: between fork and exec only
  // async-signal-safe calls are allowed.
  std::vector<std::string> args{server_binary().string()};
  if (options_.pass_path) {
    args.push_back("--path");
    args.push_back(base().string());
  }
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Both are dropped from the inherited environment so that the values set below are not
    // duplicated, and so that ZELK_SOCKET_DIR is really absent when set_socket_dir is false.
    if (entry.starts_with("HOME=") || entry.starts_with("ZELK_SOCKET_DIR=")) continue;
    env.emplace_back(entry);
  }
  env.push_back("HOME=" + home().string());
  if (options_.set_socket_dir) env.push_back("ZELK_SOCKET_DIR=" + socket_dir().string());
  // These arrays point into the strings of `args` and `env`, which must not change from here until
  // execve.
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string root_dir = root().string();
  // O_TRUNC matters for restart(): a "Listening" line of the earlier run would otherwise satisfy
  // wait_for_log() at once. O_CLOEXEC closes these descriptors at exec, while the dup2 copies stay
  // open.
  int err_fd = ::open(stderr_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (err_fd < 0 || null_fd < 0) {
    *why = "cannot open the capture files";
    return false;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    // A blocked signal mask and an ignored SIGINT both survive exec, and either could keep
    // interrupt() from stopping the server.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    if (chdir(root_dir.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(err_fd);
  ::close(null_fd);
  if (pid < 0) {
    *why = std::string("fork failed: ") + std::strerror(errno);
    return false;
  }
  pid_ = pid;
  if (!wait_for_log("[Server] Listening on", 20s)) {
    // On a timeout the child is still running and pid_ stays set, so the destructor stops it
    // later.
    std::optional<Exit> gone = reap(0ms);
    if (!gone) {
      *why = "the server did not start listening in time";
    } else if (gone->exited) {
      // 127: the binary could not be executed (for instance while it is being relinked).
      *why = "the server exited with status " + std::to_string(gone->status);
    } else {
      *why = "the server was killed by signal " + std::to_string(-gone->status);
    }
    *why += "; its standard error:\n" + stderr_text();
    return false;
  }
  return true;
}

std::string ServerProcess::stderr_text() const { return read_whole_file(stderr_file_); }

bool ServerProcess::wait_for_log(std::string_view text, std::chrono::milliseconds deadline) const {
  auto found = [&] { return stderr_text().find(text) != std::string::npos; };
  auto gone = [&] {
    // Looks at the child's state without reaping it, so reap() still sees the exit status.
    siginfo_t info{};
    // With WNOHANG waitid also returns 0 when the child has not exited, so si_pid decides.
    return pid_ <= 0 ||
           (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_);
  };
  wait_until(deadline, [&] { return found() || gone(); });
  // Searched once more, because the text may have been written between the last search and the
  // exit.
  return found();
}

std::optional<ServerProcess::Exit> ServerProcess::reap(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  bool done = wait_until(deadline, [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
  if (!done) return std::nullopt;
  // Once reaped, the number may go to another process, so it must not be signalled again.
  pid_ = -1;
  Exit exit;
  exit.exited = WIFEXITED(status);
  // A signal is stored negated: SIGKILL gives -9.
  exit.status = exit.exited ? WEXITSTATUS(status) : -WTERMSIG(status);
  exit.stderr_text = stderr_text();
  return exit;
}

ServerProcess::Exit ServerProcess::interrupt(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return Exit{false, -1, stderr_text()};
  ::kill(pid_, SIGINT);
  if (std::optional<Exit> exit = reap(deadline)) return *exit;
  ::kill(pid_, SIGKILL);
  std::optional<Exit> killed = reap(10s);
  Exit failed = killed.value_or(Exit{});
  // Having missed the deadline counts as not exited, even if the child ended by itself just before
  // SIGKILL.
  failed.exited = false;
  return failed;
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) interrupt(5s);
}

// Nothing is escaped or quoted here: `params_json` and `id_json` must already be JSON, so a text
// id needs its own quotes.
std::string rpc_body(std::string_view method, std::string_view params_json, std::string_view id_json) {
  std::string body = R"({"jsonrpc":"2.0","method":")";
  body.append(method).append("\"");
  if (!params_json.empty()) body.append(",\"params\":").append(params_json);
  if (!id_json.empty()) body.append(",\"id\":").append(id_json);
  body.append("}");
  return body;
}

}  // namespace zq::server::testing
