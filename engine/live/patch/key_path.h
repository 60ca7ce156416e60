// KeyPath: the address of a value inside a structured live file, as a list of key segments.
//
//   KeyPath env{"env"};
//   KeyPath model = env.child("ANTHROPIC_MODEL");
//   model.to_string();       // "env.ANTHROPIC_MODEL"
//   KeyPath{}.to_string();   // "<root>"
//
// The text form joins segments with "." without quoting, so a key that holds a dot renders
// ambiguously; it is meant for messages, never for parsing back.
#pragma once

#include <compare>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vevodaz::live {

class KeyPath {
 public:
  KeyPath() = default;  // the document root
  KeyPath(std::initializer_list<std::string_view> segments);
  explicit KeyPath(std::vector<std::string> segments) : segments_(std::move(segments)) {}

  // A new path with `key` appended; the receiver is unchanged.
  [[nodiscard]] KeyPath child(std::string_view key) const;

  const std::vector<std::string>& segments() const { return segments_; }
  bool empty() const { return segments_.empty(); }
  std::size_t size() const { return segments_.size(); }
  // The first `n` segments (all of them when n is larger).
  [[nodiscard]] KeyPath prefix(std::size_t n) const;

  // Segments joined with "."; the empty path is "<root>".
  std::string to_string() const;

  friend bool operator==(const KeyPath&, const KeyPath&) = default;
  friend auto operator<=>(const KeyPath&, const KeyPath&) = default;

 private:
  std::vector<std::string> segments_;
};

}  // namespace vevodaz::live
