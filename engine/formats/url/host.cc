/*
 * Turns the host text of a URL into a Host with a kind and a normalised serialisation, and
 * supplies the texts for URL errors. parse_host branches on the input: bracketed text goes to the
 * IPv6 reader, opaque hosts are only checked and escaped, and the rest is decoded, mapped to
 * ASCII, checked for forbidden characters and then read as IPv4 or kept as a domain. The order
 * matters, because decoding and mapping can produce dots, digits and delimiters that the later
 * steps must see. The ICU handle, made on first use, is the only state kept between calls.
 */
#include "engine/formats/url/host.h"

#include <optional>
#include <vector>

#include <boost/url/ipv6_address.hpp>
#include <fmt/format.h>
#include <unicode/uidna.h>

#include "engine/formats/text/utf8.h"
#include "engine/formats/url/percent.h"

namespace vevodaz::formats::url {
namespace {

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// A "%" seen here has outlived the single round of decoding, as in "%zz" or "%2541", so such a
// domain is refused. Opaque hosts are held to the narrower host set above and may contain "%".
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns at least one part, so callers may use back() unchecked: "" gives one empty part, "a."
// gives "a" and "". The views point into the storage behind `s`.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// The standard's IPv4 number: decimal, "0x"/"0X" hex or "0"-prefixed octal; "0x" alone is 0.
// Values too large for 64 bits saturate (they fail the range checks that follow all the same).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : input) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Hex letters were accepted above whatever the radix, so this test is what refuses "1f"
    // without a prefix and "08" as octal.
    if (digit >= radix) return std::nullopt;
    // Checks for overflow by division, before multiplying. A saturated value stays saturated, but
    // the loop runs on so that a bad digit later in the text still refuses it.
    if (value > (UINT64_MAX - digit) / radix) {
      value = UINT64_MAX;
    } else {
      value = value * radix + digit;
    }
  }
  return value;
}

bool ends_in_a_number(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // An all-digit label counts even when it is no valid number: "09" is bad octal, yet it gives
  // true here, so parse_ipv4 refuses the host instead of it passing as a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::uint32_t, UrlError> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  // One trailing dot is allowed. Any other empty part yields no number below, so "1..2" is
  // refused.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(UrlError::kInvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected(UrlError::kInvalidIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(UrlError::kInvalidIpv4);
  }
  const std::size_t n = numbers.size();
  // The last number fills all the bytes that the earlier ones leave. With n = 4 it must be below
  // 2^8, with n = 1 below 2^32, which is why the shift is done in 64 bits.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - n));
  if (numbers.back() >= limit) return std::unexpected(UrlError::kInvalidIpv4);
  std::uint64_t ipv4 = numbers.back();
  // For "1.2.772" the last number is 0x304 and covers two bytes; adding 1 << 24 and 2 << 16 gives
  // 0x01020304, that is 1.2.3.4.
  for (std::size_t i = 0; i + 1 < n; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

std::expected<Host, UrlError> parse_ipv6(std::string_view input) {
  auto parsed = boost::urls::parse_ipv6_address(boost::urls::string_view(input.data(), input.size()));
  if (!parsed) return std::unexpected(UrlError::kInvalidIpv6);
  const auto bytes = parsed->to_bytes();
  Host host;
  host.kind = Host::Kind::kIpv6;
  for (std::size_t i = 0; i < 8; ++i) {
    // The address bytes are in network order, so 0x01 and 0x02 become the piece 0x0102, written
    // "102".
    host.ipv6[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  }
  host.text = "[" + serialize_ipv6(host.ipv6) + "]";
  return host;
}

// The handle is opened once, under the language's thread-safe static initialisation, and shared
// from then on. A failed open is remembered as null too, so it is not retried and domains that
// need ICU give kIdna.
const UIDNA* uts46() {
  static const UIDNA* idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    const UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                        &err);
    return U_SUCCESS(err) ? made : nullptr;
  }();
  return idna;
}

// The standard's "domain to ASCII" with beStrict false.
std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  bool punycode = false;
  for (auto label : split_dots(domain)) {
    // Labels that start with "xn--" in either case need ICU even in pure ASCII, since their
    // Punycode has to be checked and not merely lower-cased.
    punycode = punycode || (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
                            label[2] == '-' && label[3] == '-');
  }
  if (ascii && !punycode) {
    // UTS #46 without STD3 rules maps ASCII to its lower case and refuses nothing else here.
    std::string out(domain);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  const UIDNA* idna = uts46();
  if (idna == nullptr) return std::unexpected(UrlError::kIdna);
  // Errors that the standard's settings (CheckHyphens and VerifyDnsLength false) do not count.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the length it needs, so the second attempt gets exactly that plus
      // room for a terminator.
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    // A failed call shows in `err`, a bad label only in `info.errors`, so both have to be tested.
    if (U_FAILURE(err) || (info.errors & ~kIgnored) != 0) return std::unexpected(UrlError::kIdna);
    out.resize(static_cast<std::size_t>(n));
    // Mapping can delete every character, for example in a domain made only of soft hyphens. The
    // empty check in parse_host runs before mapping and cannot catch that.
    if (out.empty()) return std::unexpected(UrlError::kIdna);
    return out;
  }
  return std::unexpected(UrlError::kIdna);
}

}  // namespace

std::string_view describe(UrlError error) {
  switch (error) {
    case UrlError::kRelativeWithoutBase: return "relative URL without a base";
    case UrlError::kEmptyHost: return "empty host";
    case UrlError::kInvalidPort: return "invalid port number";
    case UrlError::kInvalidIpv4: return "invalid IPv4 address";
    case UrlError::kInvalidIpv6: return "invalid IPv6 address";
    case UrlError::kInvalidDomainCharacter: return "invalid domain character";
    case UrlError::kIdna: return "invalid international domain name";
  }
  return "invalid URL";
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // Starting from a length of 1 leaves a lone zero piece uncompressed, and the strict comparison
    // keeps the first of two equally long runs.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // Past the first piece, the previous one has already written its ":", so a single colon
      // completes the "::".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  return out;
}

std::expected<Host, UrlError> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::unexpected(UrlError::kInvalidIpv6);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) {
    for (char c : input) {
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
        return std::unexpected(UrlError::kInvalidDomainCharacter);
      }
    }
    Host host;
    host.kind = input.empty() ? Host::Kind::kEmpty : Host::Kind::kOpaque;
    host.text = percent_encode(input, EncodeSet::kC0Control);
    return host;
  }
  if (input.empty()) return std::unexpected(UrlError::kEmptyHost);
  const std::string domain = text::lossy_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ascii.error());
  // Checked after mapping because that step can yield ASCII delimiters, such as "%" from its
  // full-width form.
  for (char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return std::unexpected(UrlError::kInvalidDomainCharacter);
    }
  }
  Host host;
  if (ends_in_a_number(*ascii)) {
    auto ipv4 = parse_ipv4(*ascii);
    if (!ipv4) return std::unexpected(ipv4.error());
    host.kind = Host::Kind::kIpv4;
    host.ipv4 = *ipv4;
    host.text = serialize_ipv4(*ipv4);
    return host;
  }
  host.kind = Host::Kind::kDomain;
  host.text = std::move(*ascii);
  return host;
}

}  // namespace vevodaz::formats::url
