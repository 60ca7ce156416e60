#include "engine/mode/env_switch.h"

#include <string>
#include <string_view>

#include "engine/core/unicode_text.h"

namespace vevodaz::mode::controller {

SwitchValue env_switch_on(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::bool_: return value.get_bool() ? SwitchValue::On : SwitchValue::Off;
    case boost::json::kind::int64: return value.get_int64() == 0 ? SwitchValue::Off : SwitchValue::On;
    case boost::json::kind::uint64: return value.get_uint64() == 0 ? SwitchValue::Off : SwitchValue::On;
    case boost::json::kind::double_: return value.get_double() == 0.0 ? SwitchValue::Off : SwitchValue::On;
    case boost::json::kind::string: {
      std::string_view text = trim_unicode_whitespace(value.get_string());
      if (text.empty()) return SwitchValue::Off;
      std::string lower(text);
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (lower == "1" || lower == "on" || lower == "yes" || lower == "true") return SwitchValue::On;
      if (lower == "0" || lower == "no" || lower == "off" || lower == "false") return SwitchValue::Off;
      return SwitchValue::NotASwitch;
    }
    default: return SwitchValue::NotASwitch;
  }
}

}  // namespace vevodaz::mode::controller
