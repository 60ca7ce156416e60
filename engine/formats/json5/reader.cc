/*
 * Reads JSON5 two ways from plain text. One hands the text to the grammar and passes on the value
 * it builds or the error it meets. The other works on tokens alone, with no grammar check: it
 * copies the text and turns comments into spaces, so line and column positions survive.
 */
#include "engine/formats/json5/reader.h"

#include "engine/formats/json5/grammar.h"
#include "engine/formats/json5/lexer.h"

namespace vevodaz::formats::json5 {

std::expected<boost::json::value, json::JsonError> parse(std::string_view text, ReadOptions options) {
  auto parsed = parse_json5(text, GrammarOptions{.build_value = true, .allow_non_finite = options.allow_non_finite});
  if (!parsed) return std::unexpected(std::move(parsed).error().error);
  return std::move(parsed->value);
}

std::expected<std::string, json::JsonError> blank_comments(std::string_view text) {
  auto tokens = tokenize(text);
  if (!tokens) return std::unexpected(std::move(tokens).error());
  std::string out;
  out.reserve(text.size());
  // Blanks [from, to) of the text: a space per character, line feeds kept.
  auto blank = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '\n') {
        out += '\n';
      } else if ((c & 0xC0) != 0x80) {
        out += ' ';
      }
    }
  };
  for (const Token& token : *tokens) {
    const std::size_t end = token.offset + token.size;
    if (token.kind != TokenKind::Trivia) {
      out.append(text.substr(token.offset, token.size));
      continue;
    }
    // Trivia is white space and comments only, so a "/" here always opens a comment.
    for (std::size_t i = token.offset; i < end;) {
      // White space that is part of the trivia is copied as it stands.
      if (text[i] != '/' || i + 1 >= end) {
        out += text[i++];
        continue;
      }
      std::size_t stop = end;
      if (text[i + 1] == '/') {
        // The line feed may lie beyond this token, for instance after a comment ended by a lone
        // carriage return, so the end is clamped to keep later tokens out.
        const auto lf = text.find('\n', i);
        stop = lf == std::string_view::npos || lf > end ? end : lf;
      } else if (const auto close = text.find("*/", i + 2); close != std::string_view::npos && close + 2 <= end) {
        stop = close + 2;
      }
      blank(i, stop);
      i = stop;
    }
  }
  return out;
}

}  // namespace vevodaz::formats::json5
