// The reading and writing code of records and enumerations (see record.h for the rules).
//
// Included only by the .cc files that compile a record's codec, once per type:
//
//   #include "engine/formats/json/record_impl.h"
//   #include "engine/settings/app_settings.h"
//   namespace vevodaz::formats::json {
//   template struct Codec<settings::AppSettings>;
//   }
//
// A record or enumeration declared in a .cc file for that file alone includes this header and needs
// no explicit instantiation.
#pragma once

#include "engine/formats/json/record.h"

namespace vevodaz::formats::json {
namespace record_detail {

// Calls f(field, index) for each field of R.
template <class R, class F>
constexpr void for_each_field(F&& f) {
  // The comma fold runs left to right, so `i` follows the order of the `fields` tuple. There is no
  // early exit: `f` is called for each field whatever happened before, which is why callers keep
  // their own flag (`result`, `ended`, `found`) and return at once when it is set.
  std::apply(
      [&](const auto&... fs) {
        std::size_t i = 0;
        (f(fs, i++), ...);
      },
      RecordInfo<R>::fields);
}

// Calls f(field) for the field at runtime index `index` and returns its result.
template <class R, class F>
std::expected<void, JsonError> with_field(std::size_t index, F&& f) {
  // Starts as success, so an index past the last field calls nothing and reports no error. Callers
  // test the index against field_count first.
  std::expected<void, JsonError> result;
  std::size_t i = 0;
  // The tuple holds a different type per field, so a runtime index cannot select one directly. The
  // fold instantiates `f` for each field type but runs it only where the counter equals `index`;
  // the body of `f` must therefore compile for each member type of the record.
  std::apply(
      [&](const auto&... fs) {
        ((i++ == index ? (void)(result = f(fs)) : (void)0), ...);
      },
      RecordInfo<R>::fields);
  return result;
}

// Index of the field whose key or alias is `key`, or field_count.
template <class R>
std::size_t find_field(std::string_view key) {
  // field_count doubles as the "not found" value, so callers can test `idx < n`.
  std::size_t found = field_count<R>();
  for_each_field<R>([&](const auto& f, std::size_t i) {
    // The loop cannot stop early, so the first test keeps the earliest match when two fields
    // accept the same text.
    if (found == field_count<R>() && f.matches(key)) found = i;
  });
  return found;
}

template <class R>
std::string expected_struct() {
  return "struct " + std::string(RecordInfo<R>::name);
}

template <class R>
std::string expected_struct_with_elements() {
  return "struct " + std::string(RecordInfo<R>::name) + " with " +
         std::to_string(field_count<R>()) + " elements";
}

// After the keys of an object: missing fields in declaration order.
template <class R>
std::expected<void, JsonError> finish_keyed(R& rec, const std::array<bool, field_count<R>()>& seen) {
  // Fills what the object left out. `seen[i]` is true for fields already decoded, and those are
  // not touched.
  std::expected<void, JsonError> result;
  for_each_field<R>([&](const auto& f, std::size_t i) {
    using F = std::remove_cvref_t<decltype(f)>;
    // Once a required field is missing, later fields are skipped, so the error names the first
    // missing one in declaration order.
    if (!result || seen[i]) return;
    // The default is tested before optionality: an optional member with a declared default gets
    // that default, not nullopt.
    if constexpr (F::kDefaulted) {
      rec.*(f.member) = f.default_value();
    } else if constexpr (F::kOptional) {
      rec.*(f.member) = std::nullopt;
    } else {
      result = std::unexpected(missing_field(f.key));
    }
  });
  return result;
}

// Positional form, short array: remaining fields from `from` take defaults; the first without one
// fails with the invalid-length error counting `read` elements.
template <class R>
std::expected<void, JsonError> finish_positional(R& rec, std::size_t from, std::size_t read) {
  std::expected<void, JsonError> result;
  for_each_field<R>([&](const auto& f, std::size_t i) {
    using F = std::remove_cvref_t<decltype(f)>;
    // Fields below `from` were filled from the array and must keep their values.
    if (!result || i < from) return;
    // Stricter than finish_keyed: an optional member without a declared default is an error here,
    // not nullopt. With three fields, one element read and no default on the second, the error
    // counts 1 element and says "with 3 elements".
    if constexpr (F::kDefaulted) {
      rec.*(f.member) = f.default_value();
    } else {
      result = std::unexpected(invalid_length(read, expected_struct_with_elements<R>()));
    }
  });
  return result;
}

template <class R>
std::expected<R, JsonError> read_record_value(const boost::json::value& v) {
  // Needs R to be default-constructible. Fields are overwritten one by one, and a failure returns
  // the error without the half-filled record.
  R rec{};
  constexpr std::size_t n = field_count<R>();
  if (const auto* obj = v.if_object()) {
    std::array<bool, n> seen{};
    for (const auto& kv : *obj) {
      std::string_view key = kv.key();
      std::size_t idx = find_field<R>(key);
      // An unknown key is stored in `extra` if the record has one and is otherwise ignored without
      // an error.
      if (idx < n) {
        // A JSON value holds each key once, but a field read under two of its spellings (its key
        // and an alias) is still given twice.
        if (seen[idx]) {
          std::string_view primary;
          for_each_field<R>([&](const auto& f, std::size_t i) {
            if (i == idx) primary = f.key;
          });
          return std::unexpected(duplicate_field(primary));
        }
        seen[idx] = true;
        auto r = with_field<R>(idx, [&](const auto& f) -> std::expected<void, JsonError> {
          using M = typename std::remove_cvref_t<decltype(f)>::Member;
          auto m = decode_value<M>(kv.value());
          if (!m) return std::unexpected(std::move(m.error()));
          rec.*(f.member) = std::move(*m);
          return {};
        });
        if (!r) return std::unexpected(std::move(r.error()));
      } else if constexpr (HasExtra<R>) {
        (rec.*(RecordInfo<R>::extra))[key] = kv.value();
      }
    }
    auto fin = finish_keyed<R>(rec, seen);
    if (!fin) return std::unexpected(std::move(fin.error()));
    return rec;
  }
  // A record with `extra` has no positional form, since array elements carry no keys; an array
  // then falls through to the invalid-type error below.
  if constexpr (!HasExtra<R>) {
    if (const auto* arr = v.if_array()) {
      // Counts the elements decoded so far. While nothing has stopped, it equals the index of the
      // current field.
      std::size_t i = 0;
      std::expected<void, JsonError> result;
      for_each_field<R>([&](const auto& f, std::size_t idx) {
        using M = typename std::remove_cvref_t<decltype(f)>::Member;
        // When the array runs out, `i` stays put while `idx` grows, so `i < idx` skips the
        // remaining fields.
        if (!result || i < idx) return;  // stopped earlier
        if (i >= arr->size()) return;
        auto m = decode_value<M>((*arr)[i]);
        if (!m) {
          result = std::unexpected(std::move(m.error()));
          return;
        }
        rec.*(f.member) = std::move(*m);
        ++i;
      });
      if (!result) return std::unexpected(std::move(result.error()));
      // With four fields and two elements, `i` is 2 here, so fields 2 and 3 must take defaults and
      // an error counts 2 elements.
      if (i < n) {
        auto fin = finish_positional<R>(rec, i, i);
        // Surplus elements are rejected only after the first `n` have decoded, so a bad value
        // among those is reported ahead of the length.
        if (!fin) return std::unexpected(std::move(fin.error()));
      } else if (arr->size() > n) {
        return std::unexpected(invalid_length(arr->size(), "fewer elements in array"));
      }
      return rec;
    }
  }
  return std::unexpected(invalid_type(v, expected_struct<R>()));
}

template <class R>
std::expected<R, JsonError> read_record_text(TextReader& r) {
  constexpr std::size_t n = field_count<R>();
  // The character is only looked at; `eat` below consumes it. A negative value means the input has
  // ended.
  int c = r.skip_ws();
  if (c < 0) return std::unexpected(r.peek_error(syntax::kEofWhileParsingValue));
  R rec{};
  std::expected<void, JsonError> visited;
  if (c == '{') {
    if (auto d = r.enter(); !d) return std::unexpected(std::move(d.error()));
    r.eat();
    std::array<bool, n> seen{};
    // Wrapping the loop in a lambda turns its error exits into a plain result, so `leave` and the
    // closing step below run on failure as well.
    visited = [&]() -> std::expected<void, JsonError> {
      bool first = true;
      std::string key_copy;
      for (;;) {
        auto has = r.next_key(first);
        if (!has) return std::unexpected(std::move(has.error()));
        if (!*has) break;
        r.eat();  // opening quote
        auto key = r.parse_str();
        if (!key) return std::unexpected(std::move(key.error()));
        std::size_t idx = find_field<R>(*key);
        if (idx < n) {
          // Unlike a parsed JSON value, text can repeat the very same key, so this catches plain
          // repeats as well as a key mixed with its alias. The check comes before the colon and
          // value are read.
          if (seen[idx]) {
            std::string_view primary;
            for_each_field<R>([&](const auto& f, std::size_t i) {
              if (i == idx) primary = f.key;
            });
            return std::unexpected(duplicate_field(primary));
          }
          seen[idx] = true;
          if (auto colon = r.parse_object_colon(); !colon) return std::unexpected(colon.error());
          auto res = with_field<R>(idx, [&](const auto& f) -> std::expected<void, JsonError> {
            using M = typename std::remove_cvref_t<decltype(f)>::Member;
            auto m = decode_text<M>(r);
            if (!m) return std::unexpected(std::move(m.error()));
            rec.*(f.member) = std::move(*m);
            return {};
          });
          if (!res) return res;
        } else if constexpr (HasExtra<R>) {
          // The key is copied before the reader moves on to the colon and value, so the entry does
          // not depend on what `key` refers to afterwards. If an unknown key is repeated, the last
          // value replaces the earlier one.
          key_copy.assign(key->data(), key->size());
          if (auto colon = r.parse_object_colon(); !colon) return std::unexpected(colon.error());
          auto v = r.parse_value();
          if (!v) return std::unexpected(std::move(v.error()));
          (rec.*(RecordInfo<R>::extra))[key_copy] = std::move(*v);
        } else {
          // The value of an unknown key still has to be consumed, or the next `next_key` would
          // start in the middle of it.
          if (auto colon = r.parse_object_colon(); !colon) return std::unexpected(colon.error());
          if (auto ig = r.ignore_value(); !ig) return ig;
        }
      }
      return finish_keyed<R>(rec, seen);
    }();
    r.leave();
    // The close is attempted even after a failure, but its error is used only when the body
    // succeeded, so the first error wins.
    auto closed = r.end_map();
    if (visited && !closed) visited = std::unexpected(std::move(closed.error()));
  } else if (c == '[' && !HasExtra<R>) {
    if (auto d = r.enter(); !d) return std::unexpected(std::move(d.error()));
    r.eat();
    visited = [&]() -> std::expected<void, JsonError> {
      bool first = true;
      std::size_t read = 0;
      bool ended = false;
      std::expected<void, JsonError> result;
      // Reads at most one element per field; anything after the last field is left for `end_seq`
      // to deal with.
      for_each_field<R>([&](const auto& f, std::size_t idx) {
        using M = typename std::remove_cvref_t<decltype(f)>::Member;
        if (!result || ended) return;
        auto has = r.next_element(first);
        if (!has) {
          result = std::unexpected(std::move(has.error()));
          return;
        }
        // For `[1]` and three fields, this is reached with `idx` 1 and `read` 1. `ended` then
        // stops the later fields from asking for another element after the array has closed.
        if (!*has) {
          ended = true;
          result = finish_positional<R>(rec, idx, read);
          return;
        }
        auto m = decode_text<M>(r);
        if (!m) {
          result = std::unexpected(std::move(m.error()));
          return;
        }
        rec.*(f.member) = std::move(*m);
        ++read;
      });
      return result;
    }();
    r.leave();
    auto closed = r.end_seq();
    if (visited && !closed) visited = std::unexpected(std::move(closed.error()));
  } else {
    return std::unexpected(r.peek_invalid_type(expected_struct<R>()));
  }
  // Errors from the body or the close get their position here, after the closing step. The early
  // returns above do not pass through this call.
  if (!visited) {
    JsonError e = std::move(visited.error());
    r.fix_position(e);
    return std::unexpected(std::move(e));
  }
  return rec;
}

template <class R>
boost::json::value write_record(const R& rec) {
  boost::json::object obj;
  obj.reserve(field_count<R>());
  for_each_field<R>([&](const auto& f, std::size_t) {
    const auto& m = rec.*(f.member);
    // A skipped field leaves no key at all, not a null.
    if (f.skip_on_write(m)) return;
    obj.emplace(f.key, encode(m));
  });
  // `emplace` leaves an existing key alone. A field skipped above has no key in `obj`, so an
  // `extra` entry of that name is written.
  if constexpr (HasExtra<R>) {
    // A declared key already written wins over the same key in `extra`.
    for (const auto& kv : rec.*(RecordInfo<R>::extra)) obj.emplace(kv.key(), kv.value());
  }
  return obj;
}

template <class E>
std::span<const std::string_view> variant_texts() {
  // Static because the returned span points into this array, which must outlive the call. It is
  // built once per enumeration, on first use.
  static const auto texts = [] {
    constexpr auto& vs = EnumInfo<E>::variants;
    std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(vs)>>> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = vs[i].second;
    return out;
  }();
  return texts;
}

template <class E>
std::expected<E, JsonError> enum_from_text(std::string_view s) {
  // Exact comparison in declaration order. Several texts may map to one value: all are accepted
  // here, while writing uses the first pair with that value.
  for (const auto& [value, text] : EnumInfo<E>::variants) {
    if (text == s) return value;
  }
  return std::unexpected(unknown_variant(s, variant_texts<E>()));
}

template <class E>
std::expected<E, JsonError> read_enum_value(const boost::json::value& v) {
  if (const auto* s = v.if_string()) return enum_from_text<E>(std::string_view(*s));
  // Besides a plain string, a variant may come as an object with one key and a null value, such as
  // `{"name": null}`.
  if (const auto* obj = v.if_object()) {
    if (obj->size() != 1) {
      return std::unexpected(invalid_value_text("map", "map with a single key"));
    }
    const auto& kv = *obj->begin();
    auto e = enum_from_text<E>(kv.key());
    if (!e) return e;
    // The variants carry no data, so only null is accepted. The name is checked first, so an
    // unknown variant is reported ahead of a bad payload.
    if (!kv.value().is_null()) return std::unexpected(invalid_type(kv.value(), "unit"));
    return e;
  }
  return std::unexpected(invalid_type(v, "string or map"));
}

// Reads a variant name as an identifier: a string, fixed at the end of the string on failure.
template <class E>
std::expected<E, JsonError> read_variant_name(TextReader& r) {
  auto s = r.read_string();  // invalid type / syntax errors come with their position
  if (!s) {
    // A non-string where the variant name belongs is reported naming "variant identifier".
    return std::unexpected(std::move(s.error()));
  }
  auto e = enum_from_text<E>(*s);
  if (!e) {
    JsonError err = std::move(e.error());
    r.fix_position(err);
    return std::unexpected(std::move(err));
  }
  return e;
}

template <class E>
std::expected<E, JsonError> read_enum_text(TextReader& r) {
  int c = r.skip_ws();
  if (c == '"') return read_variant_name<E>(r);
  if (c == '{') {
    if (auto d = r.enter(); !d) return std::unexpected(std::move(d.error()));
    r.eat();
    int k = r.skip_ws();
    if (k != '"') {
      if (k < 0) return std::unexpected(r.peek_error(syntax::kEofWhileParsingValue));
      return std::unexpected(r.peek_invalid_type("variant identifier"));
    }
    auto e = read_variant_name<E>(r);
    if (!e) return e;
    if (auto colon = r.parse_object_colon(); !colon) return std::unexpected(colon.error());
    if (auto unit = r.read_unit(); !unit) return std::unexpected(std::move(unit.error()));
    r.leave();
    // Only one key is allowed, so a comma here, as in `{"a": null, "b": null}`, is an error, as is
    // anything else but the closing brace.
    int close = r.skip_ws();
    if (close == '}') {
      r.eat();
      return e;
    }
    if (close < 0) return std::unexpected(r.error(syntax::kEofWhileParsingObject));
    return std::unexpected(r.error(syntax::kExpectedSomeValue));
  }
  if (c < 0) return std::unexpected(r.peek_error(syntax::kEofWhileParsingValue));
  // Other input, such as a number or an array, gives a syntax error here, where read_enum_value
  // reports an invalid type.
  return std::unexpected(r.peek_error(syntax::kExpectedSomeValue));
}

}  // namespace record_detail

template <class T>
std::expected<T, JsonError> Codec<T>::read(const boost::json::value& v) {
  if constexpr (Record<T>) {
    return record_detail::read_record_value<T>(v);
  } else {
    return record_detail::read_enum_value<T>(v);
  }
}

template <class T>
std::expected<T, JsonError> Codec<T>::read_text(TextReader& r) {
  // The static_assert in Codec guarantees that a type which is not a record is an enumeration, so
  // the else branch needs no test.
  if constexpr (Record<T>) {
    return record_detail::read_record_text<T>(r);
  } else {
    return record_detail::read_enum_text<T>(r);
  }
}

template <class T>
boost::json::value Codec<T>::write(const T& v) {
  if constexpr (Record<T>) {
    return record_detail::write_record<T>(v);
  } else {
    // The first pair with the value supplies the text, so the order of `variants` decides which
    // spelling is written.
    for (const auto& [value, text] : EnumInfo<T>::variants) {
      if (value == v) return boost::json::string(text);
    }
    return nullptr;  // a value outside the declared variants
  }
}

}  // namespace vevodaz::formats::json
