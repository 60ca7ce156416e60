/*
 * Supplies the default file-level result of a patch, and turns bytes that are not UTF-8 into a
 * parse error placed by line and column.
 */
#include "engine/live/patch/live_patch.h"

#include "engine/formats/text/utf8.h"

namespace vevodaz::live {
LiveResult<std::optional<std::string>> LivePatch::apply_file(const std::filesystem::path& path,
                                                             std::optional<std::string_view> current) const {
  auto content = apply(path, current);
  // An empty string from apply is still content: it means an empty file, not a removal.
  if (!content) return std::unexpected(std::move(content).error());
  return std::optional<std::string>(std::move(*content));
}

LiveResult<std::string_view> decode_utf8(const std::filesystem::path& path, std::string_view bytes) {
  std::size_t i = formats::text::valid_utf8_prefix(bytes);
  if (i != bytes.size()) {
    // Only the valid prefix is counted, so the position is where the first bad sequence starts:
    // "ok" followed by a cut-off character gives column 3.
    auto pos = line_column(bytes.substr(0, i), i);
    return std::unexpected(LiveWriteError::parse(path, pos.line, pos.column, "不是 UTF-8 文本"));
  }
  return bytes;
}

LineColumn line_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  LineColumn pos;
  for (std::size_t i = 0; i < offset; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++pos.line;
      pos.column = 1;
    } else if ((c & 0xC0) != 0x80) {  // count characters by their first byte
      ++pos.column;
    }
  }
  return pos;
}

}  // namespace vevodaz::live
