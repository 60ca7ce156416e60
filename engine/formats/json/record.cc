/*
 * Builds the error texts of record reading and implements the non-template codecs for strings,
 * booleans, doubles and objects. A codec's `read` takes a parsed value, while `read_text` pulls
 * from a `TextReader`; numbers from both routes arrive as a `Number`, so they share one
 * conversion. The error builders leave the position at 0, and errors that come from the text
 * reader are passed on unchanged.
 */
#include "engine/formats/json/record.h"

#include <fmt/format.h>

#include "engine/formats/json/helpers.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::formats::json {


std::string unexpected_string(std::string_view s) { return "string " + debug_quote(s); }

std::string unexpected_float(double d) { return "floating point `" + format_double(d) + "`"; }

// Describes the stored kind, so 5 is an integer and 5.0 a floating point number. Arrays and
// objects are named without their contents, which keeps the message short for large input.
std::string unexpected_to_string(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case boost::json::kind::int64: return fmt::format("integer `{}`", v.get_int64());
    case boost::json::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
    case boost::json::kind::double_: return unexpected_float(v.get_double());
    case boost::json::kind::string: return unexpected_string(v.get_string());
    case boost::json::kind::array: return "sequence";
    case boost::json::kind::object: return "map";
  }
  return "null";
}

JsonError invalid_type_text(std::string_view met, std::string_view expected) {
  // Line and column 0 mean "no position"; a caller reading from text can fill them in with
  // `fix_position`.
  return JsonError{fmt::format("invalid type: {}, expected {}", met, expected), 0, 0};
}

JsonError invalid_value_text(std::string_view met, std::string_view expected) {
  return JsonError{fmt::format("invalid value: {}, expected {}", met, expected), 0, 0};
}

JsonError invalid_type(const boost::json::value& met, std::string_view expected) {
  return invalid_type_text(unexpected_to_string(met), expected);
}

JsonError invalid_value(const boost::json::value& met, std::string_view expected) {
  return invalid_value_text(unexpected_to_string(met), expected);
}

JsonError invalid_length(std::size_t length, std::string_view expected) {
  return JsonError{fmt::format("invalid length {}, expected {}", length, expected), 0, 0};
}

JsonError missing_field(std::string_view key) {
  return JsonError{fmt::format("missing field `{}`", key), 0, 0};
}

JsonError duplicate_field(std::string_view key) {
  return JsonError{fmt::format("duplicate field `{}`", key), 0, 0};
}

// The wording depends on how many variants exist: with `a` and `b` it ends in "expected `a` or
// `b`", with three it becomes "expected one of `a`, `b`, `c`".
JsonError unknown_variant(std::string_view met, std::span<const std::string_view> variants) {
  std::string text = fmt::format("unknown variant `{}`, ", met);
  switch (variants.size()) {
    case 0: text += "there are no variants"; break;
    case 1: text += fmt::format("expected `{}`", variants[0]); break;
    case 2: text += fmt::format("expected `{}` or `{}`", variants[0], variants[1]); break;
    default:
      text += "expected one of ";
      for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i > 0) text += ", ";
        text += fmt::format("`{}`", variants[i]);
      }
  }
  return JsonError{std::move(text), 0, 0};
}

std::optional<Number> record_detail::number_of(const boost::json::value& v) {
  Number n;
  switch (v.kind()) {
    case boost::json::kind::uint64:
      n.kind = Number::Kind::kUnsigned;
      n.u = v.get_uint64();
      return n;
    case boost::json::kind::int64:
      // Non-negative int64 values are turned into the unsigned kind, so `kSigned` from here means
      // a negative number. `integer_from` relies on this: for an unsigned target it refuses
      // `kSigned` outright, so an int64 5 left as signed would fail to read as `u32`.
      if (v.get_int64() >= 0) {
        n.kind = Number::Kind::kUnsigned;
        n.u = static_cast<std::uint64_t>(v.get_int64());
      } else {
        n.kind = Number::Kind::kSigned;
        n.i = v.get_int64();
      }
      return n;
    case boost::json::kind::double_:
      n.kind = Number::Kind::kDouble;
      n.d = v.get_double();
      return n;
    default:
      return std::nullopt;
  }
}

namespace {
// Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
double to_double(const Number& n) {
  switch (n.kind) {
    case Number::Kind::kUnsigned: return static_cast<double>(n.u);
    case Number::Kind::kSigned: return static_cast<double>(n.i);
    case Number::Kind::kDouble: return n.d;
  }
  return 0;
}
}  // namespace

std::expected<std::string, JsonError> Codec<std::string>::read(const boost::json::value& v) {
  if (const auto* s = v.if_string()) return std::string(*s);
  return std::unexpected(invalid_type(v, "a string"));
}

std::expected<bool, JsonError> Codec<bool>::read(const boost::json::value& v) {
  if (const auto* b = v.if_bool()) return *b;
  return std::unexpected(invalid_type(v, "a boolean"));
}

std::expected<double, JsonError> Codec<double>::read(const boost::json::value& v) {
  // Integers are accepted for a double, so `1` reads as 1.0; only a value that is not a number
  // gives the error.
  auto n = record_detail::number_of(v);
  if (!n) return std::unexpected(invalid_type(v, "f64"));
  return to_double(*n);
}

std::expected<double, JsonError> Codec<double>::read_text(TextReader& r) {
  auto n = r.read_number("f64");
  if (!n) return std::unexpected(std::move(n.error()));
  return to_double(*n);
}

std::expected<boost::json::object, JsonError> Codec<boost::json::object>::read(
    const boost::json::value& v) {
  if (const auto* o = v.if_object()) return *o;
  return std::unexpected(invalid_type(v, "a map"));
}

std::expected<boost::json::object, JsonError> Codec<boost::json::object>::read_text(
    TextReader& r) {
  int c = r.skip_ws();
  // The first byte is checked before parsing, so `[1` is reported as a wrong type rather than as
  // an unfinished list, and the reader has not yet consumed anything but whitespace.
  if (c < 0) return std::unexpected(r.peek_error(syntax::kEofWhileParsingValue));
  if (c != '{') return std::unexpected(r.peek_invalid_type("a map"));
  auto v = r.parse_value();
  if (!v) return std::unexpected(std::move(v.error()));
  // The value began with `{` and parsed, so it is an object; moving it out avoids copying the
  // members.
  return std::move(v->get_object());
}

}  // namespace vevodaz::formats::json
