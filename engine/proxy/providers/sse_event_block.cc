#include "engine/proxy/providers/sse_event_block.h"

namespace vevodaz::proxy::providers::sse_event_block {
namespace {

std::string_view after_field(std::string_view line, std::size_t name_size) {
  line.remove_prefix(name_size);
  if (line.starts_with(' ')) line.remove_prefix(1);
  return line;
}

}  // namespace

std::string BlockParts::joined_data() const {
  if (data.size() == 1) return std::string(data.front());
  std::string out;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(data[i]);
  }
  return out;
}

BlockParts read_block_parts(std::string_view block) {
  BlockParts parts;
  while (!block.empty()) {
    const std::size_t lf = block.find('\n');
    std::string_view line = block.substr(0, lf);
    block.remove_prefix(lf == std::string_view::npos ? block.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() < 5) continue;
    if (line.starts_with("event:")) {
      const std::string_view value = after_field(line, 6);
      if (!parts.first_event) parts.first_event = value;
      parts.last_event = value;
    } else if (line.starts_with("data:")) {
      parts.data.push_back(after_field(line, 5));
    }
  }
  return parts;
}

}  // namespace vevodaz::proxy::providers::sse_event_block
