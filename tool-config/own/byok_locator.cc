#include "tool-config/own/byok_locator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <limits>
#include <thread>

#include "engine/formats/text/utf8.h"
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
  const std::string decoded = formats::text::lossy_utf8(text);
  std::vector<std::string> lines;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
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

bool probe(const ListeningSocket& socket) {
  Client client{kProbeTimeout, kProbeTimeout, socket.port, socket.host};
  auto r = client.send("GET", "/__byok-api__/healthz", std::nullopt);
  return r && r->status >= 200 && r->status <= 299;
}

// The address a client uses for a socket listening on `address` of `type` ("IPv4"/"IPv6"): the
// address itself when it is a loopback one, the family's loopback for a socket on every address,
// none for any other.
std::optional<std::string> loopback_host(std::string_view address, std::string_view type) {
  if (address == "*" || address == "0.0.0.0" || address == "::") {
    if (type == "IPv4") return "127.0.0.1";
    if (type == "IPv6") return "::1";
    return std::nullopt;
  }
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) == 127) return text;
    return std::nullopt;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return text;
    if (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127) return text;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string base_url(const ListeningSocket& socket) {
  const bool v6 = socket.host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + socket.host + "]" : socket.host) + ":" + std::to_string(socket.port);
}

std::string first_executable(std::initializer_list<const char*> candidates) {
  for (const char* path : candidates) {
    if (::access(path, X_OK) == 0) return path;
  }
  return *candidates.begin();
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

std::vector<ListeningSocket> listening_sockets(std::string_view lsof_output) {
  std::vector<ListeningSocket> sockets;
  auto lines = lines_of(lsof_output);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto fields = fields_of(lines[i]);
    if (fields.size() < 9) continue;
    std::string_view name = fields[8];
    auto colon = name.rfind(':');
    if (colon == std::string_view::npos) continue;
    auto port = parse_decimal<std::uint16_t>(name.substr(colon + 1));
    if (!port) continue;
    std::string_view address = name.substr(0, colon);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
      address = address.substr(1, address.size() - 2);
    }
    auto host = loopback_host(address, fields[4]);
    if (!host) continue;
    ListeningSocket socket{std::move(*host), *port};
    if (std::find(sockets.begin(), sockets.end(), socket) == sockets.end()) sockets.push_back(std::move(socket));
  }
  std::stable_sort(sockets.begin(), sockets.end(), [](const auto& a, const auto& b) { return a.port < b.port; });
  return sockets;
}

ByokPrograms system_programs() {
  return ByokPrograms{first_executable({"/usr/bin/ps", "/bin/ps"}),
                      first_executable({"/usr/bin/lsof", "/usr/sbin/lsof", "/bin/lsof", "/sbin/lsof"})};
}

std::optional<std::string> run_program(const std::vector<std::string>& argv) {
  if (argv.empty() || !argv[0].starts_with('/')) return std::nullopt;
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
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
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

SystemByok::SystemByok(Runner runner, Sleeper sleeper, uid_t uid, ByokPrograms programs)
    : runner_(std::move(runner)), sleeper_(std::move(sleeper)), uid_(uid), programs_(std::move(programs)) {}

std::optional<std::string> SystemByok::locate() {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto listing = runner_({programs_.ps, "-A", "-o", "uid=,pid=,command="});
    if (!listing) return std::nullopt;
    auto pids = service_pids(*listing, uid_);
    if (pids.empty()) return std::nullopt;
    for (auto pid : pids) {
      auto listing_of_pid = runner_({programs_.lsof, "-nP", "-iTCP", "-sTCP:LISTEN", "-a", "-p", std::to_string(pid)});
      if (!listing_of_pid) continue;
      for (const auto& socket : listening_sockets(*listing_of_pid)) {
        if (probe(socket)) return base_url(socket);
      }
    }
    if (attempt + 1 < kAttempts) sleeper_(kPause);
  }
  return std::nullopt;
}

}  // namespace vevodaz::tool_config::own
