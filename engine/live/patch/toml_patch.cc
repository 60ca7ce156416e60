/*
 * Runs a TOML edit as a live-file patch: the bytes are decoded, parsed, changed in place and
 * rendered, and the first failure ends the run with an error instead of text. The base class
 * drives that sequence and leaves the change itself to a virtual step, which a list of steps also
 * implements, so lists can nest. Errors from the document layer know nothing of files, so they are
 * translated here into ones that carry the path.
 */
#include "engine/live/patch/toml_patch.h"

#include <system_error>

namespace vevodaz::live::toml_doc {

live::LiveResult<Document> parse(const std::filesystem::path& path, std::optional<std::string_view> current) {
  if (!current) return Document();
  auto text = live::decode_utf8(path, *current);
  if (!text) return std::unexpected(std::move(text).error());
  auto doc = Document::parse(*text);
  if (!doc) {
    // The parser was given the decoded text, so its offset has to be counted against that text and
    // not against the raw bytes.
    auto pos = live::line_column(*text, doc.error().offset);
    return std::unexpected(live::LiveWriteError::parse(path, pos.line, pos.column, doc.error().message));
  }
  return std::move(*doc);
}

live::LiveWriteError shape_error(const std::filesystem::path& path, const Path& keys, std::size_t n) {
  // Clamping keeps the iterator in range when n exceeds the key count; {"agents", "model"} with n
  // = 1 names just "agents".
  return live::LiveWriteError::shape(path, live::KeyPath(Path(keys.begin(), keys.begin() + std::min(n, keys.size()))),
                                     "表");
}

namespace {

live::LiveWriteError edit_failure(const std::filesystem::path& path, const Path& keys, const EditError& error) {
  if (error.code == EditError::Code::kNotTable || error.code == EditError::Code::kArrayOfTables) {
    return shape_error(path, keys, error.depth);
  }
  return live::LiveWriteError::io(path, IoError(std::make_error_code(std::errc::invalid_argument), error.message));
}

}  // namespace

live::LiveResult<void> edit(const std::filesystem::path& path, const Path& keys, const EditResult<void>& result) {
  if (!result) return std::unexpected(edit_failure(path, keys, result.error()));
  return {};
}

live::LiveResult<bool> edit(const std::filesystem::path& path, const Path& keys, const EditResult<bool>& result) {
  if (!result) return std::unexpected(edit_failure(path, keys, result.error()));
  return *result;
}

live::LiveResult<std::string> TomlDocPatch::apply(const std::filesystem::path& path,
                                                  std::optional<std::string_view> current) const {
  auto doc = parse(path, current);
  if (!doc) return std::unexpected(std::move(doc).error());
  auto done = apply_to(path, *doc);
  if (!done) return std::unexpected(std::move(done).error());
  return doc->render();
}

live::LiveResult<void> TomlSteps::apply_to(const std::filesystem::path& path, Document& doc) const {
  for (const auto& step : steps_) {
    auto done = step.get().apply_to(path, doc);
    // Earlier steps have already changed the document here, but apply drops it without rendering.
    if (!done) return done;
  }
  return {};
}

}  // namespace vevodaz::live::toml_doc
