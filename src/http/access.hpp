#pragma once
// Optional access control: when a token is set, every endpoint but /areyoubusy needs
// it, as "Authorization: Bearer <token>" or as the query key "avlotoken" (browser pages
// cannot send the header under the CORS headers the server announces).
#include <initializer_list>
#include <string>
#include <string_view>

#include "http/types.hpp"

namespace http {

// Sets the token once at start; "" turns the check off.
void SetAccessToken(std::string token);

// True when the request may run. Otherwise writes the 401 reply and returns false.
bool Admit(std::string_view path, const Request& req, Response& res);

// True when path (named by the request as what) lies inside the data root. Otherwise
// writes a 403 reply naming it and returns false.
bool AdmitPath(std::string_view what, const std::string& path, Response& res);

// AdmitPath for each in turn: the reply names the first that lies outside.
struct NamedPath {
  std::string_view what;
  const std::string& path;
};
bool AdmitPaths(std::initializer_list<NamedPath> paths, Response& res);

// The query text without its "avlotoken" pairs, for request dumps.
std::string HideToken(std::string_view query);

// Equal texts, in time that depends only on the given text's length.
bool SameSecret(std::string_view given, std::string_view secret);

}  // namespace http
