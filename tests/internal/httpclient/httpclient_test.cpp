#include "internal/httpclient/httpclient.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/common/buildinfo.hpp"
#include "internal/httpclient/loopback_server.hpp"
#include "support/scratch.hpp"

namespace wyrl::httpclient {
namespace {

using wyrl::testing::LoopbackServer;

TEST(RequestBuilders, HeadersOfEachBuilder) {
  const std::string ua = "wyrl/" + buildinfo::Version();
  auto plain = NewPlainRequest("PUT", "https://h.example/up?sig=1", "");
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->Headers.empty());

  auto r = NewRequest("GET", "http://h.example/x", "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->GetHeader("user-agent"), ua);
  EXPECT_EQ(r->GetHeader("Authorization"), "");

  auto a = NewAuthRequest("GET", "http://h.example/x", "tok", "");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->GetHeader("User-Agent"), ua);
  EXPECT_EQ(a->GetHeader("Authorization"), "Bearer tok");
  EXPECT_EQ(a->GetHeader("Content-Type"), "");

  auto j = NewJSONAuthRequest("POST", "http://h.example/x", "tok", "{}");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->GetHeader("Authorization"), "Bearer tok");
  EXPECT_EQ(j->GetHeader("Content-Type"), "application/json");
  EXPECT_EQ(j->Body, "{}");
}

TEST(RequestBuilders, RejectsWhatCannotBeSent) {
  struct Case {
    const char* method;
    const char* url;
    const char* want;
  } cases[] = {
      {"GET", "localhost:4000/api", "\"localhost:4000/api\": Unsupported URL scheme"},
      {"GET", "ftp://h.example/x", "unsupported protocol scheme \"ftp\""},
      {"GET", "file:///etc/passwd", "unsupported protocol scheme \"file\""},
      {"GET", "", "parse"},
      {"BAD METHOD", "http://h.example/", "invalid method"},
      {"", "http://h.example/", "invalid method"},
  };
  for (const auto& c : cases) {
    auto r = NewRequest(c.method, c.url, "");
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos)
        << c.url << ": " << r.error().message();
  }
}

TEST(HttpText, EncodingHelpers) {
  EXPECT_EQ(FormEncode({{"b", "x y"}, {"a", "1/2&3=4"}, {"c", "~._-"}}),
            "a=1%2F2%263%3D4&b=x+y&c=~._-");
  EXPECT_EQ(QueryEscape("http://127.0.0.1:80/cb"), "http%3A%2F%2F127.0.0.1%3A80%2Fcb");
  EXPECT_EQ(QueryEscape("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-AMZ-meta-foo"), "X-Amz-Meta-Foo");
  EXPECT_EQ(CanonicalHeaderKey("bad header"), "bad header");
  struct {
    const char* in;
    const char* out;
  } redact[] = {
      {"https://s3.example/b/k?X-Amz-Signature=abc&X-Amz-Credential=x", "https://s3.example/b/k"},
      {"http://user:secret@h.example:4000/p#frag", "http://h.example:4000/p"},
      {"http://h.example?sig=1", "http://h.example"},
      {"http://h.example/a@b/c", "http://h.example/a@b/c"},
  };
  for (const auto& c : redact) EXPECT_EQ(RedactURL(c.in), c.out);
}

// What a handler saw of one request.
struct Seen {
  std::mutex mu;
  std::string method, body;
  httplib::Headers headers;
  void record(const httplib::Request& req) {
    std::lock_guard lock(mu);
    method = req.method;
    body = req.body;
    headers = req.headers;
  }
  bool has(const std::string& name) {
    std::lock_guard lock(mu);
    return headers.count(name) > 0;
  }
  std::string get(const std::string& name) {
    std::lock_guard lock(mu);
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

TEST(ClientDo, SendsOnlyTheRequestsHeadersAndBody) {
  LoopbackServer s;
  Seen seen;
  s.srv().Post("/json", [&](const httplib::Request& req, httplib::Response& res) {
    seen.record(req);
    res.status = 201;
    res.set_header("X-Reply", "yes");
    res.set_content("created", "text/plain");
  });
  s.Start();

  auto req = NewJSONAuthRequest("POST", s.url() + "/json", "tok", R"({"a":1})");
  ASSERT_TRUE(req.has_value());
  auto resp = Client().Do(*req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->Status, 201);
  EXPECT_EQ(resp->Body, "created");
  EXPECT_EQ(resp->GetHeader("x-reply"), "yes");
  EXPECT_EQ(seen.body, R"({"a":1})");
  EXPECT_EQ(seen.get("Content-Type"), "application/json");
  EXPECT_EQ(seen.get("Authorization"), "Bearer tok");
  EXPECT_EQ(seen.get("User-Agent"), "wyrl/" + buildinfo::Version());
  EXPECT_FALSE(seen.has("Accept"));

  // A plain form post carries no user agent and only the named type.
  auto form = NewPlainRequest("POST", s.url() + "/json", "a=1");
  ASSERT_TRUE(form.has_value());
  ASSERT_TRUE(Client().Do(*form).has_value());
  EXPECT_FALSE(seen.has("User-Agent"));
  EXPECT_FALSE(seen.has("Content-Type"));
  EXPECT_FALSE(seen.has("Authorization"));
}

TEST(ClientDo, StreamsABodyWithItsDeclaredLength) {
  LoopbackServer s;
  Seen seen;
  s.srv().Put("/up", [&](const httplib::Request& req, httplib::Response& res) {
    seen.record(req);
    res.status = 204;
  });
  s.srv().Post("/up", [&](const httplib::Request& req, httplib::Response& res) {
    seen.record(req);
    res.status = 200;
  });
  s.Start();

  for (const char* method : {"PUT", "POST"}) {
    std::string data(300000, 'x');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    size_t off = 0;
    auto req = NewPlainRequest(method, s.url() + "/up", "");
    ASSERT_TRUE(req.has_value());
    req->ContentLength = static_cast<int64_t>(data.size());
    req->Reader = [&](char* buf, size_t n) -> Result<size_t> {
      n = std::min(n, data.size() - off);
      std::memcpy(buf, data.data() + off, n);
      off += n;
      return n;
    };
    auto resp = Client().Do(*req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(seen.method, method);
    EXPECT_EQ(seen.get("Content-Length"), "300000");
    EXPECT_FALSE(seen.has("Transfer-Encoding"));
    EXPECT_EQ(seen.body, data);
  }

  // A reader failure ends the exchange with that failure.
  auto req = NewPlainRequest("PUT", s.url() + "/up", "");
  req->ContentLength = 10;
  req->Reader = [](char*, size_t) -> Result<size_t> { return fail("read /f: Input/output error"); };
  auto resp = Client().Do(*req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(resp.error().message().find("read /f: Input/output error"), std::string::npos);
}

TEST(ClientDo, AnswersAreBoundedAndRedirectsNotFollowed) {
  LoopbackServer s;
  std::atomic<int> followed{0};
  s.srv().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100000, 'b'), "text/plain");
  });
  s.srv().Get("/redirect",
              [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/target"); });
  s.srv().Get("/target", [&](const httplib::Request&, httplib::Response&) { ++followed; });
  s.Start();

  auto req = NewAuthRequest("GET", s.url() + "/big", "tok", "");
  req->MaxResponseBody = 4096;
  auto resp = Client().Do(*req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(resp->Body, std::string(4096, 'b'));
  EXPECT_TRUE(resp->Truncated);

  auto red = NewAuthRequest("GET", s.url() + "/redirect", "tok", "");
  resp = Client().Do(*red);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->Status, 302);
  EXPECT_EQ(followed.load(), 0);
}

TEST(ClientDo, TransportFailuresNameTheUrlWithoutItsQuery) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/upload/x?sig=SECRETSIG";
  auto req = NewPlainRequest("PUT", url, "data");
  auto resp = Client().Do(*req);
  ASSERT_FALSE(resp.has_value());
  const std::string& msg = resp.error().message();
  EXPECT_TRUE(msg.starts_with("Put \"http://127.0.0.1:")) << msg;
  EXPECT_NE(msg.find("/upload/x\": "), std::string::npos) << msg;
  EXPECT_EQ(msg.find("SECRETSIG"), std::string::npos) << msg;
}

TEST(ClientDo, RefusesHeadersThatWouldSplitTheRequest) {
  LoopbackServer s;
  std::atomic<int> received{0};
  s.srv().Put("/u", [&](const httplib::Request&, httplib::Response& res) {
    ++received;
    res.status = 200;
  });
  s.Start();
  struct Case {
    Header header;
    std::string reason;
  };
  const Case cases[] = {
      {{"X-Meta", "a\r\nX-Injected: 1"}, "invalid header field value for \"X-Meta\""},
      {{"X-Meta", "a\nX-Injected: 1"}, "invalid header field value for \"X-Meta\""},
      {{"X-Meta", "a\rb"}, "invalid header field value for \"X-Meta\""},
      {{"X-Meta", std::string("a\0b", 3)}, "invalid header field value for \"X-Meta\""},
      {{"X-Meta\r\nX-Injected", "1"}, "invalid header field name \"X-Meta\\r\\nX-Injected\""},
      {{"X Meta", "1"}, "invalid header field name \"X Meta\""},
      {{"", "1"}, "invalid header field name \"\""},
  };
  for (const auto& c : cases) {
    auto req = NewPlainRequest("PUT", s.url() + "/u?sig=SECRETSIG", "data");
    ASSERT_TRUE(req.has_value());
    req->Headers.push_back(c.header);
    auto resp = Client().Do(*req);
    ASSERT_FALSE(resp.has_value()) << c.reason;
    const std::string& msg = resp.error().message();
    EXPECT_EQ(msg, "Put \"" + s.url() + "/u\": net/http: " + c.reason);
    EXPECT_EQ(msg.find("X-Injected: 1"), std::string::npos) << msg;
  }
  EXPECT_EQ(received.load(), 0);
  // A value with a tab and non-ASCII text is an ordinary header.
  auto req = NewPlainRequest("PUT", s.url() + "/u", "data");
  req->Headers.push_back({"X-Meta", "a\tb caf\u00e9"});
  auto resp = Client().Do(*req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(received.load(), 1);
}

TEST(ClientDo, AStalledAnswerIsAbandoned) {
  LoopbackServer s;
  std::atomic<bool> release{false};
  s.srv().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 100 && !release; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    res.set_content("late", "text/plain");
  });
  s.Start();
  Client c(ClientOptions{.Timeout = std::chrono::milliseconds(0),
                         .ConnectTimeout = std::chrono::seconds(5),
                         .StallTime = std::chrono::seconds(1)});
  auto resp = c.Do(*NewRequest("GET", s.url() + "/slow", ""));
  release = true;
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().message().starts_with("Get \"" + s.url() + "/slow\": "))
      << resp.error().message();
}

TEST(ClientDo, DeadlinesEndTheExchangeAndAPassedOneSendsNothing) {
  using namespace std::chrono_literals;
  LoopbackServer s;
  std::atomic<bool> release{false};
  std::atomic<int> received{0};
  s.srv().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    ++received;
    for (int i = 0; i < 400 && !release; ++i) std::this_thread::sleep_for(50ms);
    res.set_content("late", "text/plain");
  });
  s.Start();
  struct Lift {
    std::atomic<bool>& release;
    ~Lift() {
      SetProcessDeadline(NoDeadline);
      release = true;
    }
  } lift{release};
  // No limit of the client's own: only a deadline can end these exchanges
  // before the server's 20 s stall does.
  const Client c(ClientOptions{.Timeout = 0ms, .ConnectTimeout = 30s, .StallTime = 60s});
  const std::string url = s.url() + "/slow?sig=secret";
  for (bool processWide : {false, true}) {
    SCOPED_TRACE(processWide ? "process deadline" : "request deadline");
    auto req = NewRequest("GET", url, "");
    const auto start = std::chrono::steady_clock::now();
    if (processWide) {
      SetProcessDeadline(start + 1s);
    } else {
      req->Deadline = start + 1s;
    }
    auto resp = c.Do(*req);
    SetProcessDeadline(NoDeadline);
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(is(resp.error(), ErrDeadlineExceeded)) << resp.error().message();
    EXPECT_TRUE(
        resp.error().message().starts_with("Get \"" + s.url() + "/slow\": deadline exceeded"))
        << resp.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the stall outlasted the deadline";
  }

  // A deadline that has passed sends nothing at all.
  const int before = received.load();
  SetProcessDeadline(std::chrono::steady_clock::now() - 1ms);
  auto resp = c.Do(*NewRequest("GET", url, ""));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(is(resp.error(), ErrDeadlineExceeded));
  EXPECT_EQ(received.load(), before);
}

TEST(ClientDo, TrustComesFromSslCertFile) {
  testing::ScratchDir dir;
  auto cert = testing::WriteSelfSignedCert(dir.path());
  LoopbackServer s(cert);
  s.srv().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("fine", "text/plain");
  });
  s.Start();
  const std::string url = "https://" + s.hostPort() + "/ok";
  {
    testing::ScopedEnv noFile("SSL_CERT_FILE", std::nullopt);
    testing::ScopedEnv noBundle("CURL_CA_BUNDLE", std::nullopt);
    auto resp = Client().Do(*NewRequest("GET", url, ""));
    ASSERT_FALSE(resp.has_value());
    EXPECT_NE(resp.error().message().find("TLS certificate verification failed"), std::string::npos)
        << resp.error().message();
  }
  for (const char* var : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    testing::ScopedEnv noFile("SSL_CERT_FILE", std::nullopt);
    testing::ScopedEnv trust(var, cert.certPath);
    auto resp = Client().Do(*NewRequest("GET", url, ""));
    ASSERT_TRUE(resp.has_value()) << var << ": " << resp.error().message();
    EXPECT_EQ(resp->Body, "fine");
  }
}

}  // namespace
}  // namespace wyrl::httpclient
