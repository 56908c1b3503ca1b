/*
 * Calls the UI endpoint with hand-built Requests and reads back the Responses. It checks that the
 * page names its script and stylesheet by versioned URLs that resolve to served, immutable assets,
 * and that its files mention no outside address. It also checks that conditional requests get 304
 * and that the root redirects to the page. Get fills only method, path and If-None-Match before
 * calling endpoints::ui. Header returns the first value whose name matches exactly, or an empty
 * string when none does.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "http/endpoints.hpp"
#include "http/web/assets.hpp"

namespace {

using http::Request;
using http::Response;

std::string Header(const Response& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return {};
}

Response Get(const std::string& path, const std::string& if_none_match = "") {
  Request req;
  req.method = "GET";
  req.path = path;
  req.if_none_match = if_none_match;
  Response res;
  http::endpoints::ui(req, res);
  return res;
}

TEST(WebPage, ThePageNamesItsFilesByVersionedUrlsThatAreServed) {
  Response page = Get("/ui");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(Header(page, "Cache-Control"), "no-cache");
  EXPECT_NE(Header(page, "Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(page.body.find("{{"), std::string::npos) << "a placeholder was left in the page";
  for (const char* file : {"app.js", "app.css"}) {
    std::smatch m;
    // The version is 16 lowercase hex digits after ?v=. The captured path without the query is
    // what FindAsset and Get receive.
    const std::regex url(std::string("\"(/ui/") + file + ")\\?v=([0-9a-f]{16})\"");
    ASSERT_TRUE(std::regex_search(page.body, m, url)) << file;
    const http::web::Asset* a = http::web::FindAsset(m[1].str());
    ASSERT_NE(a, nullptr) << file;
    EXPECT_TRUE(a->immutable);
    Response r = Get(m[1].str());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, a->body);
    EXPECT_EQ(Header(r, "Cache-Control"), "public, max-age=31536000, immutable");
  }
  // Each asset type gets its own content type with a UTF-8 charset.
  EXPECT_EQ(Get("/ui/app.js").content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(Get("/ui/app.css").content_type, "text/css; charset=utf-8");
  // The page calls our own endpoints and nothing outside this server.
  const http::web::Asset* js = http::web::FindAsset("/ui/app.js");
  // The names are searched with their single quotes, so '/training' is not found inside
  // '/trainingstatus' and each endpoint must appear as its own literal.
  for (const char* endpoint : {"'/models'", "'/predictions'", "'/algoinfo'", "'/hyperpredict'", "'/avlooptimize'",
                               "'/training'", "'/trainingstatus'", "'/leaderboard'"})
    EXPECT_NE(js->body.find(endpoint), std::string_view::npos) << endpoint;
  EXPECT_EQ(js->body.find("/getalgokeys"), std::string_view::npos);
  // No address but the SVG namespace name (an identifier, never fetched).
  for (const http::web::Asset& a : http::web::Assets()) {
    std::string body(a.body);
    const std::string svg_ns = "http://www.w3.org/2000/svg";
    // Each find starts again from the beginning after an erase, so every copy of the namespace
    // string is removed and only other absolute URLs remain for the two checks below.
    for (auto at = body.find(svg_ns); at != std::string::npos; at = body.find(svg_ns)) body.erase(at, svg_ns.size());
    EXPECT_EQ(body.find("http:"), std::string::npos) << a.path;
    EXPECT_EQ(body.find("https:"), std::string::npos) << a.path;
  }
}

TEST(WebPage, ConditionalRequestsAnswer304) {
  const std::string etag = Header(Get("/ui"), "ETag");
  ASSERT_FALSE(etag.empty());
  struct Case {
    std::string header;
    int status;
  };
  // An exact tag, its weak W/ form, the tag inside a list, and * all match. Another tag or no
  // header at all gets the full page.
  for (const Case& c : {Case{etag, 304}, Case{"W/" + etag, 304}, Case{"\"x\", " + etag, 304}, Case{"*", 304},
                        Case{"\"other\"", 200}, Case{"", 200}}) {
    Response r = Get("/ui", c.header);
    EXPECT_EQ(r.status, c.status) << c.header;
    // A 304 carries no body and a 200 does, yet both repeat the same ETag.
    EXPECT_EQ(r.body.empty(), c.status == 304) << c.header;
    EXPECT_EQ(Header(r, "ETag"), etag);
  }
  // Each file has its own tag.
  EXPECT_NE(Header(Get("/ui/app.js"), "ETag"), etag);
}

TEST(WebPage, RootSendsTheBrowserToThePage) {
  Response r;
  http::endpoints::home(Request{}, r);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(Header(r, "Location"), "/ui");
  // Only known asset paths under /ui are served; any other path gets 404.
  EXPECT_EQ(Get("/ui/other.js").status, 404);
}

}  // namespace
