#include "engine/proxy/privacy_filter/pii.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <utility>

#include <re2/re2.h>

#include "engine/proxy/privacy_filter/secrets.h"

namespace vevodaz::proxy::privacy_filter {
namespace {

const RE2& re_email() {
  static const RE2& re = fixed_pattern(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})");
  return re;
}
const RE2& re_phone_cn() {
  static const RE2& re = fixed_pattern(R"((?:\+?86[-)" VEVODAZ_PF_WS R"(]?)?1[3-9][0-9]{9})");
  return re;
}
const RE2& re_id_card() {
  static const RE2& re = fixed_pattern(R"([1-9][0-9]{16}[0-9Xx])");
  return re;
}
const RE2& re_ipv4() {
  static const RE2& re = fixed_pattern(
      R"((?:(?:25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])\.){3}(?:25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9]))");
  return re;
}
const RE2& re_bank_card() {
  static const RE2& re = fixed_pattern(R"([0-9]{13,19})");
  return re;
}
const RE2& re_card_context() {
  static const RE2& re = fixed_pattern(R"((?i)卡号|银行卡|信用卡|储蓄卡|借记卡|(?:bank|credit|debit|payment)[)" VEVODAZ_PF_WS
                               R"(_-]?card|\bcard[)" VEVODAZ_PF_WS R"(_-]?(?:no|num|number)\b)");
  return re;
}

constexpr std::array<std::string_view, 6> kSshCommands = {"ssh ", "scp ", "rsync ", "sftp ", "ssh-copy-id ",
                                                          "ssh-keygen "};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when the byte before `start` or at `end` satisfies `test`.
template <typename Test>
bool touches(std::string_view text, std::size_t start, std::size_t end, Test test) {
  return (start > 0 && test(text[start - 1])) || (end < text.size() && test(text[end]));
}

std::size_t start_of(std::string_view text, const re2::StringPiece& piece) {
  return static_cast<std::size_t>(piece.data() - text.data());
}

void email_pass(std::string_view text, std::vector<Finding>& out, std::vector<SshTarget>* ssh_targets) {
  for_each_match(re_email(), text, [&](const re2::StringPiece* g, int) {
    const std::size_t start = start_of(text, g[0]);
    const std::size_t end = start + g[0].size();
    if (end + 2 <= text.size() && text[end] == ':' && text[end + 1] != '\t' && text[end + 1] != ' ') return;
    const std::size_t newline = start == 0 ? std::string_view::npos : text.rfind('\n', start - 1);
    const std::string_view line = text.substr(newline == std::string_view::npos ? 0 : newline + 1,
                                              start - (newline == std::string_view::npos ? 0 : newline + 1));
    if (std::any_of(kSshCommands.begin(), kSshCommands.end(),
                    [&](std::string_view word) { return line.find(word) != std::string_view::npos; })) {
      if (ssh_targets != nullptr) {
        ssh_targets->push_back({{start, end, FindingKind::Email}, static_cast<std::size_t>(line.data() - text.data())});
      }
      return;
    }
    out.push_back({start, end, FindingKind::Email});
  });
}

void digits_bounded_pass(const RE2& re, FindingKind kind, std::string_view text, std::vector<Finding>& out) {
  for_each_match(re, text, [&](const re2::StringPiece* g, int) {
    const std::size_t start = start_of(text, g[0]);
    const std::size_t end = start + g[0].size();
    if (touches(text, start, end, is_digit)) return;
    out.push_back({start, end, kind});
  });
}

// Strict dotted decimal (no leading zeros); none when a part has one.
std::optional<std::array<int, 4>> parse_ipv4(std::string_view text) {
  std::array<int, 4> parts{};
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    const std::size_t dot = i < 3 ? text.find('.', pos) : text.size();
    const std::string_view part = text.substr(pos, dot - pos);
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    pos = dot + 1;
  }
  return parts;
}

void ipv4_pass(std::string_view text, std::vector<Finding>& out) {
  for_each_match(re_ipv4(), text, [&](const re2::StringPiece* g, int) {
    const std::size_t start = start_of(text, g[0]);
    const std::size_t end = start + g[0].size();
    if (touches(text, start, end, [](char c) { return is_digit(c) || c == '.'; })) return;
    if (auto parts = parse_ipv4(text.substr(start, end - start))) {
      const auto& p = *parts;
      if (p == std::array{0, 0, 0, 0} || p == std::array{255, 255, 255, 255} || p[0] == 127) return;
    }
    out.push_back({start, end, FindingKind::Ip});
  });
}

bool issuer_accepts(int p4, std::size_t length) {
  auto in = [&](int lo, int hi) { return p4 >= lo && p4 <= hi; };
  if (in(4000, 4999) || in(2221, 2720) || in(5100, 5599)) return length == 16;
  if (in(3400, 3499) || in(3700, 3799)) return length == 15;
  if (in(3528, 3589) || p4 == 6011 || p4 == 6013 || in(6200, 6299) || in(6440, 6599) || in(8100, 8199) ||
      in(9555, 9559)) {
    return length >= 16 && length <= 19;
  }
  return false;
}

void bank_card_pass(std::string_view text, std::vector<Finding>& out) {
  for_each_match(re_bank_card(), text, [&](const re2::StringPiece* g, int) {
    const std::size_t start = start_of(text, g[0]);
    const std::size_t end = start + g[0].size();
    if (touches(text, start, end, is_digit)) return;
    const std::string_view digits = text.substr(start, end - start);
    if (!luhn_valid(digits)) return;
    int p4 = 0;
    std::from_chars(digits.data(), digits.data() + 4, p4);
    if (!issuer_accepts(p4, digits.size())) {
      const std::size_t window = char_boundary(text, start >= 30 ? start - 30 : 0);
      const std::string_view before = text.substr(window, start - window);
      if (!RE2::PartialMatch(re2::StringPiece(before.data(), before.size()), re_card_context())) return;
    }
    out.push_back({start, end, FindingKind::BankCard});
  });
}

}  // namespace

bool luhn_valid(std::string_view digits) {
  int sum = 0;
  bool doubled = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int d = *it - '0';
    if (doubled) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    doubled = !doubled;
  }
  return sum % 10 == 0;
}

void find_personal_data(std::string_view text, std::vector<Finding>& out, std::vector<SshTarget>* ssh_targets) {
  if (text.find('@') != std::string_view::npos) email_pass(text, out, ssh_targets);
  if (std::none_of(text.begin(), text.end(), is_digit)) return;
  digits_bounded_pass(re_phone_cn(), FindingKind::Phone, text, out);
  digits_bounded_pass(re_id_card(), FindingKind::IdCard, text, out);
  if (text.find('.') != std::string_view::npos) ipv4_pass(text, out);
  bank_card_pass(text, out);
}

void keep_ssh_targets_of_real_commands(std::string_view text, const std::vector<SshTarget>& targets,
                                       std::vector<Finding>& found) {
  if (targets.empty()) return;
  // The findings by start, with the furthest end reached so far: a span [a, b) overlaps one of
  // them when the furthest end among those starting before b passes a.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  spans.reserve(found.size());
  for (const Finding& f : found) spans.emplace_back(f.start, f.end);
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i) spans[i].second = std::max(spans[i].second, spans[i - 1].second);
  const auto covered = [&](std::size_t a, std::size_t b) {
    auto it = std::lower_bound(spans.begin(), spans.end(), std::make_pair(b, std::size_t{0}));
    return it != spans.begin() && std::prev(it)->second > a;
  };
  // The SSH command words that stand free, by start.
  std::vector<std::pair<std::size_t, std::size_t>> words;
  for (std::string_view word : kSshCommands) {
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
      if (!covered(at, at + word.size())) words.emplace_back(at, at + word.size());
    }
  }
  std::sort(words.begin(), words.end());
  for (const SshTarget& target : targets) {
    bool command = false;
    for (auto it = std::lower_bound(words.begin(), words.end(), std::make_pair(target.line_start, std::size_t{0}));
         it != words.end() && it->first < target.address.start && !command; ++it) {
      command = it->second <= target.address.start;
    }
    if (!command) found.push_back(target.address);
  }
}

}  // namespace vevodaz::proxy::privacy_filter
