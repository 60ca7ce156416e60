// Reading an env entry as an on/off switch, the way Claude Code reads its feature switches. Used
// when an aggregated Claude form takes switches over from its members.
//
//   env_switch_on(boost::json::value(" Yes "));   // SwitchValue::On
//   env_switch_on(boost::json::value(""));        // SwitchValue::Off
//   env_switch_on(boost::json::value("enabled")); // SwitchValue::NotASwitch
#pragma once

#include <boost/json/value.hpp>

namespace vevodaz::mode::controller {

enum class SwitchValue { On, Off, NotASwitch };

// A boolean as it is; a number: off when zero, else on; a string, trimmed of white space: empty
// is off, "1", "on", "yes", "true" on and "0", "no", "off", "false" off (ASCII case ignored),
// anything else not a switch; null, arrays and objects are not switches.
SwitchValue env_switch_on(const boost::json::value& value);

}  // namespace vevodaz::mode::controller
