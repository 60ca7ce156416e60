/*
 * Parses absolute URLs into their components, writes them back as text and derives their origins.
 * Url::parse first looks in a small per-thread store of earlier results, then hands the text to
 * Parser, which strips it and runs a state machine over its bytes, filling a Url directly as its
 * friend. Hosts go through parse_host, while the other parts are percent-encoded as they are
 * stored, so path() and href() only join pieces. Parser must stay outside the unnamed namespace
 * for the friend declaration in Url to name it.
 */
#include "engine/formats/url/url.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "engine/formats/url/percent.h"

namespace vevodaz::formats::url {

namespace {

// Input bytes are read as unsigned values from 0 to 255, so -1 cannot collide with one. The
// character helpers below take int so that they can be given it.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char lower(int c) { return static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c); }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Compares exactly, so the scheme must already be in lower case, as the parser stores it.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Path segments reach these tests with their escapes intact, so the escaped spellings of a dot
// have to be matched as well, in either case.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

}  // namespace

// The basic URL parser's state machine, without a base URL or a state override.
class Parser {
 public:
  explicit Parser(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
    std::size_t b = 0, e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    for (char c : raw.substr(b, e - b)) {
      if (c != '\t' && c != '\n' && c != '\r') in_.push_back(c);
    }
  }

  // Call once per Parser, since the result is moved out of it. A state that wants the next state
  // to see the same character steps `p` back before the loop advances it. The end of input is
  // handled as one more character, kEof, which lets each state finish what it has buffered.
  std::expected<Url, UrlError> run() {
    enum class State {
      kSchemeStart, kScheme, kNoScheme, kSpecialAuthoritySlashes, kSpecialAuthorityIgnoreSlashes,
      kPathOrAuthority, kAuthority, kHost, kPort, kFile, kFileSlash, kFileHost, kPathStart, kPath,
      kOpaquePath, kQuery, kFragment,
    };
    State state = State::kSchemeStart;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    // Signed, because `p` goes to -1 when the first character is to be read again.
    const auto n = static_cast<std::ptrdiff_t>(in_.size());
    for (std::ptrdiff_t p = 0;; ++p) {
      const int c = p < n ? static_cast<unsigned char>(in_[static_cast<std::size_t>(p)]) : kEof;
      auto remaining_starts_with = [&](char ch) {
        return p + 1 < n && in_[static_cast<std::size_t>(p + 1)] == ch;
      };
      switch (state) {
        case State::kSchemeStart:
          if (is_alpha(c)) {
            buffer.push_back(lower(c));
            state = State::kScheme;
          } else {
            state = State::kNoScheme;
            --p;
          }
          break;
        case State::kScheme:
          if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer.push_back(lower(c));
          } else if (c == ':') {
            url_.scheme_ = std::move(buffer);
            buffer.clear();
            if (url_.scheme_ == "file") {
              state = State::kFile;
            } else if (special()) {
              state = State::kSpecialAuthoritySlashes;
            } else if (remaining_starts_with('/')) {
              state = State::kPathOrAuthority;
              // Skips the "/" just looked at, so kPathOrAuthority starts on the character after
              // it: a second "/" there means an authority, anything else a path.
              ++p;
            } else {
              url_.opaque_path_ = std::string();
              state = State::kOpaquePath;
            }
          } else {
            buffer.clear();
            state = State::kNoScheme;
            // The text so far was not a scheme, so reading restarts at the first character.
            // kNoScheme then refuses it, as there is no base to resolve against.
            p = -1;
          }
          break;
        case State::kNoScheme:
          return std::unexpected(UrlError::kRelativeWithoutBase);
        case State::kSpecialAuthoritySlashes:
          state = State::kSpecialAuthorityIgnoreSlashes;
          if (c == '/' && remaining_starts_with('/')) {
            ++p;
          } else {
            --p;
          }
          break;
        case State::kSpecialAuthorityIgnoreSlashes:
          if (c != '/' && c != '\\') {
            state = State::kAuthority;
            --p;
          }
          break;
        case State::kPathOrAuthority:
          if (c == '/') {
            state = State::kAuthority;
          } else {
            state = State::kPath;
            --p;
          }
          break;
        case State::kAuthority:
          if (c == '@') {
            // An earlier "@" turns out to belong to the credentials, so it is put back in escaped
            // form: "a@b@host" gives the user name "a%40b". The userinfo set leaves "%" alone, so
            // it is not escaped twice.
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (char b : buffer) {
              // Only the first ":" separates user name from password; later ones are escaped into
              // the password. The flag outlives the buffer, so text after a further "@" still goes
              // to the right field.
              if (b == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              append_percent_encoded(password_token_seen ? url_.password_ : url_.username_,
                                     static_cast<unsigned char>(b), EncodeSet::kUserinfo);
            }
            buffer.clear();
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            if (at_sign_seen && buffer.empty()) return std::unexpected(UrlError::kEmptyHost);
            // Goes back to the first character after the last "@", or to the start of the
            // authority, so that kHost reads the host again. The extra 1 offsets the loop's own
            // step.
            p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::kHost;
          } else {
            buffer.push_back(static_cast<char>(c));
          }
          break;
        case State::kHost:
          // Colons inside brackets belong to an IPv6 address, so in "[::1]:8080" only the last one
          // starts the port.
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return std::unexpected(UrlError::kEmptyHost);
            auto host = parse_host(buffer, !special());
            if (!host) return std::unexpected(host.error());
            url_.host_ = std::move(*host);
            buffer.clear();
            state = State::kPort;
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            --p;
            if (special() && buffer.empty()) return std::unexpected(UrlError::kEmptyHost);
            auto host = parse_host(buffer, !special());
            if (!host) return std::unexpected(host.error());
            url_.host_ = std::move(*host);
            buffer.clear();
            state = State::kPathStart;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer.push_back(static_cast<char>(c));
          }
          break;
        case State::kPort:
          if (is_digit(c)) {
            buffer.push_back(static_cast<char>(c));
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            if (!buffer.empty()) {
              std::uint32_t port = 0;
              for (char d : buffer) {
                port = port * 10 + static_cast<std::uint32_t>(d - '0');
                // Tested after each digit, so a long run of digits cannot overflow `port`, while
                // leading zeros do no harm.
                if (port > 65535) return std::unexpected(UrlError::kInvalidPort);
              }
              auto def = default_port(url_.scheme_);
              if (def && *def == port) {
                url_.port_.reset();
              } else {
                url_.port_ = static_cast<std::uint16_t>(port);
              }
              buffer.clear();
            }
            state = State::kPathStart;
            --p;
          } else {
            return std::unexpected(UrlError::kInvalidPort);
          }
          break;
        case State::kFile:
          url_.scheme_ = "file";
          url_.host_ = Host{};
          if (c == '/' || c == '\\') {
            state = State::kFileSlash;
          } else {
            state = State::kPath;
            --p;
          }
          break;
        case State::kFileSlash:
          if (c == '/' || c == '\\') {
            state = State::kFileHost;
          } else {
            state = State::kPath;
            --p;
          }
          break;
        case State::kFileHost:
          if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --p;
            if (is_windows_drive_letter(buffer)) {
              // The drive letter stays in the buffer and becomes the path's first segment.
              state = State::kPath;
            } else if (buffer.empty()) {
              url_.host_ = Host{};
              state = State::kPathStart;
            } else {
              auto host = parse_host(buffer, false);
              if (!host) return std::unexpected(host.error());
              if (host->text == "localhost") host = Host{};
              url_.host_ = std::move(*host);
              buffer.clear();
              state = State::kPathStart;
            }
          } else {
            buffer.push_back(static_cast<char>(c));
          }
          break;
        case State::kPathStart:
          if (special()) {
            state = State::kPath;
            if (c != '/' && c != '\\') --p;
          } else if (c == '?') {
            url_.query_ = std::string();
            state = State::kQuery;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::kFragment;
          } else if (c != kEof) {
            state = State::kPath;
            if (c != '/') --p;
          }
          break;
        case State::kPath:
          if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
            const bool slash = c == '/' || (special() && c == '\\');
            if (is_double_dot(buffer)) {
              shorten_path();
              // A dot segment at the end leaves a trailing slash: "/a/b/.." becomes the segments
              // "a" and "", written "/a/". When a slash follows, the next segment provides it.
              if (!slash) url_.path_.emplace_back();
            } else if (is_single_dot(buffer) && !slash) {
              url_.path_.emplace_back();
            } else if (!is_single_dot(buffer)) {
              // The encode set for paths leaves "|" alone, so a drive written "C|" can still be
              // recognised here and becomes "C:". This applies to the first segment of a file URL
              // only.
              if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
              url_.path_.push_back(buffer);
            }
            buffer.clear();
            if (c == '?') {
              url_.query_ = std::string();
              state = State::kQuery;
            } else if (c == '#') {
              url_.fragment_ = std::string();
              state = State::kFragment;
            }
          } else {
            append_percent_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::kPath);
          }
          break;
        case State::kOpaquePath:
          if (c == '?') {
            url_.query_ = std::string();
            state = State::kQuery;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::kFragment;
          } else if (c == ' ') {
            // A space just before the query or fragment is escaped so that it survives them.
            *url_.opaque_path_ += (remaining_starts_with('?') || remaining_starts_with('#')) ? "%20" : " ";
          } else if (c != kEof) {
            append_percent_encoded(*url_.opaque_path_, static_cast<unsigned char>(c), EncodeSet::kC0Control);
          }
          break;
        case State::kQuery:
          // The query is collected raw and escaped in one go, with "'" escaped only for special
          // schemes.
          if (c == '#' || c == kEof) {
            *url_.query_ += percent_encode(buffer, special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
            buffer.clear();
            if (c == '#') {
              url_.fragment_ = std::string();
              state = State::kFragment;
            }
          } else {
            buffer.push_back(static_cast<char>(c));
          }
          break;
        case State::kFragment:
          if (c != kEof) append_percent_encoded(*url_.fragment_, static_cast<unsigned char>(c), EncodeSet::kFragment);
          break;
      }
      // The run that ends with the pointer on the end of input is the last.
      if (p >= n) break;
    }
    // Reached only when a state accepts the end of input without stepping back.
    return std::move(url_);
  }

 private:
  // Gives false until kScheme has stored the scheme, so it is meaningful only in the states after
  // that.
  bool special() const { return is_special_scheme(url_.scheme_); }

  void shorten_path() {
    if (url_.scheme_ == "file" && url_.path_.size() == 1 && is_normalized_windows_drive_letter(url_.path_[0])) return;
    if (!url_.path_.empty()) url_.path_.pop_back();
  }

  std::string in_;
  Url url_;
};

std::expected<Url, UrlError> Url::parse(std::string_view input) {
  // The proxy reads the same few upstream URLs several times for each request (the base, the
  // target, their authority and whether they are on the loopback interface). Parsing is a pure
  // function of the input, so each thread keeps its last few successful readings of short inputs.
  struct Reading {
    std::string input;
    Url url;
  };
  constexpr std::size_t kKept = 4;
  constexpr std::size_t kLongestKept = 2048;
  thread_local std::array<std::optional<Reading>, kKept> kept;
  thread_local std::size_t next = 0;
  for (const auto& reading : kept) {
    // Compares the raw text, before trimming or lower-casing, so two spellings of one URL take two
    // slots. The caller gets a copy and cannot alter the stored reading.
    if (reading && reading->input == input) return reading->url;
  }
  auto url = Parser(input).run();
  if (url && input.size() <= kLongestKept) {
    // Slots are overwritten in turn, oldest first, and a hit does not extend a reading's stay.
    // Failures are not stored, so a bad input is parsed again each time.
    kept[next] = Reading{std::string(input), *url};
    next = (next + 1) % kKept;
  }
  return url;
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }

std::string Url::path() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    // "u:@h" comes out as "u@h", because an empty password drops its colon, while a password
    // without a user name is written ":pw@".
    if (has_credentials()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += host_->text;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Without a host, a path that starts with an empty segment would begin with "//" and be read
    // back as an authority. The "/." prevents that and disappears again on parsing: "a:/.//b"
    // keeps the segments "" and "b".
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // "file" ends up here as well: it is special but has no default port.
  return std::nullopt;
}

Origin origin_of(const Url& url) {
  const auto& s = url.scheme();
  if (s == "blob") {
    auto inner = Url::parse(url.path());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return origin_of(*inner);
    return Origin{};
  }
  if (s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp") {
    // Each scheme tested above has a default port, so the dereference always finds a value. A
    // scheme added to the test needs an entry in default_port too.
    return Origin{false, s, url.host_text(), *url.port_or_default()};
  }
  return Origin{};
}

bool same_origin(const Origin& a, const Origin& b) {
  // An opaque origin does not even equal itself, so two file URLs with the same text are not of
  // the same origin.
  return !a.opaque && !b.opaque && a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace vevodaz::formats::url
