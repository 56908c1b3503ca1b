#pragma once
#include <string>

namespace http {
// The help screen printed by "avlo help": a framed title, then the help text.
std::string HelpTitle();
std::string HelpText();
}  // namespace http
