/*
 * Picks OpenCode's configuration file, loads it as an editable document and writes it back. A
 * change runs through edit_config, which holds the lock while it resolves the path, loads, hands
 * the caller a copy of the value and merges that copy back. The bytes read at load travel with the
 * document, and save reads the file a second time to compare against them. Plain reads share the
 * load step and stop at the value.
 */
#include "engine/tools/opencode_config/document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "engine/core/config.h"
#include "engine/core/config_write.h"
#include "engine/formats/text/utf8.h"
#include "engine/settings/accessors.h"

namespace vevodaz::opencode_config {

namespace {

namespace json5 = formats::json5;

std::string new_file_text() { return fmt::format("{{\n  \"$schema\": \"{}\"\n}}\n", kSchemaUrl); }

// The decoder's account of the first bad sequence: "invalid utf-8 sequence of {n} bytes from index
// {i}", or "incomplete utf-8 byte sequence from index {i}" when the text ends inside a sequence.
std::string utf8_problem(std::string_view s) {
  // The caller has already found the text invalid, so the valid prefix ends before the text does
  // and the byte at this index exists.
  const std::size_t at = formats::text::valid_utf8_prefix(s);
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(at);
  // The number of continuation bytes the lead calls for. It stays 0 for a byte that cannot start a
  // sequence, such as 0xFF, so the loop is skipped and one bad byte is reported.
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    // Four leads narrow the range of the byte after them: 0xE0 and 0xF0 to shut out overlong
    // forms, 0xED surrogates, and 0xF4 values above U+10FFFF.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  }
  std::size_t bad_len = 1;
  for (std::size_t k = 1; k <= need; ++k) {
    if (at + k >= s.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", at);
    const unsigned char c = byte(at + k);
    const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) break;
    // Counts the lead plus the continuation bytes that fit: E2 82 41 is reported as 2 bytes,
    // because 0x41 breaks the run.
    bad_len = k + 1;
  }
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad_len, at);
}

}  // namespace

std::filesystem::path get_opencode_dir() {
  if (auto dir = settings::get_override_dir(AppType::OpenCode)) return *dir;
  return config::get_home_dir() / ".config" / "opencode";
}

Result<bool> path_exists(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Other failures must not pass for absence, or an unreachable opencode.jsonc would quietly send
  // edits to opencode.json.
  if (errno == ENOENT) return false;
  return std::unexpected(AppError::io(path, IoError::from_errno(errno)));
}

Result<std::filesystem::path> get_opencode_config_path() {
  const std::filesystem::path dir = get_opencode_dir();
  std::filesystem::path jsonc = dir / "opencode.jsonc";
  VZ_TRY(bool has_jsonc, path_exists(jsonc));
  if (has_jsonc) return jsonc;
  return dir / "opencode.json";
}

Result<std::optional<std::string>> read_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Absence is a normal answer and differs from an empty file, which yields an empty string;
    // save relies on that difference.
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(AppError::io(path, IoError::from_errno(errno)));
  }
  std::string bytes;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before the close, which may overwrite errno.
      const IoError error = IoError::from_errno(errno);
      ::close(fd);
      return std::unexpected(AppError::io(path, error));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(bytes));
}

Result<OpenCodeDocument> OpenCodeDocument::load(const std::filesystem::path& path) {
  VZ_TRY(std::optional<std::string> bytes, read_bytes(path));
  // The template only stands in as text to parse. The loaded bytes stay empty, which later tells
  // save that it is creating the file.
  const std::string text = bytes ? *bytes : new_file_text();
  if (!formats::text::is_valid_utf8(text)) {
    return std::unexpected(AppError::config(
        fmt::format("Invalid UTF-8 in OpenCode config {}: {}", path_display(path), utf8_problem(text))));
  }
  auto document = json5::JsoncDocument::parse(text);
  if (!document) {
    return std::unexpected(
        AppError::config(fmt::format("Invalid OpenCode config {}: {}", path_display(path), document.error().message)));
  }
  return OpenCodeDocument(path, std::move(*document), std::move(bytes));
}

Result<void> OpenCodeDocument::save(OpenCodeDocument document) {
  auto text = document.document_.validated_source();
  if (!text) return std::unexpected(AppError::config(text.error().message));
  VZ_TRY(std::optional<std::string> on_disk, read_bytes(document.path_));
  const std::optional<std::string>& loaded = document.loaded_bytes_;
  // Optionals are also unequal when just one side holds a value, so this one test covers a
  // vanished and a new file too.
  if (on_disk != loaded) {
    return std::unexpected(AppError::config(fmt::format(
        "OpenCode config changed on disk. Please reload and try again: {}", path_display(document.path_))));
  }
  // Needs loaded bytes, so a document without a file behind it is written even when its text is
  // still the template.
  if (loaded && *text == *loaded) return {};
  // A file we create may come to hold provider keys: it starts owner-only. An existing file keeps
  // the permissions its owner gave it.
  const std::optional<mode_t> mode = loaded ? std::nullopt : std::optional<mode_t>(0600);
  VZ_TRY(config::StagedWrite staged, config::stage_write(document.path_, *text, mode, false));
  return std::move(staged).commit();
}

Result<boost::json::value> read_opencode_config_from_path(const std::filesystem::path& path) {
  VZ_TRY(OpenCodeDocument document, OpenCodeDocument::load(path));
  return document.document().value();
}

Result<void> edit_config(const ConfigEdit& edit) {
  auto guard = sync_utils::lock_file_operation(opencode_config_lock);
  VZ_TRY(std::filesystem::path path, get_opencode_config_path());
  VZ_TRY(OpenCodeDocument document, OpenCodeDocument::load(path));
  // A copy, so a failing edit leaves the document itself as it was loaded.
  boost::json::value wanted = document.document().value();
  VZ_TRY_VOID(edit(wanted.as_object()));
  auto changed = document.document().apply(wanted);
  if (!changed) return std::unexpected(AppError::config(changed.error().message));
  // The merge found no difference, so the cycle succeeds without reaching save.
  if (!*changed) return {};
  return OpenCodeDocument::save(std::move(document));
}

}  // namespace vevodaz::opencode_config
