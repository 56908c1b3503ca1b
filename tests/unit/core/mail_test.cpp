/*
 * Tests the mail helpers: a subject built from the level found in a log message, the SMTP URL and
 * TLS mode chosen from server, port and a TLS flag, header values cleaned and encoded, and a send
 * attempt with no mail server configured. Each test calls the helpers on their own, with no order
 * between them.
 */
#include "core/mail.hpp"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(LogEmailSubject, FollowsTheLevelOfTheMessage) {
  struct Case {
    const char* message;
    const char* subject;
    const char* want;
  };
  // An empty subject becomes [ERROR]. ERROR anywhere in the message wins over WARN, INFO adds no
  // prefix, and the bracketed third argument always ends the subject.
  const Case cases[] = {
      {"[t] INFO [main AVLO Started]", "", "[ERROR][Acme]"},
      {"[t] INFO [main AVLO Started]", "AVLO log", "AVLO log[Acme]"},
      {"[t] ERROR [x failed]", "AVLO log", "[ERROR]AVLO log[Acme]"},
      {"[t] WARN [x odd]", "AVLO log", "[WARN]AVLO log[Acme]"},
      {"[t] WARN [x] ERROR [y]", "S", "[ERROR]S[Acme]"},
      {"[t] INFO [ERROR:]", "S", "S[Acme]"},  // the level needs blanks on both sides
  };
  for (const auto& c : cases) EXPECT_EQ(LogEmailSubject(c.message, c.subject, "Acme"), c.want) << c.message;
}

// Port 465 gives smtps and implicit TLS whether the flag is empty or "true". Other ports use smtp,
// with TLS required only when the flag is the lower-case text "true" ("TRUE" leaves it
// opportunistic), and an IPv6 address is put in brackets.
TEST(ChooseMailTransport, ImplicitTlsOnlyOn465) {
  struct Case {
    const char* server;
    int port;
    const char* ssltls;
    const char* url;
    MailTls tls;
  };
  const Case cases[] = {
      {"mail.example.com", 465, "", "smtps://mail.example.com:465", MailTls::Implicit},
      {"mail.example.com", 465, "true", "smtps://mail.example.com:465", MailTls::Implicit},
      {"mail.example.com", 587, "", "smtp://mail.example.com:587", MailTls::Opportunistic},
      {"mail.example.com", 587, "true", "smtp://mail.example.com:587", MailTls::Required},
      {"mail.example.com", 25, "TRUE", "smtp://mail.example.com:25", MailTls::Opportunistic},
      {"::1", 25, "true", "smtp://[::1]:25", MailTls::Required},
      {"mail.example.com", 0, "", "smtp://mail.example.com:0", MailTls::Opportunistic},
  };
  for (const auto& c : cases) {
    auto t = ChooseMailTransport(c.server, c.port, c.ssltls);
    EXPECT_EQ(t.url, c.url);
    EXPECT_EQ(t.tls, c.tls) << c.url;
  }
}

TEST(EncodeHeaderValue, AsciiStaysNonAsciiBecomesEncodedWords) {
  EXPECT_EQ(EncodeHeaderValue("[ERROR][Acme]"), "[ERROR][Acme]");
  EXPECT_EQ(EncodeHeaderValue("a\r\nBcc: x@y"), "a  Bcc: x@y");  // no header injection
  // Text with bytes outside ASCII becomes a base64 encoded word marked as UTF-8.
  EXPECT_EQ(EncodeHeaderValue("caf\xC3\xA9"), "=?UTF-8?B?Y2Fmw6k=?=");
  // Long values split into several words, never inside a UTF-8 character.
  std::string long_value;
  // Eighty bytes of two-byte characters are too long for one encoded word, so they are split into
  // two words joined by a space, with the split falling between characters.
  for (int i = 0; i < 40; ++i) long_value += "\xC3\xA9";
  std::string enc = EncodeHeaderValue(long_value);
  EXPECT_EQ(enc,
            "=?UTF-8?B?w6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6k=?= "
            "=?UTF-8?B?w6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOp?=");
}

// No configured server counts as success, so a caller reports no error when mail is not set up.
TEST(SendEmailSimple, MissingServerSettingsSendNothingAndReportNoError) {
  // The test binary runs where no avlo.env defines a mail server.
  EXPECT_TRUE(SendEmailSimple("someone@example.com", "<b>x</b>", "s", ""));
}

}  // namespace
}  // namespace core
