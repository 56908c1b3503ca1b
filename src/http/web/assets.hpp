#pragma once
// The web page's files, embedded in the binary when it is built (embed.cmake makes
// the table from src/http/web/). Nothing of the page is read or fetched at run time.
#include <span>
#include <string_view>

namespace http::web {

struct Asset {
  std::string_view path;          // the path it is served at ("/ui", "/ui/app.js", ...)
  std::string_view content_type;
  std::string_view body;
  std::string_view etag;          // quoted digest of the body
  bool immutable;                 // addressed by a versioned URL: cached for a year
};

// Every embedded file, the page first.
std::span<const Asset> Assets();

// The asset served at path, nullptr when none is.
const Asset* FindAsset(std::string_view path);

}  // namespace http::web
