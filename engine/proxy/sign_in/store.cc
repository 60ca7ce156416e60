#include "engine/proxy/sign_in/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include "engine/formats/text/utf8.h"

namespace vevodaz::proxy::providers::sign_in {

namespace {

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The "charset" parameter of a media type, unquoted; none when absent.
std::optional<std::string_view> charset_of(std::string_view content_type) {
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    content_type.remove_prefix(at + 1);
    at = content_type.find(';');
    const std::string_view parameter = content_type.substr(0, at);
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos || !iequals(trim_blanks(parameter.substr(0, equals)), "charset")) continue;
    std::string_view value = trim_blanks(parameter.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

// A charset name as the registry writes them. ICU reads a name holding a path separator as a
// converter file to load, so a name from the network is only passed on in this form.
bool is_charset_name(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// ICU's own substitution writes U+001A for a bad single byte in some charsets; an error text
// gets U+FFFD, as for bad UTF-8.
void substitute_replacement_character(const void*, UConverterToUnicodeArgs* args, const char*, std::int32_t,
                                      UConverterCallbackReason reason, UErrorCode* status) {
  if (reason > UCNV_IRREGULAR) return;  // close, reset or clone: nothing to write
  static constexpr UChar kReplacement = 0xFFFD;
  *status = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, status);
}

// `bytes` decoded by ICU's converter `name` into UTF-8 (unconvertible bytes become U+FFFD); none
// when ICU has no such converter.
std::optional<std::string> convert_to_utf8(std::string_view bytes, const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* from = ucnv_open(name.c_str(), &status);
  if (U_FAILURE(status) || from == nullptr) return std::nullopt;
  ucnv_setToUCallBack(from, substitute_replacement_character, nullptr, nullptr, nullptr, &status);
  UConverter* to = ucnv_open("UTF-8", &status);
  if (U_FAILURE(status) || to == nullptr) {
    ucnv_close(from);
    return std::nullopt;
  }
  // Every input byte yields at most one UTF-16 unit's worth of output, at most 3 UTF-8 bytes (a
  // supplementary character takes 4 bytes for at least 2 input bytes).
  std::string out(bytes.size() * 3 + 4, '\0');
  char* target = out.data();
  const char* source = bytes.data();
  ucnv_convertEx(to, from, &target, out.data() + out.size(), &source, bytes.data() + bytes.size(), nullptr, nullptr,
                 nullptr, nullptr, true, true, &status);
  ucnv_close(to);
  ucnv_close(from);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(target - out.data()));
  return out;
}

bool form_safe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

void append_form_encoded(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (form_safe(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
}

}  // namespace

std::filesystem::path temporary_path(const std::filesystem::path& path, const Clock& clock) {
  const auto since = clock.utc_now().time_since_epoch();
  const auto nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  std::string name = path.filename().string();
  name += fmt::format(".tmp.{}", nanos);
  return path.parent_path() / name;
}

std::expected<void, std::string> write_owner_only(const std::filesystem::path& path, std::string_view bytes,
                                                  const Clock& clock) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return std::unexpected(std::string("无效的存储路径"));
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(ec.message());
  if (path.filename().empty()) return std::unexpected(std::string("无效的存储文件名"));

  const std::filesystem::path temp = temporary_path(path, clock);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(system_text(errno));  // not ours: left alone
  auto fail = [&](int error) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(system_text(error));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  // A creation mask can only have taken bits away; put back exactly owner read and write.
  if (::fchmod(fd, 0600) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(system_text(error));
  }
  if (::close(fd) != 0) return std::unexpected(system_text(errno));
  return {};
}

std::string status_text(unsigned status) {
  const auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status));
  std::string_view phrase(reason.data(), reason.size());
  if (phrase == "<unknown-status>") phrase = "<unknown status code>";
  return fmt::format("{} {}", status, phrase);
}

std::string body_text(std::string_view bytes, std::optional<std::string_view> content_type) {
  const auto charset = content_type ? charset_of(*content_type) : std::nullopt;
  if (charset && is_charset_name(*charset) && !iequals(*charset, "utf-8") && !iequals(*charset, "utf8")) {
    if (auto converted = convert_to_utf8(bytes, std::string(*charset))) return formats::text::lossy_utf8(*converted);
  }
  return formats::text::lossy_utf8(bytes);
}

std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    append_form_encoded(out, name);
    out.push_back('=');
    append_form_encoded(out, value);
  }
  return out;
}

std::int64_t unix_ms(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.utc_now().time_since_epoch()).count();
}

std::string rfc3339_nanos_z(std::int64_t ms, std::int64_t fallback_ms) {
  using namespace std::chrono;
  auto format = [](std::int64_t value) -> std::optional<std::string> {
    const sys_time<milliseconds> t{milliseconds(value)};
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const int y = static_cast<int>(ymd.year());
    if (y < 0 || y > 9999) return std::nullopt;
    const hh_mm_ss<milliseconds> hms{t - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", y, static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                       hms.seconds().count(), hms.subseconds().count() * 1000000);
  };
  // Years outside the calendar's range cannot be written; so far out, "now" is the honest stamp.
  if (ms > -62167219200000 && ms < 253402300800000) {
    if (auto text = format(ms)) return *text;
  }
  return format(fallback_ms).value_or("1970-01-01T00:00:00.000000000Z");
}

}  // namespace vevodaz::proxy::providers::sign_in
