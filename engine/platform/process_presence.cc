#include "engine/platform/process_presence.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <string>
#include <string_view>

#include "engine/platform/read_file.h"

namespace vevodaz::platform {
namespace {

std::atomic<ProcessQuery*> g_query{nullptr};

int system_signal_zero(pid_t pid) { return ::kill(pid, 0) == 0 ? 0 : errno; }

// Where the process files are read: /proc, or a test's own folder; none when a test's query
// answers presence alone.
std::optional<std::string> proc_root() {
  ProcessQuery* query = g_query.load();
  if (query == nullptr) return std::string("/proc");
  std::string root = query->proc_root();
  if (root.empty()) return std::nullopt;
  return root;
}

// A file of /proc whole, or none. A process that ends while it is read (ESRCH), a file that is
// not there and every other failure are all "the system does not tell", never an exception.
std::optional<std::string> read_proc(const std::string& path) {
  auto bytes = read_file_if_present(path);
  if (!bytes || !*bytes) return std::nullopt;
  return std::move(**bytes);
}

// The fields of /proc/<pid>/stat after the name: "pid (name) state ppid ..."; the name may hold
// anything, ")" and blanks included, so the fields start after its last ')'.
std::optional<std::string> stat_fields(const std::string& root, pid_t pid) {
  auto stat = read_proc(root + "/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const auto name_end = stat->rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  return stat->substr(name_end + 1);
}

// Field `n` (counting from 3, the state, as proc(5) numbers them) of the text after the name.
std::optional<std::string_view> stat_field(std::string_view fields, int n) {
  std::size_t at = 0;
  for (int i = 3;; ++i) {
    at = fields.find_first_not_of(" \n", at);
    if (at == std::string_view::npos) return std::nullopt;
    const auto end = std::min(fields.find_first_of(" \n", at), fields.size());
    if (i == n) return fields.substr(at, end - at);
    at = end;
  }
}

// The count of "Threads:" in /proc/<pid>/status; none when it cannot be read.
std::optional<long> thread_count(const std::string& root, pid_t pid) {
  const auto status = read_proc(root + "/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  constexpr std::string_view kField = "\nThreads:";
  const auto at = status->find(kField);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*status).substr(at + kField.size());
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  long count = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), count);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  return count;
}

// The inode number in a namespace link "<kind>:[<inode>]"; none when the link cannot be read or
// says something else.
std::optional<std::string> namespace_inode(const char* link, std::string_view kind) {
  char target[64];
  const ssize_t n = ::readlink(link, target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
  std::string_view text(target, static_cast<std::size_t>(n));
  if (!text.starts_with(kind) || !text.ends_with(']')) return std::nullopt;
  text.remove_prefix(kind.size());
  text.remove_suffix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

}  // namespace

ProcessPresence process_presence(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return ProcessPresence::kGone;
  ProcessQuery* query = g_query.load();
  int answer = query != nullptr ? query->signal_zero(static_cast<pid_t>(pid)) : system_signal_zero(static_cast<pid_t>(pid));
  return answer == ESRCH ? ProcessPresence::kGone : ProcessPresence::kPresent;
}

bool process_has_ended(pid_t pid) {
  if (pid <= 0 || process_presence(static_cast<std::uint32_t>(pid)) == ProcessPresence::kGone) return true;
  const auto root = proc_root();
  if (!root) return false;
  const auto fields = stat_fields(*root, pid);
  if (!fields) return false;  // present, and /proc does not say more
  const auto state = stat_field(*fields, 3);
  if (!state) return false;
  // X (and x, older kernels): being reaped.
  if (*state == "X" || *state == "x") return true;
  if (*state != "Z") return false;
  // Z: a zombie its parent has not collected, unless it is a leader whose other threads still
  // run; those are counted with it, so a whole process that ended counts one.
  const auto threads = thread_count(*root, pid);
  return threads && *threads <= 1;
}

std::optional<std::string> process_start_mark(pid_t pid) {
  const auto root = proc_root();
  if (!root) return std::nullopt;
  const auto fields = stat_fields(*root, pid);
  if (!fields) return std::nullopt;
  const auto start = stat_field(*fields, 22);  // start time in clock ticks after boot
  if (!start || start->empty()) return std::nullopt;
  auto boot = read_proc(*root + "/sys/kernel/random/boot_id");
  if (!boot) return std::nullopt;
  if (const auto eol = boot->find('\n'); eol != std::string::npos) boot->resize(eol);
  if (boot->empty()) return std::nullopt;
  return *boot + ":" + std::string(*start);
}

std::optional<std::string> own_namespaces() {
  // The thread's own links: those of /proc/self are the main thread's, and one that has ended
  // (pthread_exit) keeps its pid link but no longer its time link.
  std::string_view ns = "/proc/thread-self/ns/";
  auto pid = namespace_inode("/proc/thread-self/ns/pid", "pid:[");
  if (!pid) {
    ns = "/proc/self/ns/";
    pid = namespace_inode("/proc/self/ns/pid", "pid:[");
  }
  if (!pid) return std::nullopt;
  const auto time = namespace_inode((std::string(ns) + "time").c_str(), "time:[");
  return *pid + ":" + time.value_or("-");
}

std::optional<std::string> own_boot_id() {
  auto boot = read_proc("/proc/sys/kernel/random/boot_id");
  if (!boot) return std::nullopt;
  if (const auto eol = boot->find('\n'); eol != std::string::npos) boot->resize(eol);
  if (boot->empty() || boot->find_first_not_of("0123456789abcdefABCDEF-") != std::string::npos) return std::nullopt;
  return boot;
}

void set_process_query_for_testing(ProcessQuery* query) { g_query.store(query); }

}  // namespace vevodaz::platform
