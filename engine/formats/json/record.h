// Declarative records read from and written to JSON with one set of reading rules.
//
// A record is a plain struct plus a specialization of RecordInfo<T> naming its fields:
//
//   struct UsageScript {
//     bool enabled = false;
//     std::string language;
//     std::optional<std::string> code;     // std::optional member: absent or null -> nullopt
//     std::vector<std::string> tags;
//     boost::json::object extra;           // only in records that keep undeclared keys
//   };
//   template <>
//   struct RecordInfo<UsageScript> {
//     static constexpr std::string_view name = "UsageScript";
//     static constexpr auto fields = std::make_tuple(
//         field("enabled", &UsageScript::enabled),                       // required
//         field("language", &UsageScript::language)
//             .defaulted_with([] { return std::string("javascript"); }),
//         field("code", &UsageScript::code).skip_if_none().alias("script"),
//         field("tags", &UsageScript::tags).defaulted().skip_if_empty());
//     static constexpr auto extra = &UsageScript::extra;               // optional
//   };
//
//   extern template struct Codec<UsageScript>;  // its code is compiled in one .cc (record_impl.h)
//
// A header that only declares records includes record_decl.h; the files that read or write them
// include this one.
//
//   auto s = read_text<UsageScript>(R"({"enabled": true})");  // errors carry line and column
//   auto t = read_value<UsageScript>(parsed);                  // errors carry no position
//   std::string out = to_compact_text(*s);                      // declared fields, then extra
//
// Reading rules:
// - Keyed form (an object): keys match exactly; a key naming a field is read by the field's type
//   ("duplicate field `k`" when it occurs again in a text, even after a null); other keys are
//   skipped (they must still be well-formed) or, in a record with `extra`, kept there (a repeated
//   undeclared key: the later value wins). Then, in declaration order, the first absent required
//   field fails with "missing field `k`"; optional fields become nullopt; defaulted fields take
//   their default.
// - Positional form (an array, records without `extra` only): the elements are the fields in
//   declaration order; null is accepted only by optional fields. A short array gives the remaining
//   defaulted fields their defaults and fails at the first remaining field without one with
//   "invalid length N, expected struct Name with M elements"; elements left over fail with
//   "trailing characters" (text) or "invalid length N, expected fewer elements in array" (value).
// - Any other kind: "invalid type: <met>, expected struct Name".
// - A field kind: required (no default, not std::optional), optional (std::optional member),
//   defaulted (.defaulted() / .defaulted_with(fn)). A defaulted field that is not std::optional
//   rejects null with the invalid-type error.
// - Enumerations (EnumInfo<E>): a string naming a variant, or an object whose single key names a
//   variant and whose value is null. "unknown variant `x`, expected `a` or `b`" otherwise.
//
// Value types supported: std::string, bool, signed/unsigned integers of 8 to 64 bits, double,
// boost::json::value, boost::json::object, std::optional<T>, std::vector<T>,
// std::map<std::string, T>, nested records, enumerations, and any type with a Codec<T>
// specialization offering `read(const boost::json::value&)` and `write(const T&)` (optionally
// `read_text(TextReader&)`; without it the text reader parses the value and calls `read`).
//
// Writing never fails: a non-finite double is written as null (which the reader then rejects).
#pragma once

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/formats/json/record_decl.h"
#include "engine/formats/json/json_error.h"
#include "engine/formats/json/text_reader.h"

namespace vevodaz::formats::json {

// ---------------------------------------------------------------------------------------------
// Error builders, with the reader's exact texts. The errors carry no position; the text reader
// adds one.

// What was met, as error texts tell it: "null", "boolean `true`", "integer `5`",
// "floating point `1.0`", "string \"x\"", "sequence" or "map".
std::string unexpected_to_string(const boost::json::value& v);
// The same for a string met (quoted with escapes as in the texts above).
std::string unexpected_string(std::string_view s);
// "floating point `1.0`" for a double met.
std::string unexpected_float(double d);

JsonError invalid_type(const boost::json::value& met, std::string_view expected);
JsonError invalid_value(const boost::json::value& met, std::string_view expected);
// Variants taking the "what was met" text already formatted.
JsonError invalid_type_text(std::string_view met, std::string_view expected);
JsonError invalid_value_text(std::string_view met, std::string_view expected);
JsonError invalid_length(std::size_t length, std::string_view expected);
JsonError missing_field(std::string_view key);
JsonError duplicate_field(std::string_view key);
JsonError unknown_variant(std::string_view met, std::span<const std::string_view> variants);

namespace record_detail {
template <class T>
concept HasExtra = Record<T> && requires { RecordInfo<T>::extra; };

template <class T>
concept HasTextReader = requires(TextReader& r) {
  { Codec<T>::read_text(r) } -> std::same_as<std::expected<T, JsonError>>;
};

// Reads a T from the reader (after optional whitespace).
template <class T>
std::expected<T, JsonError> decode_text(TextReader& r) {
  if constexpr (HasTextReader<T>) {
    return Codec<T>::read_text(r);
  } else {
    auto v = r.parse_value();
    if (!v) return std::unexpected(std::move(v.error()));
    auto out = Codec<T>::read(*v);
    if (!out) {
      JsonError e = std::move(out.error());
      r.fix_position(e);
      return std::unexpected(std::move(e));
    }
    return out;
  }
}

template <class T>
std::expected<T, JsonError> decode_value(const boost::json::value& v) {
  return Codec<T>::read(v);
}

template <class T>
boost::json::value encode(const T& v) {
  return Codec<T>::write(v);
}

template <class R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(RecordInfo<R>::fields)>>;
}

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else return "u64";
}

// The integer a number holds, if it is a whole number of the target's range. Otherwise the
// invalid-value error (an integer out of range) or invalid-type error (a double).
template <class I>
std::expected<I, JsonError> integer_from(const Number& n) {
  constexpr std::string_view name = integer_name<I>();
  switch (n.kind) {
    case Number::Kind::kUnsigned:
      if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        return static_cast<I>(n.u);
      }
      return std::unexpected(invalid_value_text("integer `" + std::to_string(n.u) + "`", name));
    case Number::Kind::kSigned:
      if constexpr (std::is_signed_v<I>) {
        if (n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
          return static_cast<I>(n.i);
        }
      }
      return std::unexpected(invalid_value_text("integer `" + std::to_string(n.i) + "`", name));
    case Number::Kind::kDouble:
      break;
  }
  return std::unexpected(invalid_type_text(unexpected_float(n.d), name));
}

// The Number a JSON value holds, if it is a number.
std::optional<Number> number_of(const boost::json::value& v);

template <class I>
struct IntegerCodec {
  static std::expected<I, JsonError> read(const boost::json::value& v) {
    auto n = number_of(v);
    if (!n) return std::unexpected(invalid_type(v, integer_name<I>()));
    return integer_from<I>(*n);
  }
  static std::expected<I, JsonError> read_text(TextReader& r) {
    auto n = r.read_number(integer_name<I>());
    if (!n) return std::unexpected(std::move(n.error()));
    auto out = integer_from<I>(*n);
    if (!out) {
      JsonError e = std::move(out.error());
      r.fix_position(e);
      return std::unexpected(std::move(e));
    }
    return out;
  }
  static boost::json::value write(I v) {
    if constexpr (std::is_signed_v<I>) {
      return static_cast<std::int64_t>(v);
    } else {
      return static_cast<std::uint64_t>(v);
    }
  }
};
}  // namespace record_detail

// ---------------------------------------------------------------------------------------------
// Codecs of values (records and enumerations: record_decl.h and record_impl.h).

template <>
struct Codec<std::string> {
  static std::expected<std::string, JsonError> read(const boost::json::value& v);
  static std::expected<std::string, JsonError> read_text(TextReader& r) { return r.read_string(); }
  static boost::json::value write(const std::string& s) { return boost::json::string(s); }
};

template <>
struct Codec<bool> {
  static std::expected<bool, JsonError> read(const boost::json::value& v);
  static std::expected<bool, JsonError> read_text(TextReader& r) { return r.read_bool(); }
  static boost::json::value write(bool b) { return b; }
};

template <>
struct Codec<double> {
  static std::expected<double, JsonError> read(const boost::json::value& v);
  static std::expected<double, JsonError> read_text(TextReader& r);
  // A non-finite double is written as null.
  static boost::json::value write(double d) {
    if (!std::isfinite(d)) return nullptr;
    return d;
  }
};

template <> struct Codec<std::int8_t> : record_detail::IntegerCodec<std::int8_t> {};
template <> struct Codec<std::int16_t> : record_detail::IntegerCodec<std::int16_t> {};
template <> struct Codec<std::int32_t> : record_detail::IntegerCodec<std::int32_t> {};
template <> struct Codec<std::int64_t> : record_detail::IntegerCodec<std::int64_t> {};
template <> struct Codec<std::uint8_t> : record_detail::IntegerCodec<std::uint8_t> {};
template <> struct Codec<std::uint16_t> : record_detail::IntegerCodec<std::uint16_t> {};
template <> struct Codec<std::uint32_t> : record_detail::IntegerCodec<std::uint32_t> {};
template <> struct Codec<std::uint64_t> : record_detail::IntegerCodec<std::uint64_t> {};

// Any JSON value; in a text, objects keep the later of repeated keys in the first position.
template <>
struct Codec<boost::json::value> {
  static std::expected<boost::json::value, JsonError> read(const boost::json::value& v) {
    return v;
  }
  static std::expected<boost::json::value, JsonError> read_text(TextReader& r) {
    return r.parse_value();
  }
  static boost::json::value write(const boost::json::value& v) { return v; }
};

template <>
struct Codec<boost::json::object> {
  static std::expected<boost::json::object, JsonError> read(const boost::json::value& v);
  static std::expected<boost::json::object, JsonError> read_text(TextReader& r);
  static boost::json::value write(const boost::json::object& o) { return o; }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::expected<std::optional<T>, JsonError> read(const boost::json::value& v) {
    if (v.is_null()) return std::optional<T>();
    auto inner = record_detail::decode_value<T>(v);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
  static std::expected<std::optional<T>, JsonError> read_text(TextReader& r) {
    auto null = r.read_null_if_present();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) return std::optional<T>();
    auto inner = record_detail::decode_text<T>(r);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
  static boost::json::value write(const std::optional<T>& v) {
    if (!v) return nullptr;
    return record_detail::encode(*v);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::expected<std::vector<T>, JsonError> read(const boost::json::value& v) {
    const auto* arr = v.if_array();
    if (!arr) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(arr->size());
    for (const auto& e : *arr) {
      auto x = record_detail::decode_value<T>(e);
      if (!x) return std::unexpected(std::move(x.error()));
      out.push_back(std::move(*x));
    }
    return out;
  }
  static std::expected<std::vector<T>, JsonError> read_text(TextReader& r) {
    int c = r.skip_ws();
    if (c < 0) return std::unexpected(r.peek_error(syntax::kEofWhileParsingValue));
    if (c != '[') return std::unexpected(r.peek_invalid_type("a sequence"));
    if (auto d = r.enter(); !d) return std::unexpected(std::move(d.error()));
    r.eat();
    std::vector<T> out;
    auto visited = [&]() -> std::expected<void, JsonError> {
      bool first = true;
      for (;;) {
        auto has = r.next_element(first);
        if (!has) return std::unexpected(std::move(has.error()));
        if (!*has) return {};
        auto x = record_detail::decode_text<T>(r);
        if (!x) return std::unexpected(std::move(x.error()));
        out.push_back(std::move(*x));
      }
    }();
    r.leave();
    auto closed = r.end_seq();
    if (visited && !closed) visited = std::unexpected(std::move(closed.error()));
    if (!visited) {
      JsonError e = std::move(visited.error());
      r.fix_position(e);
      return std::unexpected(std::move(e));
    }
    return out;
  }
  static boost::json::value write(const std::vector<T>& v) {
    boost::json::array arr;
    arr.reserve(v.size());
    for (const auto& e : v) arr.push_back(record_detail::encode(e));
    return arr;
  }
};

// Keys in ascending byte order; for a key that occurs twice in a text the later value wins.
template <class T>
struct Codec<std::map<std::string, T>> {
  using Map = std::map<std::string, T>;
  static std::expected<Map, JsonError> read(const boost::json::value& v) {
    const auto* obj = v.if_object();
    if (!obj) return std::unexpected(invalid_type(v, "a map"));
    Map out;
    for (const auto& kv : *obj) {
      auto x = record_detail::decode_value<T>(kv.value());
      if (!x) return std::unexpected(std::move(x.error()));
      out.insert_or_assign(std::string(kv.key()), std::move(*x));
    }
    return out;
  }
  static std::expected<Map, JsonError> read_text(TextReader& r) {
    int c = r.skip_ws();
    if (c < 0) return std::unexpected(r.peek_error(syntax::kEofWhileParsingValue));
    if (c != '{') return std::unexpected(r.peek_invalid_type("a map"));
    if (auto d = r.enter(); !d) return std::unexpected(std::move(d.error()));
    r.eat();
    Map out;
    auto visited = [&]() -> std::expected<void, JsonError> {
      bool first = true;
      for (;;) {
        auto has = r.next_key(first);
        if (!has) return std::unexpected(std::move(has.error()));
        if (!*has) return {};
        r.eat();
        auto key = r.parse_str();
        if (!key) return std::unexpected(std::move(key.error()));
        std::string k(*key);
        if (auto colon = r.parse_object_colon(); !colon) return colon;
        auto x = record_detail::decode_text<T>(r);
        if (!x) return std::unexpected(std::move(x.error()));
        out.insert_or_assign(std::move(k), std::move(*x));
      }
    }();
    r.leave();
    auto closed = r.end_map();
    if (visited && !closed) visited = std::unexpected(std::move(closed.error()));
    if (!visited) {
      JsonError e = std::move(visited.error());
      r.fix_position(e);
      return std::unexpected(std::move(e));
    }
    return out;
  }
  static boost::json::value write(const Map& m) {
    boost::json::object obj;
    obj.reserve(m.size());
    for (const auto& [k, v] : m) obj.emplace(k, record_detail::encode(v));
    return obj;
  }
};

// ---------------------------------------------------------------------------------------------
// Entry points.

// Reads a T from JSON text holding exactly one value (whitespace around it allowed). Errors carry
// the line and column where they were found; a key repeated in an object of a record fails with
// "duplicate field `k`".
template <class T>
[[nodiscard]] std::expected<T, JsonError> read_text(std::string_view text) {
  TextReader r(text);
  auto v = record_detail::decode_text<T>(r);
  if (!v) return v;
  if (auto end = r.end(); !end) return std::unexpected(std::move(end.error()));
  return v;
}

// Reads a T from an already parsed value. Errors carry no position.
template <class T>
[[nodiscard]] std::expected<T, JsonError> read_value(const boost::json::value& v) {
  return record_detail::decode_value<T>(v);
}

// The JSON value of `v`: a record as an object with its declared fields in declaration order
// (those its write policy keeps), then the members of `extra`.
template <class T>
boost::json::value to_value(const T& v) {
  return record_detail::encode(v);
}

// The compact / pretty JSON text of `v` (see writer.h for the layouts).
std::string value_to_compact_text(const boost::json::value& v);
std::string value_to_pretty_text(const boost::json::value& v);

template <class T>
std::string to_compact_text(const T& v) {
  return value_to_compact_text(to_value(v));
}
template <class T>
std::string to_pretty_text(const T& v) {
  return value_to_pretty_text(to_value(v));
}

}  // namespace vevodaz::formats::json
