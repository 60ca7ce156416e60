#include "tool-config/own/byok_locator.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "tool-config/own/byok_client.h"

extern char** environ;

namespace vevodaz::tool_config::own {
namespace {

constexpr int kAttempts = 8;
constexpr auto kPause = std::chrono::milliseconds(250);
constexpr auto kProbeTimeout = std::chrono::milliseconds(700);
// A process listing larger than this is cut; nothing real comes near it.
constexpr std::size_t kMaxOutput = 16u << 20;

// UTF-8 decoding with invalid sequences replaced, then lines split at line feeds with a carriage
// return before the line feed dropped.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::string cur;
  std::size_t i = 0;
  auto flush = [&] {
    if (!cur.empty() && cur.back() == '\r') cur.pop_back();
    lines.push_back(std::move(cur));
    cur.clear();
  };
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    if (!ok) {
      cur += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (c == '\n') {
      flush();
    } else {
      cur.append(text.substr(i, len));
    }
    i += len;
  }
  if (!cur.empty()) flush();
  return lines;
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  constexpr std::string_view ws = " \t\r\n\f\v";
  while ((i = line.find_first_not_of(ws, i)) != std::string_view::npos) {
    auto e = line.find_first_of(ws, i);
    out.push_back(line.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i));
    if (e == std::string_view::npos) break;
    i = e;
  }
  return out;
}

template <typename T>
std::optional<T> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > std::numeric_limits<T>::max()) return std::nullopt;
  }
  return static_cast<T>(v);
}

bool probe(std::uint16_t port) {
  Client client{kProbeTimeout, kProbeTimeout, port};
  auto r = client.send("GET", "/__byok-api__/healthz", std::nullopt);
  return r && r->status >= 200 && r->status <= 299;
}

}  // namespace

std::vector<std::uint32_t> service_pids(std::string_view ps_output, uid_t uid) {
  std::vector<std::uint32_t> pids;
  for (const auto& line : lines_of(ps_output)) {
    if (line.find("cursor-byok") == std::string::npos && line.find("Cursor BYOK") == std::string::npos) continue;
    if (line.find("grep") != std::string::npos) continue;
    auto fields = fields_of(line);
    if (fields.size() < 2) continue;
    auto owner = parse_decimal<std::uint32_t>(fields[0]);
    if (!owner || *owner != static_cast<std::uint32_t>(uid)) continue;
    auto pid = parse_decimal<std::uint32_t>(fields[1]);
    if (!pid) continue;
    pids.push_back(*pid);
  }
  return pids;
}

std::vector<std::uint16_t> listening_ports(std::string_view lsof_output) {
  std::vector<std::uint16_t> ports;
  auto lines = lines_of(lsof_output);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto fields = fields_of(lines[i]);
    if (fields.size() < 9) continue;
    auto colon = fields[8].rfind(':');
    if (colon == std::string_view::npos) continue;
    if (auto port = parse_decimal<std::uint16_t>(fields[8].substr(colon + 1))) ports.push_back(*port);
  }
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

std::optional<std::string> run_program(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < kMaxOutput) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

SystemByok::SystemByok()
    : SystemByok(run_program, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }, ::getuid()) {}

SystemByok::SystemByok(Runner runner, Sleeper sleeper, uid_t uid)
    : runner_(std::move(runner)), sleeper_(std::move(sleeper)), uid_(uid) {}

std::optional<std::string> SystemByok::locate() {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto listing = runner_({"ps", "-A", "-o", "uid=,pid=,command="});
    if (!listing) return std::nullopt;
    auto pids = service_pids(*listing, uid_);
    if (pids.empty()) return std::nullopt;
    for (auto pid : pids) {
      auto sockets = runner_({"lsof", "-nP", "-iTCP", "-sTCP:LISTEN", "-a", "-p", std::to_string(pid)});
      if (!sockets) continue;
      for (auto port : listening_ports(*sockets)) {
        if (probe(port)) return "http://127.0.0.1:" + std::to_string(port);
      }
    }
    if (attempt + 1 < kAttempts) sleeper_(kPause);
  }
  return std::nullopt;
}

}  // namespace vevodaz::tool_config::own
