// Personal data in request text: e-mail addresses, mainland-China mobile numbers, resident identity
// card numbers, bank card numbers and IPv4 addresses, without their common look-alikes (SSH and Git
// targets, digit runs inside longer numbers, loopback and wildcard addresses).
//
//   std::vector<Finding> found;
//   find_personal_data("mail a@b.io from 10.1.2.3", found);   // Email, then Ip
#pragma once

#include <string_view>
#include <vector>

#include "engine/proxy/privacy_filter/labels.h"

namespace vevodaz::proxy::privacy_filter {

// Appends the personal-data findings of `text`, pass by pass (e-mail, phone, identity card, IPv4,
// bank card), each pass left to right. A pass whose trigger byte ("@", a digit, ".") is absent
// costs one byte scan.
void find_personal_data(std::string_view text, std::vector<Finding>& out);

// Whether a digit string passes the Luhn check.
bool luhn_valid(std::string_view digits);

}  // namespace vevodaz::proxy::privacy_filter
