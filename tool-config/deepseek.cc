#include "tool-config/deepseek.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

#include "engine/core/unicode_text.h"
#include "engine/formats/yaml/emitter.h"
#include "engine/formats/yaml/reader.h"
#include "engine/platform/child_process.h"
#include "engine/tools/dsh_config/file_text.h"
#include "engine/tools/dsh_config/paths.h"
#include "engine/tools/dsh_config/transaction.h"
#include "tool-config/files.h"

namespace vevodaz::tool_config::deepseek {
namespace {

namespace fs = std::filesystem;
namespace yaml = formats::yaml;

constexpr std::chrono::seconds kStaleAge{600};
// "ps" answers at once; one that hangs must not hang a disconnect. A run that times out counts as
// a "ps" that could not be run.
constexpr std::chrono::seconds kPsLimit{10};

ToolConfigError busy() { return ToolConfigError::failed(std::string(kBusy)); }

bool already_exists(const AppError& error) {
  const auto* io = error.as<AppError::Io>();
  return io != nullptr && io->error.code == std::errc::file_exists;
}

// The owner's id as the lock file states it: trimmed, an optional "+", decimal digits that fit
// 32 bits.
std::optional<std::uint32_t> owner_of(const fs::path& lock_path) {
  auto bytes = dsh_config::read_bytes(lock_path);
  if (!bytes || !*bytes) return std::nullopt;
  auto text = dsh_config::as_text(lock_path, std::move(**bytes));
  if (!text) return std::nullopt;
  std::string_view t = trim_unicode_whitespace(*text);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || t.front() < '0' || t.front() > '9') return std::nullopt;
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return pid;
}

// Gone only when the system says so: the id 0, or "ps" finding no such process. An id we cannot
// read, or a "ps" we cannot run, keeps the lock.
bool owner_gone(const fs::path& lock_path) {
  auto pid = owner_of(lock_path);
  if (!pid) return false;
  if (*pid == 0) return true;
  platform::SpawnOptions options;
  options.program = "ps";
  options.args = {"-p", std::to_string(*pid), "-o", "pid="};
  auto child = platform::spawn(options);
  if (!child) return false;
  auto out = platform::wait_child_output(std::move(*child), platform::CommandDeadline::after(kPsLimit));
  if (!out) return false;
  if (!out->status.success()) return true;
  return trim_unicode_whitespace(platform::decode_command_output(out->stdout_bytes)).empty();
}

// Last modified strictly more than 600 seconds before `clock`'s wall time; an age that cannot be
// known (no metadata, a time ahead of the clock) is not.
bool too_old(const fs::path& lock_path, const Clock& clock) {
  struct stat st {};
  if (::stat(lock_path.c_str(), &st) != 0) return false;
  const auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const auto now = clock.utc_now();
  if (modified > now) return false;
  return now - modified > kStaleAge;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// `name` is `ref`, "_" and exactly 32 hexadecimal digits.
bool is_left_over(std::string_view name, std::string_view ref) {
  if (name.size() != ref.size() + 33 || !name.starts_with(ref) || name[ref.size()] != '_') return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(ref.size() + 1), name.end(), is_hex);
}

ToolResult<void> forget(std::string_view id, bool left_overs) {
  const std::string ref = reference(id);
  // The data directory as the engine resolves it (the settings' override first), so a key is
  // taken out of the very file the engine wrote it into.
  const fs::path file = dsh_config::credentials_path();

  // Only a file that is not there has no key to forget. A file we cannot look at may still hold
  // one, and saying it is gone would leave the key behind a disconnect that reported success.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(ToolConfigError::library(AppError::io(file, IoError::from_errno(errno))));
  }

  VZ_TRY(Lock lock, Lock::take(file));

  auto bytes = dsh_config::read_bytes(file);
  if (!bytes) return std::unexpected(ToolConfigError::library(std::move(bytes).error()));
  if (!*bytes) return {};
  auto text = dsh_config::as_text(file, std::move(**bytes));
  if (!text) return std::unexpected(ToolConfigError::library(std::move(text).error()));

  auto document = yaml::parse(*text);
  if (!document) return std::unexpected(ToolConfigError::failed("DeepSeek Harness credentials: " + document.error().to_string()));
  yaml::Value* refs = document->get("refs");
  if (refs == nullptr) return {};
  yaml::Mapping* entries = refs->untagged().as_mapping();
  if (entries == nullptr) return {};

  const auto removed = std::erase_if(entries->entries(), [&](const yaml::Mapping::Entry& entry) {
    const std::string* name = entry.first.untagged().as_string();
    if (name == nullptr) return false;
    return *name == ref || (left_overs && is_left_over(*name, ref));
  });
  if (removed == 0) return {};

  auto written = yaml::emit(*document);
  if (!written) return std::unexpected(ToolConfigError::failed("DeepSeek Harness credentials: " + written.error().to_string()));
  return files::atomic_write(file, *written, files::Permissions::Private);
}

}  // namespace

std::string reference(std::string_view id) {
  std::string out = "VANTREL_DSH_";
  out.reserve(out.size() + id.size());
  for (char c : id) {
    if (c == '-') {
      out.push_back('_');
    } else if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

ToolResult<void> forget_key(std::string_view id) { return forget(id, false); }

ToolResult<void> forget_keys_left_of(std::string_view id) { return forget(id, true); }

Result<Lock> Lock::create(const fs::path& lock_path) {
  // The engine's DeepSeek Harness writers create their lock files the same way; their conflict
  // error is the file being there already.
  auto file = dsh_config::FileLock::create(lock_path);
  if (!file) {
    if (file.error().is<AppError::Concurrency>()) {
      return std::unexpected(AppError::io(lock_path, IoError(std::make_error_code(std::errc::file_exists))));
    }
    return std::unexpected(std::move(file).error());
  }
  return Lock(std::move(*file));
}

ToolResult<Lock> Lock::take(const fs::path& guarded, const Clock& clock) {
  const fs::path lock_path(guarded.native() + ".lock");
  auto first = create(lock_path);
  if (first) return std::move(*first);
  if (!already_exists(first.error())) return std::unexpected(ToolConfigError::library(std::move(first).error()));

  const bool stale = owner_gone(lock_path) || too_old(lock_path, clock);
  if (!stale) return std::unexpected(busy());
  if (::unlink(lock_path.c_str()) != 0) return std::unexpected(busy());

  auto second = create(lock_path);
  if (second) return std::move(*second);
  if (already_exists(second.error())) return std::unexpected(busy());
  return std::unexpected(ToolConfigError::library(std::move(second).error()));
}

}  // namespace vevodaz::tool_config::deepseek
