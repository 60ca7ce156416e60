#include "engine/live/patch/live_patch.h"

namespace vevodaz::live {
namespace {

// Length of the valid UTF-8 sequence starting at `i`, or 0 when the bytes there are not one
// (truncated, overlong, a surrogate or past U+10FFFF).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  char32_t cp = c & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

LiveResult<std::optional<std::string>> LivePatch::apply_file(const std::filesystem::path& path,
                                                             std::optional<std::string_view> current) const {
  auto content = apply(path, current);
  if (!content) return std::unexpected(std::move(content).error());
  return std::optional<std::string>(std::move(*content));
}

LiveResult<std::string_view> decode_utf8(const std::filesystem::path& path, std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t len = utf8_sequence_length(bytes, i);
    if (len == 0) {
      auto pos = line_column(bytes.substr(0, i), i);
      return std::unexpected(LiveWriteError::parse(path, pos.line, pos.column, "不是 UTF-8 文本"));
    }
    i += len;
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
