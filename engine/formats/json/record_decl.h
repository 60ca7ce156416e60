// Declaring a record or an enumeration for the JSON record framework: RecordInfo, EnumInfo, the
// field list builder and the codec's declaration. A header that declares a record includes only
// this; reading and writing one takes record.h (entry points, value codecs), and the reading code
// itself lives in record_impl.h, compiled once per type (see record.h for the rules and an example).
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/json/fwd.hpp>

#include "engine/formats/json/json_error.h"

namespace vevodaz::formats::json {

class TextReader;

// Specialized per record type: `name` and `fields` (and optionally `extra`).
template <class T>
struct RecordInfo;

// Specialized per enumeration: `variants`, an array of {value, text} pairs in declaration order.
template <class E>
struct EnumInfo;

// Specialized per value type; records and enumerations are handled by the primary template.
template <class T>
struct Codec;

// ---------------------------------------------------------------------------------------------
// Field declarations.

namespace record_detail {
struct NoDefault {};
struct ValueDefault {};  // T{}
template <class Fn>
struct FnDefault {
  Fn fn;
};
struct WriteAlways {};
struct SkipIfNone {};
struct SkipIfEmpty {};
template <class Pred>
struct SkipIf {
  Pred pred;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

inline constexpr std::size_t kMaxAliases = 4;
}  // namespace record_detail

template <class R, class M, class D = record_detail::NoDefault,
          class S = record_detail::WriteAlways>
struct Field {
  using Record = R;
  using Member = M;
  using DefaultPolicy = D;
  using SkipPolicy = S;

  std::string_view key;
  M R::*member;
  D default_policy{};
  S skip_policy{};
  std::array<std::string_view, record_detail::kMaxAliases> aliases{};
  std::size_t alias_count = 0;

  static constexpr bool kOptional = record_detail::is_optional<M>::value;
  static constexpr bool kDefaulted = !std::is_same_v<D, record_detail::NoDefault>;
  static constexpr bool kRequired = !kOptional && !kDefaulted;

  // Absent -> M{} (empty text, false, empty list or map, nullopt).
  constexpr auto defaulted() const {
    return Field<R, M, record_detail::ValueDefault, S>{key, member, {}, skip_policy, aliases,
                                                       alias_count};
  }
  // Absent -> fn().
  template <class Fn>
  constexpr auto defaulted_with(Fn fn) const {
    return Field<R, M, record_detail::FnDefault<Fn>, S>{key, member, {fn}, skip_policy, aliases,
                                                        alias_count};
  }
  // Not written when the member is nullopt (std::optional members only).
  constexpr auto skip_if_none() const {
    static_assert(kOptional, "skip_if_none() needs a std::optional member");
    return Field<R, M, D, record_detail::SkipIfNone>{key, member, default_policy, {}, aliases,
                                                     alias_count};
  }
  // Not written when member.empty().
  constexpr auto skip_if_empty() const {
    return Field<R, M, D, record_detail::SkipIfEmpty>{key, member, default_policy, {}, aliases,
                                                      alias_count};
  }
  // Not written when pred(member) is true.
  template <class Pred>
  constexpr auto skip_if(Pred pred) const {
    return Field<R, M, D, record_detail::SkipIf<Pred>>{key, member, default_policy, {pred},
                                                       aliases, alias_count};
  }
  // A further key text read exactly like the key; never written.
  constexpr Field alias(std::string_view text) const {
    Field f = *this;
    f.aliases[f.alias_count++] = text;
    return f;
  }

  constexpr bool matches(std::string_view k) const {
    if (k == key) return true;
    for (std::size_t i = 0; i < alias_count; ++i) {
      if (k == aliases[i]) return true;
    }
    return false;
  }
  M default_value() const {
    if constexpr (std::is_same_v<D, record_detail::ValueDefault>) {
      return M{};
    } else if constexpr (std::is_same_v<D, record_detail::NoDefault>) {
      return M{};  // optional members only
    } else {
      return M(default_policy.fn());
    }
  }
  bool skip_on_write(const M& value) const {
    if constexpr (std::is_same_v<S, record_detail::SkipIfNone>) {
      return !value.has_value();
    } else if constexpr (std::is_same_v<S, record_detail::SkipIfEmpty>) {
      return value.empty();
    } else if constexpr (std::is_same_v<S, record_detail::WriteAlways>) {
      return false;
    } else {
      return static_cast<bool>(skip_policy.pred(value));
    }
  }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return Field<R, M>{key, member};
}

// ---------------------------------------------------------------------------------------------
// Concepts.

template <class T>
concept Record = requires {
  RecordInfo<T>::name;
  RecordInfo<T>::fields;
};

template <class T>
concept Enumeration = std::is_enum_v<T> && requires { EnumInfo<T>::variants; };

// ---------------------------------------------------------------------------------------------
// Codecs.

// Records and enumerations. The members are defined in record_impl.h and compiled once per type, in
// the .cc that instantiates the type (`template struct Codec<T>;`); a header declaring a record or
// enumeration says `extern template struct Codec<T>;` beside it, so no other file compiles it again.
template <class T>
struct Codec {
  static_assert(Record<T> || Enumeration<T>,
                "no Codec for this type: declare RecordInfo<T>, EnumInfo<T> or Codec<T>");
  static std::expected<T, JsonError> read(const boost::json::value& v);
  static std::expected<T, JsonError> read_text(TextReader& r);
  static boost::json::value write(const T& v);
};

}  // namespace vevodaz::formats::json
