#include "engine/proxy/sse.h"

#include <limits>

#include "engine/core/unicode_text.h"
#include "engine/formats/text/utf8.h"

namespace vevodaz::proxy::sse {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The ill-formed or incomplete sequence at the start of `s`: its maximal subpart (the longest
// prefix that could still begin a well-formed sequence, at least one byte), and whether `s` ends
// inside a sequence that is well-formed so far.
struct BadSequence {
  std::size_t length;
  bool incomplete;
};

BadSequence classify(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  int need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t i = 1;
  for (int k = 0; k < need; ++k, ++i) {
    if (i >= s.size()) return {i, true};
    const auto c = static_cast<unsigned char>(s[i]);
    const unsigned char l = k == 0 ? lo : 0x80;
    const unsigned char h = k == 0 ? hi : 0xBF;
    if (c < l || c > h) return {i, false};
  }
  return {i, false};
}

// Hands the decodable part of `in` to `append` piece by piece, ill-formed sequences replaced;
// returns the sequence at the very end that is incomplete but well-formed so far (empty when there
// is none).
template <class Append>
std::string_view decode_each(std::string_view in, Append&& append) {
  std::size_t pos = 0;
  while (pos < in.size()) {
    const std::size_t ok = formats::text::valid_utf8_prefix(in.substr(pos));
    append(in.substr(pos, ok));
    pos += ok;
    if (pos == in.size()) break;
    const BadSequence bad = classify(in.substr(pos));
    if (bad.incomplete) return in.substr(pos);
    append(kReplacement);
    pos += bad.length;
  }
  return {};
}

std::string_view decode_into(std::string& out, std::string_view in) {
  return decode_each(in, [&](std::string_view piece) { out.append(piece); });
}

// What `in` after the undecoded `held` bytes adds to a buffer once decoded: the decoded text and
// the undecoded bytes left at its end, minus the `held` bytes already counted.
std::size_t decoded_growth(std::string_view held, std::string_view in) {
  // `size` is read only once the decoding that adds to it is done: an operand beside the call in
  // one expression may be read before it, as the compiler likes.
  std::size_t size = 0;
  const auto count = [&](std::string_view piece) { size += piece.size(); };
  if (held.empty()) {
    const std::size_t undecoded = decode_each(in, count).size();
    return size + undecoded;
  }
  std::string joined(held);
  joined.append(in);
  const std::size_t undecoded = decode_each(joined, count).size();
  size += undecoded;
  return size > held.size() ? size - held.size() : 0;
}

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> find_sse_block_from(std::string_view text, std::size_t from) {
  std::size_t pos = from;
  for (;;) {
    const std::size_t i = text.find('\n', pos);
    if (i == std::string_view::npos || i + 1 == text.size()) return std::nullopt;
    std::size_t separator = 0;
    if (text[i + 1] == '\n') {
      separator = 2;
    } else if (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n') {
      separator = 3;
    } else {
      pos = i + 1;
      continue;
    }
    const std::size_t end = (i > 0 && text[i - 1] == '\r') ? i - 1 : i;
    return std::make_pair(end, i + separator);
  }
}

SseBuffer SseBuffer::with_max_bytes(std::size_t max_bytes) {
  SseBuffer b;
  b.max_bytes_ = max_bytes;
  return b;
}

std::string_view SseBuffer::admit(std::string_view input, bool decoded) {
  for (;;) {
    if (skipping_) {
      bool ended = false;
      for (std::size_t i = 0; i < input.size(); ++i) {
        const char c = input[i];
        if (c == '\n' && (skip_progress_ == 1 || skip_progress_ == 2)) {
          skipping_ = false;
          skip_progress_ = 0;
          input.remove_prefix(i + 1);
          ended = true;
          break;
        }
        if (c == '\n') {
          skip_progress_ = 1;
        } else if (c == '\r' && skip_progress_ == 1) {
          skip_progress_ = 2;
        } else {
          skip_progress_ = 0;
        }
      }
      if (!ended) return {};
    }
    if (input.empty()) return {};
    if (consumed_ > 0) {
      text_.erase(0, consumed_);
      scan_from_ -= consumed_;
      consumed_ = 0;
    }
    // The limit judges text as it is held, decoded: raw bytes and their replacements never meet
    // in one sum.
    const std::size_t growth = decoded ? input.size() : decoded_growth(pending_utf8_, input);
    if (max_bytes_ && saturating_add(saturating_add(text_.size(), pending_utf8_.size()), growth) > *max_bytes_) {
      ++overflow_count_;
      int progress = 0;
      if (pending_utf8_.empty() && text_.ends_with('\n')) {
        progress = 1;
      } else if (pending_utf8_.empty() && text_.ends_with("\n\r")) {
        progress = 2;
      }
      skipping_ = true;
      skip_progress_ = progress;
      std::string().swap(text_);
      pending_utf8_.clear();
      consumed_ = 0;
      scan_from_ = 0;
      drop_blank_prefix(std::nullopt);
      continue;
    }
    return input;
  }
}

void SseBuffer::append_decoded(std::string_view input) {
  if (pending_utf8_.empty()) {
    pending_utf8_ = std::string(decode_into(text_, input));
    return;
  }
  std::string joined = std::move(pending_utf8_);
  joined.append(input);
  pending_utf8_ = std::string(decode_into(text_, joined));
}

void SseBuffer::push_bytes(std::string_view chunk) {
  if (chunk.empty()) return;
  const std::string_view rest = admit(chunk, false);
  if (rest.empty()) return;
  append_decoded(rest);
}

void SseBuffer::push_str(std::string_view text) {
  if (text.empty()) return;
  const std::string_view rest = admit(text, true);
  if (rest.empty()) return;
  text_.append(rest);
}

std::optional<std::pair<std::size_t, std::size_t>> SseBuffer::find_next() {
  const std::string_view unconsumed = std::string_view(text_).substr(consumed_);
  if (auto found = find_sse_block_from(unconsumed, scan_from_ - consumed_)) {
    // No separator begins before the block's end: a search asked again starts there.
    scan_from_ = consumed_ + found->first;
    return found;
  }
  const std::size_t r = unconsumed.size();
  if (r > 2) {
    std::size_t s = consumed_ + r - 2;
    while (s > consumed_ && is_continuation(text_[s])) --s;
    scan_from_ = s;
  } else {
    scan_from_ = consumed_;
  }
  return std::nullopt;
}

std::optional<std::string_view> SseBuffer::next_block() {
  const auto found = find_next();
  if (!found) return std::nullopt;
  const auto [end, next] = *found;
  const std::string_view block = std::string_view(text_).substr(consumed_, end);
  consumed_ += next;
  scan_from_ = consumed_;
  drop_blank_prefix(next);
  return block;
}

std::size_t SseBuffer::blank_prefix() {
  if (!blank_final_) {
    const std::string_view rest = pending().substr(blank_end_);
    const std::size_t more = rest.size() - trim_unicode_whitespace_start(rest).size();
    blank_end_ += more;
    // What stops the white space is final unless it could be a character still coming in parts
    // (text pushed decoded may be cut inside one): ASCII, or with a whole sequence's room after it.
    blank_final_ = more < rest.size() && (static_cast<unsigned char>(rest[more]) < 0x80 || rest.size() - more >= 4);
  }
  return blank_end_;
}

bool SseBuffer::next_block_is_blank() {
  const auto found = find_next();
  return found && found->second <= blank_prefix();
}

void SseBuffer::drop_blank_prefix(std::optional<std::size_t> n) {
  if (n && *n <= blank_end_) {
    blank_end_ -= *n;
    return;
  }
  // What was known lay inside the text dropped, its stopping character included.
  blank_end_ = 0;
  blank_final_ = false;
}

std::string SseBuffer::take_tail() {
  if (consumed_ > 0) {
    text_.erase(0, consumed_);
    consumed_ = 0;
  }
  if (!pending_utf8_.empty()) {
    text_ += formats::text::lossy_utf8(pending_utf8_);
    pending_utf8_.clear();
  }
  scan_from_ = 0;
  drop_blank_prefix(std::nullopt);
  return std::exchange(text_, std::string());
}

std::optional<std::string_view> SseBlocks::next() {
  const std::string_view rest = text_.substr(position_);
  auto found = find_sse_block_from(rest, 0);
  if (!found) return std::nullopt;
  const auto [end, next] = *found;
  const std::string_view block = rest.substr(0, end);
  position_ += next;
  return block;
}

}  // namespace vevodaz::proxy::sse
