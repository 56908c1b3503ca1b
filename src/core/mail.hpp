#pragma once
// Log notifications by e-mail. The only code that sees libcurl is mail.cpp.
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace core {

// Sends the JSON log message to every address of LOGSENDTOEMAILS (split at ",").
void sendlogemail(const std::string& jsonmessage);

// Sends one HTML e-mail, with an optional attachment, through the server named in
// avlo.env (MAILSERVER, MAILPORT, FROMADDR, SMTP_SSLTLS, SMTP_USERNAME, SMTP_PASSWORD,
// and the optional MAILCAFILE: an extra CA file trusted besides the system roots).
Result<void> SendEmailSimple(const std::string& sendto, const std::string& msgbody, const std::string& subject,
                             const std::string& attachfile);

// The pieces below are exposed for tests.

// Subject of a log notification from the message, LOGSENDTOEMAILSSUBJECT and COMPANYNAME.
std::string LogEmailSubject(std::string_view jsonmessage, std::string_view subject, std::string_view company);

enum class MailTls { Implicit, Required, Opportunistic };
struct MailTransport {
  std::string url;  // smtps://server:465 or smtp://server:port
  MailTls tls;
};
// Port 465 speaks TLS from the first byte; any other port starts plain and upgrades
// with STARTTLS, which is mandatory when SMTP_SSLTLS is "true".
MailTransport ChooseMailTransport(std::string_view server, int port, std::string_view smtp_ssltls);

// A header value as RFC 2047 encoded words when it holds anything but printable ASCII;
// line breaks never survive into a header.
std::string EncodeHeaderValue(std::string_view value);

}  // namespace core
