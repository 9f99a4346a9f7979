// loadgen: an HTTP/1.1 load generator for the server's Unix socket. N keep-alive connections, each
// on its own thread, send one request after the other for a fixed time or a fixed number of
// requests; it reports requests per second, latency percentiles and errors.
//
//   loadgen --socket PATH [--connections N] [--duration SECS | --requests N] [--warmup SECS]
//           [--method GET] [--path /health] [--body TEXT | --body-file PATH] [--expect-status 200]
//           [--number-bodies] [--label NAME]
//
// With --number-bodies every "{n}" in the body is replaced by the request's number (1, 2, ...), so that
// each request carries a body of its own (e.g. a write that changes a file every time).
// Presets: --ping (POST /rpc system.ping) and --health (GET /health).
// Exit status: 0 when every request got the expected status, 1 when any failed, 2 on bad usage.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string socket_path;
  unsigned connections = 1;
  double duration_secs = 5;
  uint64_t requests = 0;  // total over all connections; 0 means run for duration_secs
  double warmup_secs = 0.5;
  std::string method = "GET";
  std::string path = "/health";
  std::string body;
  bool number_bodies = false;
  int expect_status = 200;
  std::string label;
};

void usage() {
  std::fprintf(
      stderr,
      "usage: loadgen --socket PATH [--connections N] [--duration SECS | --requests N] [--warmup SECS]\n"
      "               [--ping | --health | --method M --path P [--body TEXT | --body-file PATH]]\n"
      "               [--expect-status S] [--number-bodies]\n"
      "               [--label NAME]\n");
}

std::optional<Options> parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--ping") {
      o.method = "POST";
      o.path = "/rpc";
      o.body = R"({"jsonrpc":"2.0","method":"system.ping","id":1})";
      continue;
    }
    if (arg == "--health") {
      o.method = "GET";
      o.path = "/health";
      o.body.clear();
      continue;
    }
    if (arg == "--number-bodies") {
      o.number_bodies = true;
      continue;
    }
    if ((v = value()) == nullptr) return std::nullopt;
    if (arg == "--socket")
      o.socket_path = v;
    else if (arg == "--connections")
      o.connections = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    else if (arg == "--duration")
      o.duration_secs = std::strtod(v, nullptr);
    else if (arg == "--requests")
      o.requests = std::strtoull(v, nullptr, 10);
    else if (arg == "--warmup")
      o.warmup_secs = std::strtod(v, nullptr);
    else if (arg == "--method")
      o.method = v;
    else if (arg == "--path")
      o.path = v;
    else if (arg == "--body")
      o.body = v;
    else if (arg == "--body-file") {
      // For bodies larger than one command-line argument may be.
      std::ifstream in(v, std::ios::binary);
      if (!in) return std::nullopt;
      o.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else if (arg == "--expect-status")
      o.expect_status = std::atoi(v);
    else if (arg == "--label")
      o.label = v;
    else
      return std::nullopt;
  }
  if (o.socket_path.empty() || o.connections == 0 || (o.requests == 0 && o.duration_secs <= 0))
    return std::nullopt;
  if (o.label.empty()) o.label = o.method + " " + o.path;
  return o;
}

// One keep-alive connection with a minimal response reader (Content-Length or chunked framing).
class Connection {
 public:
  ~Connection() { close_fd(); }

  bool open(const std::string& path) {
    close_fd();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    buffer_.clear();
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one response; returns its status, or absent on a broken connection or framing.
  std::optional<int> read_response() {
    closing_ = false;
    size_t header_end;
    while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    std::string_view head(buffer_.data(), header_end);
    if (head.size() < 12 || !head.starts_with("HTTP/1.")) return std::nullopt;
    const int status = std::atoi(buffer_.c_str() + 9);
    size_t length = 0;
    bool chunked = false;
    for (size_t at = head.find("\r\n"); at != std::string_view::npos;) {
      size_t next = head.find("\r\n", at + 2);
      std::string_view line = head.substr(at + 2, next == std::string_view::npos ? head.npos : next - at - 2);
      if (starts_with_nocase(line, "content-length:")) length = std::strtoull(line.data() + 15, nullptr, 10);
      if (starts_with_nocase(line, "transfer-encoding:") && contains_nocase(line, "chunked")) chunked = true;
      if (starts_with_nocase(line, "connection:") && contains_nocase(line, "close")) closing_ = true;
      at = next;
    }
    buffer_.erase(0, header_end + 4);
    if (status / 100 == 1 || status == 204 || status == 304) return status;
    if (chunked) {
      for (;;) {
        size_t eol;
        while ((eol = buffer_.find("\r\n")) == std::string::npos) {
          if (!fill()) return std::nullopt;
        }
        size_t size = std::strtoull(buffer_.c_str(), nullptr, 16);
        buffer_.erase(0, eol + 2);
        if (!consume(size + 2)) return std::nullopt;  // data and its CRLF (or the final empty line)
        if (size == 0) return status;
      }
    }
    if (!consume(length)) return std::nullopt;
    return status;
  }

  // Whether the last response said the server closes the connection after it.
  bool closing() const { return closing_; }

 private:
  static bool starts_with_nocase(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char c = line[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  }

  // Header values are compared without regard to case, as HTTP tokens are ("Close", "Chunked").
  static bool contains_nocase(std::string_view line, std::string_view word) {
    for (size_t at = 0; at + word.size() <= line.size(); ++at) {
      if (starts_with_nocase(line.substr(at), word)) return true;
    }
    return false;
  }

  bool fill() {
    char chunk[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  bool consume(size_t n) {
    while (buffer_.size() < n) {
      if (!fill()) return false;
    }
    buffer_.erase(0, n);
    return true;
  }

  void close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  std::string buffer_;
  bool closing_ = false;
};

struct WorkerResult {
  std::vector<uint32_t> latencies_ns;  // measured requests only (after the warm-up); capped at ~4.3 s
  uint64_t errors = 0;
};

// The p-quantile of sorted nanosecond latencies, in microseconds.
double percentile_us(const std::vector<uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t index = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)] / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> parsed = parse_args(argc, argv);
  if (!parsed) {
    usage();
    return 2;
  }
  const Options options = *parsed;

  auto make_request = [&options](const std::string& body) {
    std::string request = options.method + " " + options.path + " HTTP/1.1\r\nHost: localhost\r\n";
    if (!body.empty() || options.method == "POST" || options.method == "PUT") {
      request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return request + "\r\n" + body;
  };
  auto numbered_body = [&options](uint64_t n) {
    std::string body;
    const std::string number = std::to_string(n);
    for (size_t at = 0;;) {
      const size_t mark = options.body.find("{n}", at);
      body.append(options.body, at, mark == std::string::npos ? std::string::npos : mark - at);
      if (mark == std::string::npos) return body;
      body += number;
      at = mark + 3;
    }
  };
  const std::string request = make_request(options.body);

  std::vector<WorkerResult> results(options.connections);
  std::atomic<uint64_t> issued{0};
  const auto start = Clock::now();
  const auto measure_from = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                        options.requests ? 0 : options.warmup_secs));
  const auto stop_at = measure_from + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(options.duration_secs));
  std::atomic<int64_t> measured_end_ns{0};

  std::vector<std::thread> threads;
  for (unsigned c = 0; c < options.connections; ++c) {
    threads.emplace_back([&, c] {
      WorkerResult& result = results[c];
      result.latencies_ns.reserve(1 << 16);
      Connection connection;
      bool open = connection.open(options.socket_path);
      std::string numbered;
      for (;;) {
        const uint64_t number = issued.fetch_add(1) + 1;
        if (options.requests) {
          if (number > options.requests) break;
        } else if (Clock::now() >= stop_at) {
          break;
        }
        if (options.number_bodies) numbered = make_request(numbered_body(number));
        if (!open) {
          ++result.errors;
          open = connection.open(options.socket_path);
          continue;
        }
        const auto t0 = Clock::now();
        std::optional<int> status;
        if (connection.send_all(options.number_bodies ? numbered : request)) status = connection.read_response();
        const auto t1 = Clock::now();
        if (!status) {
          ++result.errors;
          open = connection.open(options.socket_path);
          continue;
        }
        if (*status != options.expect_status) ++result.errors;
        // A server may end a keep-alive connection after some number of requests; that is no error.
        if (connection.closing()) open = connection.open(options.socket_path);
        if (t0 >= measure_from) {
          result.latencies_ns.push_back(static_cast<uint32_t>(std::min<int64_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count(), UINT32_MAX)));
        }
      }
      const int64_t end =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - measure_from).count();
      int64_t seen = measured_end_ns.load();
      while (end > seen && !measured_end_ns.compare_exchange_weak(seen, end)) {
      }
    });
  }
  for (std::thread& t : threads) t.join();

  std::vector<uint32_t> all;
  uint64_t errors = 0;
  for (const WorkerResult& r : results) {
    all.insert(all.end(), r.latencies_ns.begin(), r.latencies_ns.end());
    errors += r.errors;
  }
  std::sort(all.begin(), all.end());
  const double seconds = static_cast<double>(measured_end_ns.load()) / 1e9;
  const double rate = seconds > 0 ? static_cast<double>(all.size()) / seconds : 0;
  // Latencies are kept in nanoseconds and shown in microseconds.
  std::printf(
      "%-28s connections=%-3u requests=%-9zu seconds=%-7.2f req/s=%-10.0f p50=%.1fus p99=%.1fus max=%.1fus "
      "errors=%llu\n",
      options.label.c_str(), options.connections, all.size(), seconds, rate, percentile_us(all, 0.50),
      percentile_us(all, 0.99), all.empty() ? 0.0 : all.back() / 1000.0,
      static_cast<unsigned long long>(errors));
  return errors == 0 ? 0 : 1;
}
