// Percent-encoding as the URL standard defines it: the encode sets the URL parser uses and the
// byte-wise percent-decoder.
//
//   std::string out;
//   append_percent_encoded(out, '"', EncodeSet::kFragment);   // out == "%22"
//   percent_decode("a%2Fb%zz");                                // "a/b%zz": a bad escape stays
//
// Encoding works on bytes: every byte above 0x7E is always encoded, so UTF-8 text comes out as
// its escaped bytes. Hex digits are written in upper case.
#pragma once

#include <string>
#include <string_view>

namespace vevodaz::formats::url {

enum class EncodeSet {
  kC0Control,     // C0 controls and every byte above 0x7E
  kFragment,      // kC0Control and space " < > `
  kQuery,         // kC0Control and space " # < >
  kSpecialQuery,  // kQuery and '
  kPath,          // kQuery and ? ^ ` { }
  kUserinfo,      // kPath and / : ; = @ [ \ ] |
};

// Whether `byte` is escaped in `set`.
bool in_encode_set(unsigned char byte, EncodeSet set);
// Appends `byte`, escaped as "%XX" when it is in `set`.
void append_percent_encoded(std::string& out, unsigned char byte, EncodeSet set);
// Every byte of `text` through append_percent_encoded.
std::string percent_encode(std::string_view text, EncodeSet set);
// "%" followed by two hex digits becomes that byte; any other "%" is kept as it is. Never fails;
// the result is bytes (not necessarily UTF-8).
std::string percent_decode(std::string_view text);

}  // namespace vevodaz::formats::url
