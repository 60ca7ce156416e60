// The two whole-file patches: `WholeFile` replaces (or removes) a file outright; `Guarded` does the
// same only when the file still holds the bytes the edit was planned from.
//
//   Guarded g{sha256_hex(planned_from), std::string(new_bytes)};
//   auto r = g.apply_file(path, current);   // KeptChanging when `current` is not what was planned from
//
// In both, a `content` of nullopt means the file must not exist afterwards.
#pragma once

#include <optional>
#include <string>

#include "engine/live/patch/live_patch.h"

namespace vevodaz::live {

class Guarded final : public LivePatch {
 public:
  Guarded(std::optional<std::string> expected, std::optional<std::string> content)
      : expected(std::move(expected)), content(std::move(content)) {}

  // Lower-case hex SHA-256 of the bytes the edit was planned from; nullopt: the file was absent.
  std::optional<std::string> expected;
  // The new bytes; nullopt: remove the file.
  std::optional<std::string> content;

  // Empty bytes where `apply_file` would ask for removal.
  [[nodiscard]] LiveResult<std::string> apply(const std::filesystem::path& path,
                                              std::optional<std::string_view> current) const override;
  // KeptChanging when exactly one of (digest of current, expected) is present or they differ.
  [[nodiscard]] LiveResult<std::optional<std::string>> apply_file(
      const std::filesystem::path& path, std::optional<std::string_view> current) const override;
};

class WholeFile final : public LivePatch {
 public:
  explicit WholeFile(std::optional<std::string> content) : content(std::move(content)) {}

  std::optional<std::string> content;

  [[nodiscard]] LiveResult<std::string> apply(const std::filesystem::path& path,
                                              std::optional<std::string_view> current) const override;
  [[nodiscard]] LiveResult<std::optional<std::string>> apply_file(
      const std::filesystem::path& path, std::optional<std::string_view> current) const override;
};

}  // namespace vevodaz::live
