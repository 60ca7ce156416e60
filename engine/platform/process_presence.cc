#include "engine/platform/process_presence.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
  // Z: a zombie its parent has not collected; X (and x, older kernels): being reaped.
  return state && (*state == "Z" || *state == "X" || *state == "x");
}

std::optional<std::string> process_start_mark(pid_t pid) {
  const auto root = proc_root();
  if (!root) return std::nullopt;
  const auto fields = stat_fields(*root, pid);
  if (!fields) return std::nullopt;
  const auto start = stat_field(*fields, 22);  // start time in clock ticks after boot
  if (!start || start->empty()) return std::nullopt;
  std::string boot = read_proc(*root + "/sys/kernel/random/boot_id").value_or("");
  if (const auto eol = boot.find('\n'); eol != std::string::npos) boot.resize(eol);
  return boot + ":" + std::string(*start);
}

void set_process_query_for_testing(ProcessQuery* query) { g_query.store(query); }

}  // namespace vevodaz::platform
