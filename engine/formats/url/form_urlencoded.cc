/*
 * Cuts the input into pairs and names from values while it is still encoded, then decodes each
 * side, so an escaped "%26" or "%3D" stays data.
 */
#include "engine/formats/url/form_urlencoded.h"

#include "engine/formats/text/utf8.h"
#include "engine/formats/url/percent.h"

namespace vevodaz::formats::url {
namespace {

std::string decode_part(std::string_view raw) {
  std::string plus(raw);
  for (char& c : plus) {
    // Done before percent decoding, so that "%2B" still yields a real plus.
    if (c == '+') c = ' ';
  }
  return text::lossy_utf8(percent_decode(plus));
}

}  // namespace

FormParams decode_form_urlencoded(std::string_view input) {
  FormParams out;
  while (true) {
    const std::size_t amp = input.find('&');
    // Without another "&", amp is npos and the piece is the whole rest.
    const std::string_view piece = input.substr(0, amp);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      std::string name = decode_part(piece.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : decode_part(piece.substr(eq + 1));
      out.insert_or_assign(std::move(name), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    input.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace vevodaz::formats::url
