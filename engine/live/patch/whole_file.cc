/*
 * Answers with stored content instead of editing what is there; one of the two patches first
 * checks that the file is still the one the content was made for. The optional result carries
 * removal, which the plain string form cannot express.
 */
#include "engine/live/patch/whole_file.h"

#include "engine/live/engine.h"

namespace vevodaz::live {

LiveResult<std::optional<std::string>> Guarded::apply_file(const std::filesystem::path& path,
                                                           std::optional<std::string_view> current) const {
  // Optionals are compared whole, so a file that appeared or vanished since planning is refused
  // just like one whose bytes changed.
  if (digest(current) != expected) return std::unexpected(LiveWriteError::kept_changing(path));
  return content;
}

LiveResult<std::string> Guarded::apply(const std::filesystem::path& path,
                                       std::optional<std::string_view> current) const {
  auto out = apply_file(path, current);
  if (!out) return std::unexpected(std::move(out).error());
  return out->value_or(std::string());
}

LiveResult<std::optional<std::string>> WholeFile::apply_file(const std::filesystem::path&,
                                                             std::optional<std::string_view>) const {
  return content;
}

LiveResult<std::string> WholeFile::apply(const std::filesystem::path&, std::optional<std::string_view>) const {
  return content.value_or(std::string());
}

}  // namespace vevodaz::live
