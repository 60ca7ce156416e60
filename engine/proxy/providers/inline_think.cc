#include "engine/proxy/providers/inline_think.h"

#include <algorithm>

#include "engine/core/unicode_text.h"

namespace vevodaz::proxy::providers::inline_think {
namespace {

constexpr std::string_view kOpenThink = "<think>";
constexpr std::string_view kOpenThinking = "<thinking>";
constexpr std::string_view kCloseThink = "</think>";
constexpr std::string_view kCloseThinking = "</thinking>";

bool is_line_break(char c) { return c == '\n' || c == '\r'; }

std::string_view drop_leading_line_breaks(std::string_view s) {
  while (!s.empty() && is_line_break(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view drop_trailing_line_breaks(std::string_view s) {
  while (!s.empty() && is_line_break(s.back())) s.remove_suffix(1);
  return s;
}

// The length of the opening tag `t` starts with, 0 when none.
std::size_t opening_tag_length(std::string_view t) {
  if (t.starts_with(kOpenThink)) return kOpenThink.size();
  if (t.starts_with(kOpenThinking)) return kOpenThinking.size();
  return 0;
}

bool is_proper_prefix_of(std::string_view part, std::string_view tag) {
  return !part.empty() && part.size() < tag.size() && tag.starts_with(part);
}

// The length of the longest end of `s` that may still grow into a closing tag.
std::size_t held_close_tag_prefix(std::string_view s) {
  for (std::size_t k = std::min<std::size_t>(s.size(), kCloseThinking.size() - 1); k > 0; --k) {
    const std::string_view end = s.substr(s.size() - k);
    if (is_proper_prefix_of(end, kCloseThink) || is_proper_prefix_of(end, kCloseThinking)) return k;
  }
  return 0;
}

std::optional<std::string> non_empty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

}  // namespace

InlineThinkOutput InlineThinkSplitter::push(std::string_view fragment) {
  switch (mode_) {
    case Mode::Text:
      return InlineThinkOutput{.reasoning = std::nullopt, .text = push_text(fragment)};
    case Mode::InThink:
      buffer_.append(fragment);
      return drain_reasoning();
    case Mode::Detecting:
      break;
  }
  buffer_.append(fragment);
  const std::string_view t = trim_unicode_whitespace_start(buffer_);
  if (t.empty()) return {};
  if (const std::size_t open = opening_tag_length(t); open > 0) {
    skip_leading_newlines_ = true;
    mode_ = Mode::InThink;
    buffer_ = std::string(t.substr(open));
    return drain_reasoning();
  }
  if (is_proper_prefix_of(t, kOpenThink) || is_proper_prefix_of(t, kOpenThinking)) return {};
  mode_ = Mode::Text;
  return InlineThinkOutput{.reasoning = std::nullopt, .text = std::exchange(buffer_, std::string())};
}

InlineThinkOutput InlineThinkSplitter::drain_reasoning() {
  if (skip_leading_newlines_) {
    const std::size_t breaks = buffer_.size() - drop_leading_line_breaks(buffer_).size();
    buffer_.erase(0, breaks);
    if (buffer_.empty()) return {};
    skip_leading_newlines_ = false;
  }
  if (const auto close = find_think_close_tag(buffer_)) {
    const auto [position, tag] = *close;
    const std::string content = std::exchange(buffer_, std::string());
    mode_ = Mode::Text;
    skip_leading_newlines_ = true;
    InlineThinkOutput out;
    out.reasoning = non_empty(drop_trailing_line_breaks(std::string_view(content).substr(0, position)));
    out.text = push_text(std::string_view(content).substr(position + tag.size()));
    return out;
  }
  std::size_t releasable = buffer_.size() - held_close_tag_prefix(buffer_);
  while (releasable > 0 && is_line_break(buffer_[releasable - 1])) --releasable;
  if (releasable == 0) return {};
  InlineThinkOutput out;
  out.reasoning = buffer_.substr(0, releasable);
  buffer_.erase(0, releasable);
  return out;
}

std::optional<std::string> InlineThinkSplitter::push_text(std::string_view fragment) {
  if (skip_leading_newlines_) {
    const std::string_view rest = drop_leading_line_breaks(fragment);
    if (rest.empty()) return std::nullopt;
    skip_leading_newlines_ = false;
    return std::string(rest);
  }
  return non_empty(fragment);
}

InlineThinkOutput InlineThinkSplitter::flush() {
  std::string content = std::exchange(buffer_, std::string());
  const Mode was = std::exchange(mode_, Mode::Text);
  skip_leading_newlines_ = false;
  if (content.empty()) return {};
  InlineThinkOutput out;
  if (was == Mode::InThink) {
    out.reasoning = std::move(content);
  } else {
    out.text = std::move(content);
  }
  return out;
}

std::optional<std::pair<std::size_t, std::string_view>> find_think_close_tag(std::string_view text) {
  const std::size_t think = text.find(kCloseThink);
  const std::size_t thinking = text.find(kCloseThinking);
  if (think == std::string_view::npos && thinking == std::string_view::npos) return std::nullopt;
  if (thinking == std::string_view::npos || (think != std::string_view::npos && think < thinking)) {
    return std::make_pair(think, kCloseThink);
  }
  return std::make_pair(thinking, kCloseThinking);
}

std::optional<std::pair<std::string, std::string>> split_leading_think_block(std::string_view text) {
  const std::string_view t = trim_unicode_whitespace_start(text);
  const std::size_t open = opening_tag_length(t);
  if (open == 0) return std::nullopt;
  const std::string_view inner = t.substr(open);
  const auto close = find_think_close_tag(inner);
  if (!close) return std::nullopt;
  const auto [position, tag] = *close;
  const std::string_view reasoning = drop_trailing_line_breaks(drop_leading_line_breaks(inner.substr(0, position)));
  const std::string_view rest = drop_leading_line_breaks(inner.substr(position + tag.size()));
  return std::make_pair(std::string(reasoning), std::string(rest));
}

}  // namespace vevodaz::proxy::providers::inline_think
