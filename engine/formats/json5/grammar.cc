/*
 * Turns JSON5 text into an editable tree, a plain value, or both, in one recursive descent over a
 * token list. The whole text is tokenized first, so a bad token anywhere is reported before any
 * grammar error. The parse methods share one cursor and pass down two output pointers, where null
 * means that form is not wanted; the syntax checks run the same way for either. The first error
 * ends the parse and the partly filled result is dropped.
 */
#include "engine/formats/json5/grammar.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "engine/formats/json5/lexer.h"

namespace vevodaz::formats::json5 {
namespace {

using json::JsonError;

// Integers keep their own kind so that large ones stay exact: as a double, 18446744073709551615
// would become 18446744073709551616.
boost::json::value number_value(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Int64: return boost::json::value(n.i);
    case Number::Kind::Uint64: return boost::json::value(n.u);
    case Number::Kind::Double: break;
  }
  return boost::json::value(n.d);
}

// Holds a view of the text and references to the tokens and options, so all three must outlive it.
// The cursor is never checked against the end of the list: the list has to close with an End
// token, which no method steps over.
class Grammar {
 public:
  Grammar(std::string_view text, const std::vector<Token>& tokens, const GrammarOptions& options)
      : text_(text), toks_(tokens), opt_(options) {}

  std::expected<void, JsonError> document(GrammarResult& out) {
    RtText* tree = opt_.build_tree ? &out.tree : nullptr;
    boost::json::value* value = nullptr;
    if (opt_.build_value) {
      out.value = boost::json::value(opt_.storage);
      value = &out.value;
    }
    // The outer trivia is held in locals and stored in the tree only once the value and the end of
    // the text have been accepted.
    std::string before = trivia();
    if (cur().kind == TokenKind::End) return fail_here("expected a value");
    if (auto ok = parse_value(tree ? &tree->root : nullptr, value, 0); !ok) return ok;
    std::string after = trivia();
    if (cur().kind != TokenKind::End) return fail_here("unexpected text after the value");
    if (tree) {
      tree->before = std::move(before);
      tree->after = std::move(after);
    }
    return {};
  }

 private:
  const Token& cur() const { return toks_[i_]; }
  std::string_view raw(const Token& t) const { return text_.substr(t.offset, t.size); }

  // Takes at most one Trivia token, so a run of white space and comments has to arrive as a single
  // token; a second one would be met where a key, value or bracket is expected. The cursor moves
  // with or without a tree, and only the copy of the text is skipped.
  std::string trivia() {
    if (cur().kind != TokenKind::Trivia) return {};
    std::string s = opt_.build_tree ? std::string(raw(cur())) : std::string();
    ++i_;
    return s;
  }

  // At the end of the text the given message gives way to a common one: `{"a"` reports "unexpected
  // end of input", while `{"a" 1}` reports "expected ':'" at the 1.
  std::unexpected<JsonError> fail_here(std::string_view message) const {
    if (cur().kind == TokenKind::End) return std::unexpected(error_at(text_, cur().offset, "unexpected end of input"));
    return std::unexpected(error_at(text_, cur().offset, std::string(message)));
  }

  static RtScalar scalar(RtScalar::Kind kind, std::string_view written) {
    return RtScalar{kind, std::string(written)};
  }

  // `depth` counts the containers already open around this value, 0 at the root. With a limit of
  // 127, the 127th nested bracket arrives with depth 126 and passes; the 128th fails at its own
  // position, before any further recursion. Leading trivia must be consumed by the caller.
  std::expected<void, JsonError> parse_value(RtValue* node, boost::json::value* out, int depth) {
    const Token& t = cur();
    switch (t.kind) {
      case TokenKind::LeftBrace:
      case TokenKind::LeftBracket:
        if (depth + 1 > kMaxDepth) return std::unexpected(error_at(text_, t.offset, "recursion limit exceeded"));
        return t.kind == TokenKind::LeftBrace ? parse_object(node, out, depth + 1) : parse_array(node, out, depth + 1);
      case TokenKind::String:
        // The tree keeps the characters as written, quotes and escapes included, so it can render
        // them back; the value gets the decoded string.
        if (node) node->node = scalar(RtScalar::Kind::String, raw(t));
        if (out) *out = boost::json::string(token_text(text_, t), opt_.storage);
        ++i_;
        return {};
      case TokenKind::Number:
        // Covers non-finite values that arrive as number tokens; the plain words Infinity and NaN
        // arrive as identifiers and are checked in `parse_literal`.
        if (t.number.non_finite && !opt_.allow_non_finite) return fail_here(kNonFiniteMessage);
        if (node) node->node = scalar(RtScalar::Kind::Number, raw(t));
        if (out) *out = number_value(t.number);
        ++i_;
        return {};
      case TokenKind::Identifier:
        return parse_literal(node, out);
      default:
        return fail_here("expected a value");
    }
  }

  // true, false, null, Infinity and NaN, written plainly (an escaped letter makes a name, not a
  // literal).
  std::expected<void, JsonError> parse_literal(RtValue* node, boost::json::value* out) {
    const Token& t = cur();
    const std::string_view w = raw(t);
    RtScalar::Kind kind;
    boost::json::value v;
    if (w == "true") {
      kind = RtScalar::Kind::True;
      v = true;
    } else if (w == "false") {
      kind = RtScalar::Kind::False;
      v = false;
    } else if (w == "null") {
      // `v` needs no assignment here, as a default-built value is already null.
      kind = RtScalar::Kind::Null;
    } else if (w == "Infinity" || w == "NaN") {
      if (!opt_.allow_non_finite) return fail_here(kNonFiniteMessage);
      kind = RtScalar::Kind::Number;
      v = w == "NaN" ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    } else {
      return fail_here("expected a value");
    }
    if (node) node->node = scalar(kind, w);
    if (out) *out = std::move(v);
    ++i_;
    return {};
  }

  // The two outputs treat a repeated key differently: `{a:1,b:2,a:3}` gives the value
  // {"a":3,"b":2}, but the tree keeps three entries, since it has to render the text back. Code
  // that edits the tree by name must expect duplicates.
  std::expected<void, JsonError> parse_object(RtValue* node, boost::json::value* out, int depth) {
    ++i_;  // "{"
    RtObject obj;
    boost::json::object members(opt_.storage);
    obj.leading = trivia();
    if (cur().kind == TokenKind::RightBrace) {
      ++i_;
    } else {
      while (true) {
        const Token& k = cur();
        // Words such as `true` and `null` are identifier tokens too, so they are accepted as bare
        // keys. A stray comma, as in `{,}`, fails here.
        if (k.kind != TokenKind::String && k.kind != TokenKind::Identifier) return fail_here("expected a key");
        RtEntry entry;
        if (node) {
          entry.key.node = scalar(k.kind == TokenKind::String ? RtScalar::Kind::String : RtScalar::Kind::Identifier, raw(k));
        }
        const std::string_view name = token_text(text_, k);
        ++i_;
        entry.after_key = trivia();
        if (cur().kind != TokenKind::Colon) return fail_here("expected ':'");
        ++i_;
        entry.after_colon = trivia();
        boost::json::value member(opt_.storage);
        if (auto ok = parse_value(node ? &entry.value : nullptr, out ? &member : nullptr, depth); !ok) return ok;
        entry.after_value = trivia();
        // A repeated key replaces the earlier value and keeps the earlier position.
        if (out) members.insert_or_assign(name, std::move(member));
        if (cur().kind == TokenKind::Comma) {
          ++i_;
          // Set even when no text follows the comma: a present but empty `after_comma` records the
          // comma itself, an absent one means there was none. For a trailing comma it holds the
          // text up to the closing bracket.
          entry.after_comma = trivia();
          if (node) obj.entries.push_back(std::move(entry));
          if (cur().kind == TokenKind::RightBrace) {
            ++i_;
            break;
          }
        } else if (cur().kind == TokenKind::RightBrace) {
          ++i_;
          if (node) obj.entries.push_back(std::move(entry));
          break;
        } else {
          return fail_here("expected ',' or '}'");
        }
      }
    }
    // Outputs are assigned only after the closing brace, so an object that fails halfway never
    // reaches its parent.
    if (node) node->node = std::move(obj);
    if (out) *out = std::move(members);
    return {};
  }

  // Follows the same steps as `parse_object` without keys. `[1,]` gives one element with
  // `after_comma` set, while `[,]` fails because `parse_value` finds a comma where a value must
  // start.
  std::expected<void, JsonError> parse_array(RtValue* node, boost::json::value* out, int depth) {
    ++i_;  // "["
    RtArray arr;
    boost::json::array elements(opt_.storage);
    arr.leading = trivia();
    if (cur().kind == TokenKind::RightBracket) {
      ++i_;
    } else {
      while (true) {
        RtElement element;
        boost::json::value v(opt_.storage);
        if (auto ok = parse_value(node ? &element.value : nullptr, out ? &v : nullptr, depth); !ok) return ok;
        element.after_value = trivia();
        if (out) elements.push_back(std::move(v));
        if (cur().kind == TokenKind::Comma) {
          ++i_;
          element.after_comma = trivia();
          if (node) arr.elements.push_back(std::move(element));
          if (cur().kind == TokenKind::RightBracket) {
            ++i_;
            break;
          }
        } else if (cur().kind == TokenKind::RightBracket) {
          ++i_;
          if (node) arr.elements.push_back(std::move(element));
          break;
        } else {
          return fail_here("expected ',' or ']'");
        }
      }
    }
    if (node) node->node = std::move(arr);
    if (out) *out = std::move(elements);
    return {};
  }

  std::string_view text_;
  const std::vector<Token>& toks_;
  const GrammarOptions& opt_;
  std::size_t i_ = 0;
};

}  // namespace

// The stage in the error tells callers which phase failed, so they can word their messages by it.
// An allocation failure while the result is being built is returned as a Grammar error instead of
// leaving as an exception.
std::expected<GrammarResult, TreeError> parse_json5(std::string_view text, const GrammarOptions& options) {
  auto tokens = tokenize(text);
  if (!tokens) return std::unexpected(TreeError{TreeError::Stage::Tokenize, std::move(tokens).error()});
  GrammarResult result;
  try {
    Grammar grammar(text, *tokens, options);
    if (auto ok = grammar.document(result); !ok) {
      return std::unexpected(TreeError{TreeError::Stage::Grammar, std::move(ok).error()});
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(TreeError{TreeError::Stage::Grammar, json::JsonError{"out of memory", 0, 0}});
  }
  return result;
}

}  // namespace vevodaz::formats::json5
