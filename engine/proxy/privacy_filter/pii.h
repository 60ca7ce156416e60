// Personal data in request text: e-mail addresses, mainland-China mobile numbers, resident identity
// card numbers, bank card numbers and IPv4 addresses, without their common look-alikes (SSH and Git
// targets, digit runs inside longer numbers, loopback and wildcard addresses).
//
//   std::vector<Finding> found;
//   find_personal_data("mail a@b.io from 10.1.2.3", found);   // Email, then Ip
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "engine/proxy/privacy_filter/labels.h"

namespace vevodaz::proxy::privacy_filter {

// Appends the personal-data findings of `text`, pass by pass (e-mail, phone, identity card, IPv4,
// bank card), each pass left to right. A pass whose trigger byte ("@", a digit, ".") is absent
// costs one byte scan.
//
// An address whose line runs an SSH command (an SSH command word stands before it on its line)
// is an SSH target, not personal data: it goes to `ssh_targets` when given, else it is dropped.
// The caller judges it against its other findings (`keep_ssh_targets_of_real_commands`).
struct SshTarget {
  Finding address;
  std::size_t line_start = 0;
};
void find_personal_data(std::string_view text, std::vector<Finding>& out,
                        std::vector<SshTarget>* ssh_targets = nullptr);

// Appends to `found` each of `targets` whose line has no SSH command word outside every finding
// of `found`: a word that is part of a secret or other finding runs no command, and the address
// is personal data after all. So redacting the secret never uncovers the address later.
void keep_ssh_targets_of_real_commands(std::string_view text, const std::vector<SshTarget>& targets,
                                       std::vector<Finding>& found);

// Whether a digit string passes the Luhn check.
bool luhn_valid(std::string_view digits);

}  // namespace vevodaz::proxy::privacy_filter
