#include "engine/proxy/model_mapper/one_m_suffix.h"

#include "engine/core/unicode_text.h"

namespace vevodaz::proxy::model_mapper {
namespace {

std::string_view trim_end(std::string_view text) {
  std::string_view inner = trim_unicode_whitespace(text);
  if (inner.empty()) return text.substr(0, 0);
  return text.substr(0, static_cast<std::size_t>(inner.data() - text.data()) + inner.size());
}

}  // namespace

std::string_view strip_one_m_suffix_for_upstream(std::string_view text) {
  std::string_view trimmed = trim_end(text);
  if (trimmed.size() < 4) return text;
  std::string_view tail = trimmed.substr(trimmed.size() - 4);
  if (tail[0] != '[' || tail[1] != '1' || (tail[2] != 'm' && tail[2] != 'M') || tail[3] != ']') return text;
  return trim_end(trimmed.substr(0, trimmed.size() - 4));
}

}  // namespace vevodaz::proxy::model_mapper
