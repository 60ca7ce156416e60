/*
 * Builds, extends, cuts and renders key paths; child and prefix return copies, so a path already
 * handed out keeps its segments.
 */
#include "engine/live/patch/key_path.h"

namespace vevodaz::live {

KeyPath::KeyPath(std::initializer_list<std::string_view> segments) {
  segments_.reserve(segments.size());
  for (auto s : segments) segments_.emplace_back(s);
}

KeyPath KeyPath::child(std::string_view key) const {
  KeyPath out = *this;
  out.segments_.emplace_back(key);
  return out;
}

KeyPath KeyPath::prefix(std::size_t n) const {
  // Also covers n equal to the size, so the iterator arithmetic below stays inside the vector; n =
  // 0 gives the root path.
  if (n >= segments_.size()) return *this;
  return KeyPath(std::vector<std::string>(segments_.begin(), segments_.begin() + static_cast<std::ptrdiff_t>(n)));
}

std::string KeyPath::to_string() const {
  if (segments_.empty()) return "<root>";
  std::string out;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    if (i) out += '.';
    out += segments_[i];
  }
  return out;
}

}  // namespace vevodaz::live
