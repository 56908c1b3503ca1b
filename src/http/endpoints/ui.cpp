// The web page ("/ui") and its script and style sheet, embedded in the binary; "/"
// sends a browser to the page. They hold no data: they load without the access
// token, and the page asks for it when a data call answers 401.
#include "core/text.hpp"
#include "http/endpoints.hpp"
#include "http/web/assets.hpp"

namespace http::endpoints {

namespace {

// True when the If-None-Match header names etag (a list, or "*").
bool Matches(std::string_view header, std::string_view etag) {
  for (std::string_view tag : core::Split(header, ',')) {
    while (!tag.empty() && tag.front() == ' ') tag.remove_prefix(1);
    while (!tag.empty() && tag.back() == ' ') tag.remove_suffix(1);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == etag || tag == "*") return true;
  }
  return false;
}

}  // namespace

void ui(const Request& req, Response& res) {
  const web::Asset* a = web::FindAsset(req.path);
  res.handled = true;
  if (a == nullptr) {
    res.status = 404;
    res.body = "not found\n";
    return;
  }
  res.content_type = std::string(a->content_type);
  res.headers.emplace_back("ETag", std::string(a->etag));
  // The page is asked again each time (cheap with its ETag); the files it names
  // carry their digest in the URL and do not change under it.
  res.headers.emplace_back("Cache-Control", a->immutable ? "public, max-age=31536000, immutable" : "no-cache");
  res.headers.emplace_back("X-Content-Type-Options", "nosniff");
  if (!a->immutable) {
    // Nothing but the page's own script and style; data calls go to this server only.
    res.headers.emplace_back("Content-Security-Policy",
                             "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                             "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
  }
  if (Matches(req.if_none_match, a->etag)) {
    res.status = 304;
    res.body.clear();
    return;
  }
  res.status = 200;
  res.body = std::string(a->body);
}

void home(const Request&, Response& res) {
  res.handled = true;
  res.status = 302;
  res.headers.emplace_back("Location", "/ui");
  res.body = "see /ui\n";
}

}  // namespace http::endpoints
