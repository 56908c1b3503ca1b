#include "http/help.hpp"
namespace http {
std::string HelpTitle() { return ""; }
std::string HelpText() { return ""; }
}  // namespace http
