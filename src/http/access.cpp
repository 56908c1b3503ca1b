/*
 * Gates requests: while the process-wide token is empty, or for /areyoubusy, Admit lets everything
 * through. Otherwise the token must arrive as a Bearer header or, when none is sent, as the
 * avlotoken query key, and a 401 reply is written on a mismatch. AdmitPath and AdmitPaths answer
 * 403 for paths outside the data root, and HideToken removes the key from logged queries.
 */
#include "http/access.hpp"

#include <array>
#include <cctype>

#include "core/console.hpp"
#include "core/data_root.hpp"
#include "http/form.hpp"
#include "store/crypto.hpp"

namespace http {
namespace {

std::string& Token() {
  static std::string token;
  return token;
}

// The first value of key in a raw query, decoded; "" when absent or malformed.
std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    // Names are decoded before comparing, so an escaped key still matches, and a name that fails
    // to decode skips its pair. For "a=1&avlotoken=x%20y" the result is "x y".
    auto name = QueryUnescape(pair.substr(0, eq));
    if (!name || *name != key) continue;
    if (eq == std::string_view::npos) return {};
    auto value = QueryUnescape(pair.substr(eq + 1));
    return value ? *value : std::string{};
  }
  return {};
}

std::string_view BearerToken(std::string_view header) {
  constexpr std::string_view kScheme = "Bearer ";
  if (header.size() < kScheme.size()) return {};
  for (size_t i = 0; i < kScheme.size(); ++i) {
    // The scheme name is case-insensitive.
    if (std::tolower(static_cast<unsigned char>(header[i])) != std::tolower(static_cast<unsigned char>(kScheme[i]))) {
      return {};
    }
  }
  // Only the case of the scheme is ignored; spaces around the token are trimmed, so "bearer  abc "
  // yields "abc". The view points into header.
  header.remove_prefix(kScheme.size());
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
  return header;
}

}  // namespace

std::string HideToken(std::string_view query) {
  std::string out;
  bool first = true;
  // The <= bound also visits the empty piece after a trailing '&'. Kept pairs stay undecoded, so
  // "a=1&avlotoken=s&b=2" becomes "a=1&b=2".
  for (size_t start = 0; start <= query.size();) {
    auto amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(start, amp - start);
    start = amp + 1;
    auto name = QueryUnescape(pair.substr(0, pair.find('=')));
    if (name && *name == "avlotoken") continue;
    if (!first) out += '&';
    out += pair;
    first = false;
  }
  return out;
}

bool AdmitPath(std::string_view what, const std::string& path, Response& res) {
  auto inside = core::CheckDataPath(what, path);
  if (inside) return true;
  core::Err("request refused - " + inside.error().message);
  res.status = 403;
  res.body = "{Error: " + inside.error().message + "}";
  res.content_type = "text/plain; charset=utf-8";
  res.handled = true;
  return false;
}

bool AdmitPaths(std::initializer_list<NamedPath> paths, Response& res) {
  for (const NamedPath& p : paths)
    if (!AdmitPath(p.what, p.path, res)) return false;
  return true;
}

void SetAccessToken(std::string token) { Token() = std::move(token); }

bool SameSecret(std::string_view given, std::string_view secret) {
  // Comparing digests keeps the time independent of where the texts differ and of
  // the secret's length.
  return store::crypto::SameBytes(store::crypto::Sha256(given), store::crypto::Sha256(secret));
}

bool Admit(std::string_view path, const Request& req, Response& res) {
  const std::string& token = Token();
  if (token.empty() || path == "/areyoubusy") return true;
  std::string_view bearer = BearerToken(req.authorization);
  bool ok = !bearer.empty() ? SameSecret(bearer, token) : SameSecret(QueryValue(req.query, "avlotoken"), token);
  if (ok) return true;
  // Any earlier reply content is dropped; the 401 carries CORS headers and asks for Bearer
  // authentication.
  res = Response{};
  setCors(res);
  res.headers.emplace_back("WWW-Authenticate", "Bearer");
  res.status = 401;
  res.body = "{Error: missing or wrong access token}";
  res.handled = true;
  return false;
}

}  // namespace http
