/*
 * Tests the request form layer. QueryUnescape decodes percent and plus escapes. ParseForm gathers
 * the query pairs, then the urlencoded bodies of non-GET requests, into key-to-values lists.
 * BindForm copies the first non-empty value of each field into caller variables and checks
 * integers. ParseAndBind is checked against that two-step path, and Preamble against the 400
 * replies it writes. The route table, Dispatch's exception handling and NotAvailable are checked
 * against their fixed answers.
 */
#include "http/form.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "http/busy.hpp"
#include "http/endpoints.hpp"
#include "http/routes.hpp"

namespace http {
namespace {

// Builds a GET on /training; tests change the method, body and content type when they need a form
// body.
Request Get(std::string query) {
  Request r;
  r.method = "GET";
  r.path = "/training";
  r.query = std::move(query);
  return r;
}

TEST(QueryUnescape, DecodesAndRejectsMalformedEscapes) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: an error naming the bad escape
    const char* error_part;
  };
  // "1%252C2" gives "1%2C2", so escapes are decoded in one pass only. A lone %, a single hex digit
  // or non-hex digits each fail, with the error quoting the bad escape.
  const Case cases[] = {
      {"a%20b", "a b", nullptr},
      {"a+b", "a b", nullptr},
      {"%41%62c", "Abc", nullptr},
      {"caf%C3%A9", "caf\xC3\xA9", nullptr},
      {"", "", nullptr},
      {"plain-text_1.5", "plain-text_1.5", nullptr},
      {"++a+%2B+b%2c%2C", "  a + b,,", nullptr},
      {"1%252C2", "1%2C2", nullptr},
      {"100%", nullptr, "\"%\""},
      {"%4", nullptr, "\"%4\""},
      {"x%zz", nullptr, "\"%zz\""},
      {"%g1", nullptr, "\"%g1\""},
  };
  for (const auto& c : cases) {
    auto r = QueryUnescape(c.in);
    if (c.out != nullptr) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << r.error().message;
    }
  }
}

TEST(ParseForm, KeepsValueOrderAndEmptyValues) {
  // Values keep their arrival order. "b=" and a bare "c" each give one empty value, and the empty
  // piece between && adds no key. Only the value is split at the first '=', so d gets "x=y",
  // leaving four keys.
  auto f = ParseForm(Get("a=1&b=&a=2&&c&d=x%3Dy"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->at("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(f->at("b"), (std::vector<std::string>{""}));
  EXPECT_EQ(f->at("c"), (std::vector<std::string>{""}));
  EXPECT_EQ(f->at("d"), (std::vector<std::string>{"x=y"}));
  EXPECT_EQ(f->size(), 4u);
}

TEST(ParseForm, ReadsFormBodiesOnlyForFormContentAfterTheQuery) {
  Request r = Get("k=query");
  r.method = "POST";
  r.body = "k=body&only=b%21";
  // The content type matches regardless of case and of parameters after ';'. Query values come
  // before body values for the same key.
  r.content_type = "Application/X-WWW-Form-Urlencoded; charset=utf-8";
  auto f = ParseForm(r);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->at("k"), (std::vector<std::string>{"query", "body"}));
  EXPECT_EQ(f->at("only").front(), "b!");

  r.content_type = "application/json";
  f = ParseForm(r);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->count("only"), 0u);

  r.content_type = "application/x-www-form-urlencoded";
  r.method = "GET";  // bodies of GET requests are not forms
  f = ParseForm(r);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->count("only"), 0u);

  r.method = "PUT";
  // A malformed escape in a form body fails the whole parse, as one in the query would.
  r.body = "bad=%x";
  EXPECT_FALSE(ParseForm(r));
}

TEST(BindForm, FirstValueWinsEmptyKeepsDefaultIntegersChecked) {
  struct Case {
    const char* query;
    bool ok;
    const char* text;
    long long number;
    const char* error_part;
  };
  // An empty value keeps the default. An escaped + (%2B) is a valid sign, but a raw + decodes to a
  // space and fails. A value beyond long long fails with its digits named in the message.
  const Case cases[] = {
      {"", true, "dflt", 7, nullptr},
      {"csvfile=a.csv&modelruns=12", true, "a.csv", 12, nullptr},
      {"csvfile=a&csvfile=b&modelruns=3&modelruns=4", true, "a", 3, nullptr},
      {"csvfile=&modelruns=", true, "dflt", 7, nullptr},
      {"modelruns=-5", true, "dflt", -5, nullptr},
      {"modelruns=%2B5", true, "dflt", 5, nullptr},
      {"modelruns=abc", false, "dflt", 7, "\"abc\""},
      {"modelruns=12abc", false, "dflt", 7, "\"12abc\""},
      {"modelruns=1.5", false, "dflt", 7, "\"1.5\""},
      {"modelruns=99999999999999999999", false, "dflt", 7, "99999999999999999999"},
      {"modelruns=%2B-1", false, "dflt", 7, "\"+-1\""},
      {"modelruns=+1", false, "dflt", 7, "\" 1\""},  // + is a space in a query
      {"modelruns=%20", false, "dflt", 7, "\" \""},
  };
  for (const auto& c : cases) {
    std::string text = "dflt";
    long long number = 7;
    auto f = ParseForm(Get(c.query));
    ASSERT_TRUE(f);
    auto r = BindForm(*f, {TextField("csvfile", text), IntField("modelruns", number)});
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.query;
    EXPECT_EQ(text, c.text) << c.query;
    EXPECT_EQ(number, c.number) << c.query;
    if (!c.ok) {
      EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << r.error().message;
    }
  }
}

TEST(BindForm, Int32FieldsRefuseValuesOutsideAnInt) {
  struct Case {
    const char* query;
    bool ok;
    long long number;
  };
  // 4294967297 is 2^32 + 1. A failed bind must leave t at its earlier value 1, and the error must
  // say the value is not a valid integer.
  const Case cases[] = {
      {"t=2147483647", true, 2147483647},   {"t=-2147483648", true, -2147483648LL},
      {"t=2147483648", false, 1},           {"t=4294967297", false, 1},  // would read as 1 in an int
      {"t=-2147483649", false, 1},
  };
  for (const auto& c : cases) {
    long long t = 1;
    auto f = ParseForm(Get(c.query));
    ASSERT_TRUE(f);
    auto r = BindForm(*f, {Int32Field("t", t)});
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.query;
    EXPECT_EQ(t, c.number) << c.query;
    if (!c.ok) {
      EXPECT_NE(r.error().message.find("is not a valid integer"), std::string::npos);
    }
  }
}

TEST(BindForm, StopsAtTheFirstErrorKeepingEarlierFields) {
  std::string a = "x", b = "y";
  long long n = 0;
  auto f = ParseForm(Get("a=1&n=bad&b=2"));
  ASSERT_TRUE(f);
  // BindForm works through the binds in order: a is written, n fails and b is never reached, so b
  // keeps "y".
  auto r = BindForm(*f, {TextField("a", a), IntField("n", n), TextField("b", b)});
  EXPECT_FALSE(r);
  EXPECT_EQ(a, "1");
  EXPECT_EQ(b, "y");
}

// The one-pass binder against parsing the form then binding it: the same fields,
// the same error at the same step, for every case.
TEST(ParseAndBind, BindsAsParseFormThenBindForm) {
  struct Record {
    std::string a, b;
    long long n = 7, m = -1;
    bool operator==(const Record&) const = default;
  };
  // b is bound twice so the comparison also covers a repeated bind of one key.
  auto binds = [](Record& r) {
    return std::vector<Bind>{TextField("a", r.a), IntField("n", r.n), TextField("b", r.b), Int32Field("m", r.m),
                             TextField("b", r.b)};
  };
  const struct {
    const char* query;
    const char* body;
    const char* content_type;
  } cases[] = {
      {"", "", ""},
      {"a=x&n=5&b=y&m=-3", "", ""},
      {"a=1&a=2&n=&n=4&b=&b=z", "", ""},          // first value wins, an empty first keeps the default
      {"%61=decoded+key&n=%2B12&b=%3Cv%3E", "", ""},  // escaped keys and values
      {"a&b=&=x&&n=1", "", ""},                   // a key without '=', an empty key, empty pieces
      {"unknown=%41&a=ok", "", ""},
      {"a=1&n=12x&m=abc", "", ""},                // the first bad integer in the order of binds
      {"m=99999999999&n=nope", "", ""},
      {"a=1&n=5", "n=6&b=body&a=2", "application/x-www-form-urlencoded; charset=utf-8"},
      {"", "a=body&n=x", "application/x-www-form-urlencoded"},
      {"a=1", "b=not-a-form", "text/plain"},
      {"a=%zz&n=bad", "", ""},                    // a malformed escape comes before any binding error
      {"n=bad&unused=%4", "", ""},
      {"%zz=1", "", ""},
      {"a=1", "n=%g1", "application/x-www-form-urlencoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " | " + c.body);
    Request req = Get(c.query);
    // Only cases with a body become POSTs, since GET bodies are never parsed as forms.
    if (*c.body) {
      req.method = "POST";
      req.body = c.body;
      req.content_type = c.content_type;
    }
    Record want, got;
    std::optional<FormError> want_error;
    // Builds the expected outcome. A parse failure is tagged FormStep::Parse and a bind failure
    // FormStep::Bind; otherwise want holds the bound fields.
    auto form = ParseForm(req);
    if (!form) {
      want_error = FormError{FormStep::Parse, form.error().message};
    } else if (auto r = BindForm(*form, binds(want)); !r) {
      want_error = FormError{FormStep::Bind, r.error().message};
    }
    const auto got_binds = binds(got);
    auto r = ParseAndBind(req, got_binds);
    // ParseAndBind must agree on success. On success it must match the fields; on failure it must
    // match both the step and the exact message.
    ASSERT_EQ(r.has_value(), !want_error.has_value()) << (r ? "" : r.error().message);
    if (want_error) {
      EXPECT_EQ(r.error().step, want_error->step);
      EXPECT_EQ(r.error().message, want_error->message);
    } else {
      EXPECT_EQ(got, want);
    }
  }
}

TEST(Preamble, ParseErrorsAnswer400WithoutCorsBindingErrorsWithCors) {
  long long n = 0;
  Response bad_escape;
  // An escape error answers 400 in plain UTF-8 text with no CORS and no extra headers. A binding
  // error also answers 400, but with CORS set and a newline-terminated body.
  EXPECT_FALSE(Preamble(Get("csvfile=%zz"), bad_escape, "training", {IntField("modelruns", n)}));
  EXPECT_EQ(bad_escape.status, 400);
  EXPECT_EQ(bad_escape.body, "invalid URL escape \"%zz\"\n");
  EXPECT_EQ(bad_escape.content_type, "text/plain; charset=utf-8");
  EXPECT_FALSE(bad_escape.cors);
  EXPECT_TRUE(bad_escape.headers.empty());

  Response bad_int;
  EXPECT_FALSE(Preamble(Get("modelruns=abc"), bad_int, "training", {IntField("modelruns", n)}));
  EXPECT_EQ(bad_int.status, 400);
  EXPECT_NE(bad_int.body.find("abc"), std::string::npos);
  EXPECT_EQ(bad_int.body.back(), '\n');
  EXPECT_TRUE(bad_int.cors);

  Response ok;
  Form form;
  // On success Preamble binds the fields and leaves the response unhandled, so the endpoint can
  // answer. It also fills the optional form with every parsed key, bound or not.
  EXPECT_TRUE(Preamble(Get("modelruns=9&x=1"), ok, "training", {IntField("modelruns", n)}, &form));
  EXPECT_EQ(n, 9);
  EXPECT_EQ(form.at("x").front(), "1");
  EXPECT_FALSE(ok.handled);
}

TEST(Replies, CorsHeadersAndTheDoubled400Form) {
  Response r;
  setCors(r);
  EXPECT_TRUE(r.cors);
  EXPECT_TRUE(r.headers.empty());  // written as one entry with the reply

  Response twice;
  // BadRequestTwice writes the message, a newline, then the message again with no final newline.
  BadRequestTwice(twice, "usedeploy: bad");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "usedeploy: bad\nusedeploy: bad");
}

TEST(Routes, TheTenExactPathsInOrderThenOurs) {
  // The ten of the API, then our own.
  const char* expected[] = {"/areyoubusy",   "/training",     "/hyperpredict",          "/algoinfo",
                            "/movetodeploy", "/getalgokeys",  "/torvatraining",         "/avlooptimize",
                            "/torvaanomalytrainavlo", "/torvaanomalypredictavlo", "/leaderboard",
                            "/trainingstatus", "/metrics"};
  auto routes = Routes();
  // The listed paths must be the first entries and in this order; the table must also hold further
  // routes after them.
  ASSERT_GT(routes.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_STREQ(routes[i].path, expected[i]);
    EXPECT_TRUE(routes[i].needs_token) << expected[i];  // "/areyoubusy" is let through by Admit
  }
  // Only the page and its files load without the token; every data endpoint needs it.
  for (const char* open : {"/", "/ui", "/ui/app.js", "/ui/app.css"}) {
    ASSERT_NE(FindRoute(open), nullptr) << open;
    EXPECT_FALSE(FindRoute(open)->needs_token) << open;
  }
  for (const char* data : {"/leaderboard", "/trainingstatus", "/metrics", "/models", "/predictions"}) {
    ASSERT_NE(FindRoute(data), nullptr) << data;
    EXPECT_TRUE(FindRoute(data)->needs_token) << data;
  }
  // Lookup is exact: a shorter prefix, a trailing slash and a different letter case find nothing.
  EXPECT_NE(FindRoute("/training"), nullptr);
  EXPECT_EQ(FindRoute("/train"), nullptr);
  EXPECT_EQ(FindRoute("/training/"), nullptr);
  EXPECT_EQ(FindRoute("/TRAINING"), nullptr);
}

void Throws(const Request&, Response& res) {
  res.body = "partial";
  throw std::runtime_error("boom");
}
void ThrowsInt(const Request&, Response&) { throw 42; }

TEST(Dispatch, AThrowingHandlerFailsOnlyItsRequest) {
  // Both a std::exception and a thrown int must become a handled 500 with a fixed body. That body
  // replaces the partial one written before the throw.
  for (Handler h : {Throws, ThrowsInt}) {
    Route route{"/x", h};
    Response res;
    Dispatch(route, Get(""), res);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "internal error\n");
    EXPECT_TRUE(res.handled);
  }
}

TEST(NotAvailable, AnswersWithoutSettingBusy) {
  // BUSY is read before and after to check that NotAvailable leaves the shared busy flag
  // unchanged.
  int before = BUSY.load();
  Response res;
  endpoints::NotAvailable(Get(""), res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{Error: not available yet}");
  EXPECT_FALSE(res.cors);
  EXPECT_TRUE(res.headers.empty());
  EXPECT_EQ(BUSY.load(), before);
}

}  // namespace
}  // namespace http
