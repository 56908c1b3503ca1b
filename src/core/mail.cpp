/*
 * Sends HTML mail through libcurl, over SMTP or SMTPS, and builds the pieces of a log
 * notification. sendlogemail makes the body and subject from the settings and calls
 * SendEmailSimple once for each recipient. SendEmailSimple reads the server settings from avlo.env
 * and picks the URL and TLS mode with ChooseMailTransport. It then encodes the headers with
 * EncodeHeaderValue and attaches the body as a MIME part. Each libcurl handle is owned by a
 * unique_ptr with CurlDeleter, so every early return frees it. GlobalInit runs before the first
 * easy handle is created.
 */
#include "core/mail.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "core/console.hpp"
#include "core/settings.hpp"
#include "core/startup.hpp"
#include "core/text.hpp"

namespace core {
namespace {

// One deleter for the three libcurl handle kinds: overloading picks the matching free call, so
// each unique_ptr alias below releases its handle on every return path.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_mime* m) const { curl_mime_free(m); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using MimePtr = std::unique_ptr<curl_mime, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, CurlDeleter>;

// Appends one line to the list; false when it cannot grow (out of memory).
bool Append(SlistPtr& list, const std::string& line) {
  // When libcurl returns null the old list is left unchanged, so list still owns it and frees it
  // later.
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  // The list so far is part of the grown one: hand it over without freeing it.
  list.release();
  // reset frees the previous pointer without comparing it to the new one, and curl_slist_append
  // returns the existing head of a non-empty list, hence the release first.
  list.reset(grown);
  return true;
}

// curl_global_init must run once before any easy handle is used; call_once makes concurrent first
// senders wait for that single call.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A settings value from avlo.env; an unreadable file reads as empty, never as a value.
std::string MailSetting(const std::string& key) {
  auto v = EnvLookup(key, "avlo.env");
  return v ? *v : std::string();
}

// The Date header value in local time, with weekday, day, month name, year, time and numeric UTC
// offset; localtime_r fills a local tm, so concurrent sends share no static state.
std::string RfcDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %z", &tm);
  return buf;
}

// Standard Base64 with '=' padding, three input bytes to four characters. Example: "Ma" leaves two
// bytes, whose 6-bit groups 19, 22 and 4 give "TWE", and one '=' pads it to "TWE=".
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // i is where the full triples stopped: one or two bytes may remain, and none remaining adds
  // nothing.
  if (i + 1 == in.size()) {
    unsigned n = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace

// ERROR is checked before WARN, so a message holding both gets the ERROR tag; an empty subject
// ignores the message. Example: subject "Alert", company "C" and a message with " WARN " give
// "[WARN]Alert[C]".
std::string LogEmailSubject(std::string_view jsonmessage, std::string_view subject, std::string_view company) {
  std::string c(company);
  if (subject.empty()) return "[ERROR][" + c + "]";
  std::string s(subject);
  if (jsonmessage.find(" ERROR ") != std::string_view::npos) return "[ERROR]" + s + "[" + c + "]";
  if (jsonmessage.find(" WARN ") == std::string_view::npos) return s + "[" + c + "]";
  return "[WARN]" + s + "[" + c + "]";
}

MailTransport ChooseMailTransport(std::string_view server, int port, std::string_view smtp_ssltls) {
  std::string host(server);
  // An IPv6 literal needs brackets inside a URL.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  std::string where = host + ":" + std::to_string(port);
  // Port 465 means implicit TLS whatever SMTP_SSLTLS says; only the exact text "true" makes
  // STARTTLS mandatory on other ports.
  if (port == 465) return {"smtps://" + where, MailTls::Implicit};
  return {"smtp://" + where, smtp_ssltls == "true" ? MailTls::Required : MailTls::Opportunistic};
}

// Carriage returns and line feeds become spaces before anything else, so a value cannot add header
// lines; a value that is then all printable ASCII is returned as it is.
std::string EncodeHeaderValue(std::string_view value) {
  std::string clean;
  bool plain = true;
  for (char ch : value) {
    if (ch == '\r' || ch == '\n') ch = ' ';
    auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u >= 0x7f) plain = false;
    clean += ch;
  }
  if (plain) return clean;
  // Encoded words of at most 45 bytes each, cut between UTF-8 characters.
  std::string out;
  size_t i = 0;
  while (i < clean.size()) {
    // 45 bytes encode to 60 Base64 characters, so a word with its 12-character wrapper stays
    // within RFC 2047's limit of 75.
    size_t end = std::min(clean.size(), i + 45);
    while (end < clean.size() && end > i + 1 && (static_cast<unsigned char>(clean[end]) & 0xC0) == 0x80) --end;
    if (!out.empty()) out += ' ';
    out += "=?UTF-8?B?" + Base64(std::string_view(clean).substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

void sendlogemail(const std::string& jsonmessage) {
  const auto& s = settings();
  std::string body = jsonmessage + "<br><br>" + s.LOGSENDTOEMAILFOOTER;
  std::string subject = LogEmailSubject(jsonmessage, s.LOGSENDTOEMAILSSUBJECT, s.COMPANYNAME);
  for (std::string_view address : Split(s.LOGSENDTOEMAILS, ',')) {
    auto sent = SendEmailSimple(std::string(address), body, subject, "");
    // A failed send has printed its own ERROR line; the next recipient is still tried.
    if (!sent) continue;
  }
}

Result<void> SendEmailSimple(const std::string& sendto, const std::string& msgbody, const std::string& subject,
                             const std::string& attachfile) {
  std::string server = MailSetting("MAILSERVER");
  std::string port = MailSetting("MAILPORT");
  std::string from = MailSetting("FROMADDR");
  std::string ssltls = MailSetting("SMTP_SSLTLS");
  std::string username = MailSetting("SMTP_USERNAME");
  std::string password = MailSetting("SMTP_PASSWORD");
  // Loaded into the environment by the reads above.
  std::string cafile = GetEnv("MAILCAFILE");
  // Without server, port and sender no connection is tried; the check prints an ERROR line.
  if (server.empty() || port.empty() || from.empty()) {
    Err("SendEmailSimple  Cannot connect to mailserver. Enter value for mailserver and mailport and fromaddr in "
        "AVLO.ENV");
    return {};
  }

  // Every later failure goes through here: it prints the ERROR line and returns the same text as
  // the failure detail.
  auto fail = [](const std::string& text) -> Result<void> {
    Err("SendEmailSimple Cannot connect to mailserver - " + text);
    return Fail(text);
  };

  GlobalInit();
  CurlPtr curl(curl_easy_init());
  if (!curl) return fail("cannot create the mail client");
  CURL* c = curl.get();
  MailTransport transport = ChooseMailTransport(server, Atoi(port), ssltls);

  // During perform libcurl writes its detailed message here; the buffer is a local, so it outlives
  // curl_easy_perform.
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Stops libcurl from using signals for its timeouts, which matters in a multithreaded process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, transport.url.c_str());
  // Opportunistic tries STARTTLS and goes on in plain text if the server lacks it; Implicit and
  // Required demand encryption for the whole session.
  curl_easy_setopt(c, CURLOPT_USE_SSL,
                   transport.tls == MailTls::Opportunistic ? static_cast<long>(CURLUSESSL_TRY)
                                                           : static_cast<long>(CURLUSESSL_ALL));
  // The server's certificate is always checked, for the MAILSERVER name.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!cafile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, cafile.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(kDefaultClientTimeoutSeconds));
  if (!username.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
  }
  std::string mail_from = "<" + username + ">";
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, mail_from.c_str());
  // libcurl does not copy string lists, so rcpt and headers must live until perform returns; as
  // locals they do.
  SlistPtr rcpt;
  if (!Append(rcpt, "<" + sendto + ">")) return fail("cannot build the message: out of memory");
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());

  SlistPtr headers;
  if (!Append(headers, "Date: " + RfcDate()) || !Append(headers, "From: " + EncodeHeaderValue(username)) ||
      !Append(headers, "To: " + EncodeHeaderValue(sendto)) ||
      !Append(headers, "Subject: " + EncodeHeaderValue(subject)))
    return fail("cannot build the message: out of memory");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  // The body is the first part, quoted-printable so that long lines and UTF-8 pass SMTP's line
  // limits; an attachment follows as a base64 part read from the named file.
  MimePtr mime(curl_mime_init(c));
  curl_mimepart* text = curl_mime_addpart(mime.get());
  curl_mime_data(text, msgbody.data(), msgbody.size());
  curl_mime_type(text, "text/html; charset=UTF-8");
  curl_mime_encoder(text, "quoted-printable");
  if (!attachfile.empty()) {
    curl_mimepart* file = curl_mime_addpart(mime.get());
    if (curl_mime_filedata(file, attachfile.c_str()) != CURLE_OK) return fail("cannot attach " + attachfile);
    curl_mime_encoder(file, "base64");
  }
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // Prefers libcurl's specific text and falls back to the generic text for the code when the
    // buffer stayed empty.
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return fail(detail);
  }
  return {};
}

}  // namespace core
