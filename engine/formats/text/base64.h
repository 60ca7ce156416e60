// Strict Base64 (RFC 4648): one encoder and one decoder for every alphabet and padding rule the
// engine reads, so that links and icons are judged the same way everywhere.
//
//   auto bytes = base64_decode("aGk=", Base64Alphabet::kStandard, Base64Padding::kRequired);  // "hi"
//   base64_decode("aGk", Base64Alphabet::kStandard, Base64Padding::kForbidden);              // "hi"
//   base64_decode("aGl=", ...);   // refused: the last symbol's spare bits are not zero
//   base64_encode("hi", Base64Alphabet::kUrlSafe, /*pad=*/false);                            // "aGk"
//
// Strict means: only the alphabet's 64 symbols (no white space, no line breaks, no mixing of the
// two alphabets), padding exactly as the rule says (required: canonical "=" to a multiple of four
// and nothing after it; forbidden: no "=" at all), and a last symbol whose unused bits are zero,
// so every byte string has exactly one accepted text per alphabet and rule.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vevodaz::formats::text {

enum class Base64Alphabet : std::uint8_t {
  kStandard,  // "+" and "/"
  kUrlSafe,   // "-" and "_"
};

enum class Base64Padding : std::uint8_t {
  kRequired,   // "=" up to a multiple of four characters, exactly as many as needed
  kForbidden,  // no "=" anywhere
};

// The decoded bytes, or a short English description of the first fault ("invalid symbol ' ' at
// offset 4", "invalid input length", "invalid last symbol 'l' at offset 2", "invalid padding").
[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                                                    Base64Padding padding);

// The Base64 text of `bytes`; with `pad`, "=" up to a multiple of four characters.
std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, bool pad);

}  // namespace vevodaz::formats::text
