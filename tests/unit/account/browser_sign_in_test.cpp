// The browser sign-in's own parts: the provider table, the authorization
// URLs, the loopback server and the flow's answers (over real loopback
// sockets, with a token endpoint of the test's own), the token endpoint's
// answers, the display text and the result page.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <vector>

#include "core/account/sign_in_flow.h"
#include "core/account/sign_in_providers.h"
#include "core/base/codec.h"
#include "core/base/text.h"
#include "tests/support/temp_dir.h"

namespace qlm {
namespace {

// Checks the browser sign-in by running table-driven cases over its pure functions and then whole
// flows over loopback. The provider builders and the claims wrapper feed both kinds of test. In
// the flow tests a fixture owns a scripted token endpoint and an HTTP client. A test sets the
// endpoint's answer first, starts a flow with the endpoint's URL in the provider, takes the state
// out of the flow's authorization URL, and brings that state back as a browser's return would. The
// flow then posts the code to the endpoint, and its result is read through wait. The endpoint's
// answer and last request are shared between threads under a mutex.
Provider pkceProvider(std::string tokenURL = "http://127.0.0.1:9/token") {
  Provider p;
  p.ID = "google";
  p.Name = "Google";
  p.AuthURL = "https://auth.example/authorize";
  p.TokenURL = std::move(tokenURL);
  p.ClientID = "client 1";
  p.Scopes = {"openid", "email"};
  p.Loopback = "127.0.0.1";
  return p;
}

// The empty token URL means there is no endpoint to exchange a code at, so a flow with this
// provider has to take its ID token straight from the browser's return. The client ID, loopback
// host and authorization URL stay those of the other builder.
Provider relayProvider() {
  Provider p = pkceProvider("");
  p.ID = "apple";
  p.Name = "Apple";
  p.Relay = true;
  p.Scopes = {"email"};
  return p;
}

// Wraps a claims text as the middle of three dot-separated segments. The outer two are constant,
// so a differing result for two of these tokens comes from the claims alone. The text is not
// checked, which lets a case pass something that is not JSON.
std::string jwt(const std::string& claims) {
  return "eyJhbGciOiJSUzI1NiJ9." + base64UrlEncode(asBytes(claims)) + ".c2ln";
}

TEST(SignInProviders, TablesAreCheckedAndOnlyEntriesWithAClientIDAreOffered) {
  // The built-in table names the three providers without client IDs.
  std::vector<Provider> builtIn = builtInProviders();
  // Stops the test on a wrong size, because the lines below index entries 0 to 2 directly.
  ASSERT_EQ(builtIn.size(), 3u);
  EXPECT_EQ(builtIn[0].ID, "google");
  EXPECT_EQ(builtIn[1].ID, "apple");
  EXPECT_TRUE(builtIn[1].Relay);
  EXPECT_TRUE(builtIn[1].TokenURL.empty());
  EXPECT_EQ(builtIn[2].Loopback, "localhost");
  EXPECT_TRUE(configuredProviders(builtIn).empty());
  // Its own encoding decodes to the same table.
  auto again = decodeProviders(encodeProviders(builtIn));
  ASSERT_TRUE(again) << again.error().message();
  // Compares the two tables by their encoded text, so a field that decoding dropped or changed
  // shows up as a difference in the JSON.
  EXPECT_EQ(encodeProviders(again.value()), encodeProviders(builtIn));

  struct Case {
    std::string json;
    std::string error;  // "" = accepted
  };
  // Kept as a bare object without brackets, so the cases can wrap it once for a valid list and
  // twice for the duplicate-ID error.
  const std::string good =
      R"({"id":"g","name":"G","auth_url":"https://a.example/auth","token_url":"https://a.example/t",)"
      R"("client_id":"c","scopes":["openid"],"loopback":"127.0.0.1"})";
  // The rejected entries each break one rule, and the expected text is the whole message,
  // including the position counted from 1 and the ID. The relay entry shows that a missing
  // token_url is accepted when relay is true, while the same gap without relay is an error.
  const Case cases[] = {
      {"[" + good + "]", ""},
      {R"([{"id":"g","name":"G","auth_url":"http://127.0.0.1:5/a","token_url":"http://localhost:5/t",)"
       R"("client_id":"c","scopes":["openid"],"loopback":"localhost"}])",
       ""},  // plain http on this computer
      {R"([{"id":"a","name":"A","auth_url":"https://a.example/auth","client_id":"c","scopes":["email"],)"
       R"("loopback":"127.0.0.1","relay":true}])",
       ""},
      {R"([{"id":"g","name":"G","auth_url":"http://a.example/auth","token_url":"https://a.example/t",)"
       R"("client_id":"c","scopes":["openid"],"loopback":"127.0.0.1"}])",
       "provider 1: g: auth_url \"http://a.example/auth\" must start with https://"},
      {R"([{"id":"g","name":"G","auth_url":"https://a.example/auth","client_id":"c","scopes":["openid"],)"
       R"("loopback":"127.0.0.1"}])",
       "provider 1: g: token_url \"\" is not an address"},
      {R"([{"id":"g","name":"G","auth_url":"https://a.example/auth","token_url":"https://a.example/t",)"
       R"("client_id":"c","scopes":["openid"],"loopback":"0.0.0.0"}])",
       "provider 1: g: loopback must be \"127.0.0.1\" or \"localhost\""},
      {R"([{"id":"g","name":"G","auth_url":"https://a.example/auth","token_url":"https://a.example/t",)"
       R"("client_id":"c","scopes":[],"loopback":"127.0.0.1"}])",
       "provider 1: g: needs scopes"},
      {"[" + good + "," + good + "]", "provider \"g\" is listed twice"},
      {R"({"id":"g"})", "a list of providers is expected"},
  };
  for (const Case& c : cases) {
    auto t = decodeProviders(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(t) << c.json << ": " << t.error().message();
    } else {
      // Has to stop the test when decoding unexpectedly succeeds, since the next line reads the
      // error.
      ASSERT_FALSE(t) << c.json;
      EXPECT_EQ(t.error().message(), c.error);
    }
  }
}

TEST(SignInProviders, QlmProvidersReplacesTheBuiltInTable) {
  testing::TempDir dir;
  std::string file = dir.sub("providers.json");
  // The stream is a temporary, so it is closed and its text written out at the end of this
  // statement, before the table is read below.
  std::ofstream(file) << R"([{"id":"microsoft","name":"Microsoft","auth_url":"https://m.example/a",)"
                         R"("token_url":"https://m.example/t","client_id":"m1","scopes":["openid"],)"
                         R"("loopback":"localhost"},{"id":"google","name":"Google",)"
                         R"("auth_url":"https://g.example/a","token_url":"https://g.example/t","client_id":"",)"
                         R"("scopes":["openid"],"loopback":"127.0.0.1"}])";
  ::setenv("QLM_PROVIDERS", file.c_str(), 1);
  // Two entries are in the file, but the second has an empty client_id and is filtered out, which
  // leaves one on offer.
  std::vector<Provider> offered = configuredProviders(providerTable());
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].ID, "microsoft");
  // A file that does not check out leaves the built-in table (no client IDs).
  std::ofstream(file) << "[{\"id\":\"x\"}]";
  // The variable still names the same path, so this passes only if the file is read again on this
  // call: a table remembered from the first call would still offer its one entry.
  EXPECT_TRUE(configuredProviders(providerTable()).empty());
  ::unsetenv("QLM_PROVIDERS");
}

// A request head as the browser (or any local program) sends it: what is
// refused at once, how much body is read, and which parameters count.
TEST(SignInFlowParts, RequestHeadsAndFormBodies) {
  struct Case {
    std::string head, body;
    int refusal;  // 0: handed to the flow
    size_t bodyLength;
    std::map<std::string, std::string> params;
  };
  // Starts with a line break so it can be appended directly to a request line. The mixed case and
  // the charset suffix check that the media type is matched without regard to either.
  const std::string form = "\r\nContent-Type: Application/X-WWW-Form-Urlencoded; charset=utf-8";
  // Of a repeated query name the first value counts, and a value with a broken escape is dropped:
  // x=1&x=2&bad=%zz leaves just x=1. A POST gets 413 when its length is missing, is not plain
  // digits (1e3, -1) or is 65537, one more than 64 KiB. In the form case the length 14 covers
  // exactly "state=b&code=c", so the trailing XXX must not reach the code.
  const std::vector<Case> cases = {
      {"GET /?state=s&code=a%2Bb HTTP/1.1\r\nHost: x", "", 0, 0, {{"code", "a+b"}, {"state", "s"}}},
      {"HEAD /?x=1&x=2&bad=%zz HTTP/1.0", "", 0, 0, {{"x", "1"}}},
      {"GET / HTTP/2", "", 400, 0, {}},
      {"GET  / HTTP/1.1", "", 400, 0, {}},
      {"GET /", "", 400, 0, {}},
      {"PUT / HTTP/1.1", "", 405, 0, {}},
      {"POST / HTTP/1.1", "", 413, 0, {}},
      {"POST / HTTP/1.1\r\nContent-Length: 65537", "", 413, 0, {}},
      {"POST / HTTP/1.1\r\nContent-Length: 1e3", "", 413, 0, {}},
      {"POST / HTTP/1.1\r\nContent-Length: -1", "", 413, 0, {}},
      // The body's parameters win over the query's; bytes past the length
      // do not count.
      {"POST /?state=q&keep=1 HTTP/1.1" + form + "\r\ncontent-length: 14", "state=b&code=cXXX", 0, 14,
       {{"code", "c"}, {"keep", "1"}, {"state", "b"}}},
      // A body of another type is read but adds nothing.
      {"POST /?a=1 HTTP/1.1\r\nContent-Length: 3\r\nContent-Type: text/plain", "b=2", 0, 3, {{"a", "1"}}},
  };
  for (const Case& c : cases) {
    LoopbackHead h = parseLoopbackHead(c.head);
    // Called for refused heads too, so adding a body must cope with a head that was not accepted
    // and must leave its refusal status in place.
    addLoopbackBody(h, c.body);
    EXPECT_EQ(h.refusal ? h.refusal->status : 0, c.refusal) << c.head;
    // After a refusal the request is not handed to the flow, so its parameters and path are not
    // compared.
    if (c.refusal) continue;
    EXPECT_EQ(h.bodyLength, c.bodyLength) << c.head;
    EXPECT_EQ(h.req.params, c.params) << c.head;
    EXPECT_EQ(h.req.path, "/") << c.head;
  }
}

TEST(SignInFlowParts, AuthorizationURLsCarryTheirParametersInOrder) {
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  EXPECT_EQ(codeChallenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");  // RFC 7636's example
  struct Case {
    Provider p;
    std::string redirect, state, want;
  };
  // The expected URLs list their parameters sorted by name and form-encoded: "client 1" becomes
  // client+1, n/1 becomes n%2F1, and the two scopes are joined by a space that turns into a plus.
  // The relay URL has no code_challenge and no prompt, although the loop passes a verifier for it
  // as well, and it asks for the ID token in a form post.
  const Case cases[] = {
      {pkceProvider(), "http://127.0.0.1:4242/", "st",
       "https://auth.example/authorize?client_id=client+1&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
       "&code_challenge_method=S256&nonce=n%2F1&prompt=select_account&redirect_uri=http%3A%2F%2F127.0.0.1%3A4242%2F"
       "&response_type=code&scope=openid+email&state=st"},
      {relayProvider(), "https://account.example/v1/app/apple/return", "4242.xyz",
       "https://auth.example/authorize?client_id=client+1&nonce=n%2F1"
       "&redirect_uri=https%3A%2F%2Faccount.example%2Fv1%2Fapp%2Fapple%2Freturn&response_mode=form_post"
       "&response_type=code+id_token&scope=email&state=4242.xyz"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(authorizationURL(c.p, "n/1", c.redirect, c.state, verifier), c.want) << c.p.ID;
  }
  // The argument counts random bytes and the result is text with four characters for three bytes:
  // 24 / 3 * 4 = 32, and 48 / 3 * 4 = 64. Multiples of three need no padding.
  EXPECT_EQ(randToken(24).size(), 32u);
  EXPECT_EQ(randToken(48).size(), 64u);
}

TEST(SignInFlowParts, TokenEndpointAnswers) {
  struct Case {
    int status;
    std::string statusLine, body, token, error;
  };
  // A token counts only together with a success status, so the 500 answer with an id_token is
  // still a failure. For the error text the description goes before the error code, and the status
  // line is the fallback when neither is usable. Values of the wrong JSON type, such as the number
  // 5 or a list, are treated as absent.
  const Case cases[] = {
      {200, "200 OK", R"({"id_token":"h.p.s","access_token":"x"})", "h.p.s", ""},
      {400, "400 Bad Request", R"({"error":"invalid_grant"})", "", "invalid_grant"},
      {400, "400 Bad Request", R"({"error":"invalid_grant","error_description":"Code was used."})", "",
       "Code was used."},
      {200, "200 OK", R"({"access_token":"x"})", "", "token request failed: 200 OK"},
      {502, "502 Bad Gateway", "<html>", "", "token request failed: 502 Bad Gateway"},
      {500, "500 Internal Server Error", R"({"id_token":"h.p.s"})", "",
       "token request failed: 500 Internal Server Error"},
      {200, "200 OK", R"({"id_token":5,"error":["x"]})", "", "token request failed: 200 OK"},
  };
  for (const Case& c : cases) {
    auto r = tokenFromAnswer(HttpAnswer{c.status, c.statusLine, c.body});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.body;
      EXPECT_EQ(r.value(), c.token);
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(SignInFlowParts, DisplayTextComesFromTheTokensClaims) {
  struct Case {
    std::string token, want;
  };
  // A non-empty email wins, then preferred_username, whatever its form. An empty email falls
  // through to the second claim. Anything unreadable gives an empty text and no error: two or four
  // segments, a middle that does not decode, claims that are not JSON, or an email that is a
  // number.
  const Case cases[] = {
      {jwt(R"({"email":"ada@example.test","preferred_username":"ada"})"), "ada@example.test"},
      {jwt(R"({"email":"","preferred_username":"ada@contoso.test"})"), "ada@contoso.test"},
      {jwt(R"({"preferred_username":"ada"})"), "ada"},
      {jwt(R"({"sub":"1"})"), ""},
      {jwt(R"({"email":7})"), ""},
      {jwt("not json"), ""},
      {"a.b", ""},
      {"a.%%%.c", ""},
      {jwt(R"({"email":"a@b.c"})") + ".d", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tokenDisplay(c.token), c.want) << c.token;
}

TEST(SignInFlowParts, ResultPageEscapesItsTexts) {
  LoopbackReply r = resultPage("Not <signed> in", "Tom & \"Jerry's\" <script>");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<title>Not &lt;signed&gt; in</title>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<h1>Not &lt;signed&gt; in</h1>"), std::string::npos);
  EXPECT_NE(r.body.find("<p>Tom &amp; &#34;Jerry&#39;s&#34; &lt;script&gt;</p>"), std::string::npos);
  // Holds for the whole page, so the template itself may not gain a plain script tag without this
  // check failing.
  EXPECT_EQ(r.body.find("<script>"), std::string::npos);
  EXPECT_NE(r.body.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(r.body.find("light dark"), std::string::npos);
  EXPECT_TRUE(sameSecret("abc", "abc"));
  EXPECT_FALSE(sameSecret("abc", "abd"));
  // Inputs of unequal length must compare as different, even when one is the beginning of the
  // other.
  EXPECT_FALSE(sameSecret("abc", "ab"));
}

// A token endpoint on loopback: answers what the test sets and keeps what
// it was sent.
struct TokenEndpoint {
  // Needed because the test sets the answer and reads the last request on its own thread while the
  // server's handler uses both. During an exchange the test thread is blocked inside the flow, so
  // the handler has to run elsewhere.
  Mutex mu;
  LoopbackReply answer GUARDED_BY(mu);
  LoopbackRequest last GUARDED_BY(mu);
  // Declared after the mutex and the two guarded members, so it is destroyed before them. The
  // handler works on those members through the captured pointer, so keep this order.
  std::unique_ptr<LoopbackServer> srv;
  TokenEndpoint() {
    auto s = LoopbackServer::listen(false, [this](const LoopbackRequest& r, StopSignal&) {
      MutexLock lock(mu);
      last = r;
      return answer;
    });
    // A failed listen leaves the pointer null. The fixture's SetUp checks for that before a test
    // asks for the URL, which dereferences it.
    if (s) srv = std::move(s.value());
  }
  std::string url() const { return strf("http://127.0.0.1:%d/token", srv->port()); }
  // The answer stays in force for later requests until it is replaced, so a test sets it before
  // the browser's return that triggers the exchange.
  void set(int status, std::string body) {
    MutexLock lock(mu);
    answer = LoopbackReply{status, "application/json", std::move(body)};
  }
  LoopbackRequest request() {
    MutexLock lock(mu);
    return last;
  }
};

class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(token.srv);
    http = HttpClient::create();
  }
  // Returns null after recording the failure, because a fatal gtest assertion cannot be used in a
  // function that returns a value. Callers therefore assert on the pointer before using it.
  std::unique_ptr<SignInFlow> start(const Provider& p) {
    auto f = SignInFlow::start(p, "nonce-1", "https://account.example/v1/app/apple/return", *http);
    EXPECT_TRUE(f) << f.error().message();
    return f ? std::move(f.value()) : nullptr;
  }
  // Reads one decoded query parameter of a URL. A name that is not there gives an empty string,
  // not a failure, so a comparison in the caller has to catch it.
  static std::string param(const std::string& url, const std::string& key) {
    auto q = parseForm(url.substr(url.find('?') + 1));
    return q[key];
  }
  // Passing a form makes the request a POST, otherwise it is a GET. A transport failure is
  // recorded and a default answer returned, so the caller's checks on status and body fail without
  // a crash. A test that expects the connection to fail must build its request itself.
  HttpAnswer get(const std::string& url, std::optional<std::string> form = std::nullopt) {
    HttpRequest req;
    req.method = form ? "POST" : "GET";
    req.url = url;
    req.body = form;
    req.contentType = "application/x-www-form-urlencoded";
    auto a = http->send(req, CallContext::within(10s), 1 << 20);
    EXPECT_TRUE(a) << a.error().message();
    return a ? a.value() : HttpAnswer{};
  }
  TokenEndpoint token;
  std::unique_ptr<HttpClient> http;
  // Not fired by the tests here. It is passed where the handler takes a stop signal but the case
  // is not about stopping.
  StopSignal never;
};

TEST_F(FlowTest, HandleAnswersEveryReturnOfTheBrowser) {
  struct Case {
    std::string name;
    bool relay;
    std::string query;  // "%s" is the flow's state
    int tokenStatus;
    std::string tokenBody;
    int status;
    std::string title, message;
    bool ends;
    std::string token, error;
  };
  // Just the wrong state leaves the flow open, so a stray request cannot end a sign-in that is
  // under way. The page and the flow's error may differ: without a code the page explains it in a
  // sentence, while the error reads "no authorisation code". Every page, failures included, has
  // status 200.
  const Case cases[] = {
      {"wrong state", false, "state=nope&code=c", 200, "", 200, "Sign-in did not match", "Start again from Quillmoor.",
       false, "", ""},
      {"error with description", false, "state=%s&error=access_denied&error_description=The+user+said+no.", 200, "",
       200, "Not signed in", "The user said no.", true, "", "The user said no."},
      {"error alone", false, "state=%s&error=access_denied", 200, "", 200, "Not signed in", "access_denied", true, "",
       "access_denied"},
      {"no code", false, "state=%s", 200, "", 200, "Not signed in", "The provider did not return a code.", true, "",
       "no authorisation code"},
      {"exchange succeeds", false, "state=%s&code=the-code", 200, R"({"id_token":"h.p.s"})", 200, "Signed in",
       "You can close this tab and go back to Quillmoor.", true, "h.p.s", ""},
      {"exchange refused", false, "state=%s&code=the-code", 400, R"({"error":"invalid_grant"})", 200, "Not signed in",
       "invalid_grant", true, "", "invalid_grant"},
      {"relay with id_token", true, "state=%s&id_token=h.p.s&code=apple-code", 200, "", 200, "Signed in",
       "You can close this tab and go back to Quillmoor.", true, "h.p.s", ""},
      {"relay without id_token", true, "state=%s&code=apple-code", 200, "", 200, "Not signed in",
       "The provider did not return a sign-in.", true, "", "no ID token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    token.set(c.tokenStatus, c.tokenBody);
    auto flow = start(c.relay ? relayProvider() : pkceProvider(token.url()));
    ASSERT_TRUE(flow);
    std::string state = param(flow->url(), "state");
    std::string query = c.query;
    // The encoder writes name=value, so an empty name yields "=" plus the encoded state, and
    // dropping the first character leaves the value alone. A state "a/b" would give "=a%2Fb" and
    // then "a%2Fb". Encoding matters because the query is parsed as a form right after.
    if (size_t at = query.find("%s"); at != std::string::npos)
      query.replace(at, 2, formEncode({{"", state}}).substr(1));
    // Calls the handler directly, without a socket for the browser's side. With a code and a token
    // URL the call makes the exchange with the test's endpoint before it returns, so the result is
    // ready on the next lines.
    LoopbackReply r = flow->handle(LoopbackRequest{"GET", "/", parseForm(query)}, never);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, resultPage(c.title, c.message).body);
    EXPECT_EQ(flow->finished(), c.ends);
    // An open flow has no result yet. Waiting on it would run into the deadline and finish it with
    // an error.
    if (!c.ends) continue;
    FlowResult res = flow->wait(CallContext::within(1s));
    EXPECT_EQ(res.token, c.token);
    EXPECT_EQ(res.err ? res.err->message() : "", c.error);
    // In the relay case the return carries both a token and a code. The token is the result, and
    // the code has to stay readable from the flow.
    if (c.relay && !c.token.empty()) EXPECT_EQ(flow->code(), "apple-code");
    // Selects the successful exchange: the relay cases have an empty token body, and the refused
    // exchange answers without an id_token.
    if (!c.relay && c.tokenBody.find("id_token") != std::string::npos) {
      // The exchange sent the client, the code, the verifier and the same
      // redirect URI, as a form.
      auto sent = token.request().params;
      EXPECT_EQ(sent["client_id"], "client 1");
      EXPECT_EQ(sent["code"], "the-code");
      EXPECT_EQ(sent["grant_type"], "authorization_code");
      EXPECT_EQ(sent["redirect_uri"], flow->redirect());
      // The verifier is seen here for the first time, since the authorization URL carries just its
      // hash. Hashing what was sent must give that same challenge, or a real provider would refuse
      // the exchange.
      EXPECT_EQ(codeChallenge(sent["code_verifier"]), param(flow->url(), "code_challenge"));
      EXPECT_EQ(sent.count("client_secret"), 0u);
    }
  }
}

TEST_F(FlowTest, LoopbackServerOverRealSockets) {
  token.set(200, R"({"id_token":"h.p.s"})");
  Provider p = pkceProvider(token.url());
  p.Loopback = "localhost";
  auto flow = start(p);
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->redirect(), strf("http://localhost:%d/", flow->port()));
  EXPECT_EQ(param(flow->url(), "redirect_uri"), flow->redirect());
  // Connects by address although the redirect says localhost, so the outcome does not depend on
  // how this machine resolves the name.
  std::string base4 = strf("http://127.0.0.1:%d", flow->port());
  // The browser's favicon request: 404, the flow goes on.
  HttpAnswer a = get(base4 + "/favicon.ico");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "404 page not found\n");
  EXPECT_FALSE(flow->finished());
  // A wrong state over [::1] (the same port) keeps the flow.
  if (flow->listensV6()) {
    a = get(strf("http://[::1]:%d/?state=x&code=y", flow->port()));
    EXPECT_NE(a.body.find("Sign-in did not match"), std::string::npos) << a.body;
  }
  EXPECT_FALSE(flow->finished());
  // The real return, as a form POST: signed in.
  std::string state = param(flow->url(), "state");
  a = get(base4 + "/", formEncode({{"state", state}, {"code", "c1"}}));
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("<h1>Signed in</h1>"), std::string::npos) << a.body;
  FlowResult r = flow->wait(CallContext::within(1s));
  EXPECT_EQ(r.token, "h.p.s");
  // A reload shows the result again while the server is open; the result
  // stays.
  a = get(base4 + "/?state=" + state + "&code=c1");
  EXPECT_NE(a.body.find("<h1>Signed in</h1>"), std::string::npos) << a.body;
  // Waiting again on a finished flow returns the stored result, and the repeated return above must
  // not have replaced it.
  EXPECT_EQ(flow->wait(CallContext::within(1s)).token, "h.p.s");
  // 500 ms after the finish the server is closed.
  std::this_thread::sleep_for(900ms);
  // Built by hand because the fixture's get helper records a failed connection as a test failure,
  // and here the failure is what is wanted. The 900 ms pause leaves 400 ms beyond the server's
  // closing time.
  HttpRequest req;
  req.method = "GET";
  req.url = base4 + "/";
  EXPECT_FALSE(http->send(req, CallContext::within(2s), 1024));
}

TEST_F(FlowTest, PagesAreNeitherCachedNorReferred) {
  auto flow = start(pkceProvider(token.url()));
  ASSERT_TRUE(flow);
  // Raw HTTP, to see the headers as sent.
  std::string cmd = strf("curl -s -i http://127.0.0.1:%d/ 2>/dev/null", flow->port());
  // The -i option puts the response headers into curl's standard output, which is what the pipe
  // reads. The pages can then be checked for headers that the fixture's answer is not used for
  // here.
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int rc = ::pclose(f);
  // Skips when the command failed and printed nothing, as it does where curl is not installed. A
  // failure with some output still goes on to the header checks.
  if (rc != 0 && out.empty()) GTEST_SKIP() << "no curl";
  EXPECT_NE(out.find("Cache-Control: no-store\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Referrer-Policy: no-referrer\r\n"), std::string::npos) << out;
  // The request had no state at all, and like a wrong one it must leave the flow waiting.
  EXPECT_FALSE(flow->finished());
}

TEST_F(FlowTest, FinishCountsOnceAndWaitEndsWithItsContext) {
  auto flow = start(pkceProvider(token.url()));
  ASSERT_TRUE(flow);
  // Nothing returns to this flow, so the wait runs out after 50 ms. Running out also finishes the
  // flow with the deadline error, which is why the later finish with a token is ignored and the
  // second wait reports the same error.
  FlowResult r = flow->wait(CallContext::within(50ms));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "context deadline exceeded");
  flow->finish("late", std::nullopt);
  EXPECT_EQ(flow->wait(CallContext::within(1s)).err->message(), "context deadline exceeded");

  auto second = start(pkceProvider(token.url()));
  ASSERT_TRUE(second);
  StopSignal stop;
  stop.fire();
  // The deadline is the largest time point, so just the stop signal can end this wait. It was
  // fired beforehand, so wait has to notice a signal that is already set, not merely one that
  // fires while it is waiting.
  EXPECT_EQ(second->wait(CallContext{Clock::time_point::max(), &stop}).err->message(), kSignInCancelled);
}

}  // namespace
}  // namespace qlm
