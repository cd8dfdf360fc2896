#include "internal/uploader/uploader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "internal/archive/archive.hpp"
#include "internal/auth/fake_idp.hpp"
#include "internal/common/buildinfo.hpp"
#include "internal/common/timeutil.hpp"
#include "internal/credentials/credentials.hpp"
#include "internal/httpclient/loopback_server.hpp"
#include "internal/logger/logger.hpp"
#include "support/scratch.hpp"

namespace wyrl::uploader {
namespace {

// The service side of the upload protocol, in process: upload URLs signed
// with a fixed query, the upload endpoint itself and skeleton posts.
class FakeService {
 public:
  struct Call {
    std::string path;
    httplib::Headers headers;
    std::string body;
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? "" : it->second;
    }
  };

  explicit FakeService(std::set<std::string> tokens) : tokens_(std::move(tokens)) {
    auto& s = server.srv();
    s.Post(R"(/ai-usage/v1/(\w+)/upload-urls)", [this](const auto& req, auto& res) {
      std::lock_guard lock(mu);
      urlCalls.push_back({req.path, req.headers, req.body});
      if (!authorized(req)) return answer(res, 401, R"({"error":"unauthorized"})");
      if (!urlStatuses.empty()) {
        int st = urlStatuses.front();
        urlStatuses.pop_front();
        return answer(res, st, st == 409 ? R"({"error":"stats_mode"})" : "boom");
      }
      const std::string id = std::to_string(urlCalls.size());
      answer(res, 200,
             R"({"upload_url":")" + server.url() + "/upload/" + id +
                 R"(?exp=1&sig=SIGVALUE0123456789","method":"PUT",)" +
                 R"("headers":{"content-type":"application/octet-stream"},"expires_in":900})");
    });
    s.Put(R"(/upload/(\d+))", [this](const auto& req, auto& res) {
      std::lock_guard lock(mu);
      putCalls.push_back({req.path + "?" + query(req), req.headers, req.body});
      answer(res, putStatus, putBody);
    });
    s.Post("/ai-usage/v1/ai-stats/sessions", [this](const auto& req, auto& res) {
      std::lock_guard lock(mu);
      skeletonCalls.push_back({req.path, req.headers, req.body});
      if (!authorized(req)) return answer(res, 401, "expired");
      if (!skeletonStatuses.empty()) {
        int st = skeletonStatuses.front();
        skeletonStatuses.pop_front();
        return answer(res, st, "boom");
      }
      answer(res, 200, R"({"accepted":1})");
    });
    server.Start();
  }

  std::string url() const { return server.url(); }

  testing::LoopbackServer server;
  std::mutex mu;
  std::vector<Call> urlCalls, putCalls, skeletonCalls;
  std::deque<int> urlStatuses, skeletonStatuses;
  int putStatus = 200;
  std::string putBody;

 private:
  bool authorized(const httplib::Request& req) {
    const std::string auth = req.get_header_value("Authorization");
    return auth.starts_with("Bearer ") && tokens_.count(auth.substr(7)) > 0;
  }
  static std::string query(const httplib::Request& req) {
    std::string q;
    for (const auto& [k, v] : req.params) q += (q.empty() ? "" : "&") + k + "=" + v;
    return q;
  }
  static void answer(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
  }
  std::set<std::string> tokens_;
};

class UploaderTest : public ::testing::Test {
 protected:
  testing::ScratchDir dir;
  testing::ScopedEnv cfg{"WYRL_WYRLHAVEN_DIR", dir.file("cfg")};

  std::string makeFile(const std::string& name, size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + 3);
    return dir.write("staging/" + name, data);
  }
  types::Config config(const std::string& url, const std::string& token) {
    types::Config c;
    c.PrimaryURL = url;
    c.BearerToken = token;
    return c;
  }
  void storeLogin(testing::FakeIdP& idp, const std::string& access, const std::string& refresh,
                  const std::string& profile = "") {
    credentials::Credentials c{access,       refresh, common::NowUnix() + 3600, "me@x", "o", "O",
                               idp.domain(), "cid"};
    idp.addRefreshToken(refresh);
    ASSERT_TRUE((profile.empty() ? credentials::Save(c) : credentials::SaveProfile(profile, c))
                    .has_value());
  }
  std::string logText() { return testing::readFile(dir.file("cfg/wyrl.log")); }
};

TEST_F(UploaderTest, UploadURLRequestBody) {
  types::Config c;
  EXPECT_EQ(UploadURLRequestBody("b.tar", 1234, "raw-sync", c),
            R"({"file_name":"b.tar","file_size":1234,"upload_type":"raw-sync"})");
  c.Hostname = "box<1>";
  c.CLIVersion = "1.2.3";
  EXPECT_EQ(UploadURLRequestBody("b.tar", 1234, "raw-sync", c),
            R"({"file_name":"b.tar","file_size":1234,"upload_type":"raw-sync",)"
            R"("hostname":"box\u003c1\u003e","cli_version":"1.2.3"})");
}

TEST_F(UploaderTest, StreamsToPrimaryAndEveryExtraEndpointAndLeavesTheFile) {
  FakeService primary({"P"}), shared({"P"}), own({"E2"});
  const std::string path = makeFile("raw-sync-1-2.tar", 1234);
  const std::string content = testing::readFile(path);
  types::Config c = config(primary.url(), "P");
  c.ExtraEndpoints = {{shared.url(), "", ""}, {own.url(), "E2", "dev"}};

  auto st = UploadFile("claude", path, "raw-sync", c);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // The caller created the file and deletes it: the upload leaves it whole.
  EXPECT_EQ(testing::readFile(path), content);

  for (FakeService* s : {&primary, &shared, &own}) {
    ASSERT_EQ(s->urlCalls.size(), 1u);
    EXPECT_EQ(s->urlCalls[0].path, "/ai-usage/v1/claude/upload-urls");
    EXPECT_EQ(s->urlCalls[0].header("User-Agent"), "wyrl/" + buildinfo::Version());
    EXPECT_EQ(s->urlCalls[0].header("Content-Type"), "application/json");
    EXPECT_EQ(s->urlCalls[0].body,
              R"({"file_name":"raw-sync-1-2.tar","file_size":1234,"upload_type":"raw-sync"})");
    ASSERT_EQ(s->putCalls.size(), 1u);
    const auto& put = s->putCalls[0];
    EXPECT_EQ(put.path, "/upload/1?exp=1&sig=SIGVALUE0123456789");
    EXPECT_EQ(put.body, content);
    EXPECT_EQ(put.header("Content-Length"), "1234");
    EXPECT_EQ(put.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(put.header("Authorization"), "");
    EXPECT_EQ(put.header("User-Agent"), "");
  }
  EXPECT_EQ(shared.urlCalls[0].header("Authorization"), "Bearer P");
  EXPECT_EQ(own.urlCalls[0].header("Authorization"), "Bearer E2");
}

TEST_F(UploaderTest, RejectedTokenIsRefreshedOnceAndCarriedToExtraEndpoints) {
  testing::FakeIdP idp(dir.path());
  storeLogin(idp, "OLD", "r0");
  FakeService primary({"at-1"}), shared({"at-1"});
  const std::string path = makeFile("a.tar", 10);
  types::Config c = config(primary.url(), "OLD");
  c.ExtraEndpoints = {{shared.url(), "", ""}};

  auto st = UploadFile("codex", path, "raw-sync", c);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  ASSERT_EQ(primary.urlCalls.size(), 2u);
  EXPECT_EQ(primary.urlCalls[0].header("Authorization"), "Bearer OLD");
  EXPECT_EQ(primary.urlCalls[1].header("Authorization"), "Bearer at-1");
  ASSERT_EQ(shared.urlCalls.size(), 1u);
  EXPECT_EQ(shared.urlCalls[0].header("Authorization"), "Bearer at-1");
  EXPECT_EQ(idp.calls("/oauth/token").size(), 1u);
  EXPECT_EQ(credentials::Load()->AccessToken, "at-1");
  EXPECT_EQ(credentials::Load()->RefreshToken, "rt-1");
}

TEST_F(UploaderTest, ProfileEndpointRefreshesItsOwnLogin) {
  testing::FakeIdP idp(dir.path());
  storeLogin(idp, "PRIMARY", "r-default");
  storeLogin(idp, "DEV-OLD", "r-dev", "dev");
  FakeService primary({"PRIMARY"}), devEndpoint({"at-1"});
  const std::string path = makeFile("a.tar", 10);
  types::Config c = config(primary.url(), "PRIMARY");
  c.ExtraEndpoints = {{devEndpoint.url(), "DEV-OLD", "dev"}};

  ASSERT_TRUE(UploadFile("claude", path, "raw-sync", c).has_value());
  EXPECT_EQ(devEndpoint.putCalls.size(), 1u);
  EXPECT_EQ(credentials::LoadProfile("dev")->AccessToken, "at-1");
  EXPECT_EQ(credentials::Load()->AccessToken, "PRIMARY");
}

TEST_F(UploaderTest, PrimaryFailuresKeepTheFile) {
  testing::FakeIdP idp(dir.path());
  struct Case {
    const char* name;
    std::string token;  // the token the upload starts with
    bool login;         // a login with refresh token r0 is stored
    std::deque<int> urlStatuses;
    int putStatus;
    std::string want;
    bool blocked;
  };
  const std::string notAuth = "not authenticated \xe2\x80\x94 run 'wyrl auth' to log in";
  const Case cases[] = {
      {"409",
       "P",
       false,
       {409},
       200,
       "requesting upload URL: upload blocked: user is in stats mode",
       true},
      {"401 then 409",
       "OLD",
       true,
       {409},
       200,
       R"(requesting upload URL: upload-urls returned 409 after token refresh: {"error":"stats_mode"})",
       false},
      {"401, refresh fails",
       "OLD",
       false,
       {},
       200,
       R"(requesting upload URL: upload-urls returned 401: {"error":"unauthorized"}; )"
       "token refresh failed: " +
           notAuth,
       false},
      {"500",
       "P",
       false,
       {500},
       200,
       "requesting upload URL: upload-urls returned 500: boom",
       false},
      {"signed URL 403",
       "P",
       false,
       {},
       403,
       "uploading file: upload returned 403: <Error>SignatureDoesNotMatch sig=[REDACTED] for "
       "[REDACTED]</Error>",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(credentials::Delete().has_value());
    if (c.login) storeLogin(idp, "OLD", "r0");
    FakeService s({"P", "at-1", "at-2"});
    s.urlStatuses = c.urlStatuses;
    s.putStatus = c.putStatus;
    s.putBody =
        "<Error>SignatureDoesNotMatch sig=SIGVALUE0123456789 for "
        "exp=1&sig=SIGVALUE0123456789</Error>";
    const std::string path = makeFile("a.tar", 10);
    auto st = UploadFile("claude", path, "raw-sync", config(s.url(), c.token));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(is(st.error(), ErrUploadBlocked), c.blocked);
    EXPECT_TRUE(std::filesystem::exists(path));
  }

  auto missing = UploadFile("claude", dir.file("nope.tar"), "raw-sync", config("http://x", "P"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "stat file: stat " + dir.file("nope.tar") + ": No such file or directory");
}

TEST_F(UploaderTest, SignedURLAcceptedStatusesAndFanOutFailuresOnlyLogged) {
  ASSERT_TRUE(logger::Init(logger::Level::Debug).has_value());
  FakeService primary({"P"}), broken({"P"});
  primary.putStatus = 201;
  broken.urlStatuses = {500};
  const std::string path = makeFile("a.tar", 10);
  types::Config c = config(primary.url(), "P");
  c.ExtraEndpoints = {{broken.url(), "", ""},
                      {"http://127.0.0.1:" + std::to_string(testing::ClosedPort()), "", ""}};
  auto st = UploadFile("cursor", path, "raw-sync-cursordb", c);
  logger::Close();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(std::filesystem::exists(path));
  const std::string log = logText();
  EXPECT_NE(log.find("fan-out upload failed url=" + broken.url() +
                     " err=requesting upload URL: upload-urls returned 500: boom"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("fan-out upload failed url=" + c.ExtraEndpoints[1].URL +
                     " err=requesting upload URL: POST upload-urls: Post \""),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("SIGVALUE"), std::string::npos) << log;
  EXPECT_EQ(log.find("Bearer"), std::string::npos) << log;
}

std::vector<SkeletonSession> sessions(size_t n) {
  std::vector<SkeletonSession> out;
  for (size_t i = 0; i < n; ++i) out.push_back({"s" + std::to_string(i), "", "", "Zg=="});
  return out;
}

size_t sessionCount(const std::string& body) {
  size_t n = 0;
  for (size_t at = 0; (at = body.find("skeleton_gz_b64", at)) != std::string::npos; ++at) ++n;
  return n;
}

TEST_F(UploaderTest, SkeletonsGoInChunksOfFiveHundred) {
  FakeService s({"P"});
  ASSERT_TRUE(PostSkeletons("claude", {}, config(s.url(), "P")).has_value());
  EXPECT_TRUE(s.skeletonCalls.empty());

  ASSERT_TRUE(PostSkeletons("claude", sessions(1001), config(s.url(), "P")).has_value());
  ASSERT_EQ(s.skeletonCalls.size(), 3u);
  EXPECT_EQ(sessionCount(s.skeletonCalls[0].body), 500u);
  EXPECT_EQ(sessionCount(s.skeletonCalls[1].body), 500u);
  EXPECT_EQ(
      s.skeletonCalls[2].body,
      R"({"provider":"claude","sessions":[{"session_id":"s1000","skeleton_gz_b64":"Zg=="}]})");
  EXPECT_EQ(s.skeletonCalls[0].header("Content-Type"), "application/json");

  SkeletonSession full{"id", "2025-01-02T03:04:05Z", "0123456789abcdef", "eA=="};
  s.skeletonCalls.clear();
  ASSERT_TRUE(PostSkeletons("codex", {full}, config(s.url(), "P")).has_value());
  EXPECT_EQ(
      s.skeletonCalls[0].body,
      R"({"provider":"codex","sessions":[{"session_id":"id","recorded_at":)"
      R"("2025-01-02T03:04:05Z","project_hash":"0123456789abcdef","skeleton_gz_b64":"eA=="}]})");

  s.skeletonCalls.clear();
  s.skeletonStatuses = {200, 500};
  auto st = PostSkeletons("claude", sessions(1001), config(s.url(), "P"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "ai-stats post returned 500: boom");
  EXPECT_EQ(s.skeletonCalls.size(), 2u);

  s.skeletonStatuses = {409};
  st = PostSkeletons("claude", sessions(1), config(s.url(), "P"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(is(st.error(), ErrNotInStatsMode));
  EXPECT_EQ(st.error().message(), "backend reports user is not in stats mode");
}

TEST_F(UploaderTest, SkeletonPostRetriesAfterRefreshAndFansOut) {
  testing::FakeIdP idp(dir.path());
  storeLogin(idp, "OLD", "r0");
  FakeService primary({"at-1"}), extra({"at-1"});
  types::Config c = config(primary.url(), "OLD");
  c.ExtraEndpoints = {{extra.url(), "", ""}};
  ASSERT_TRUE(PostSkeletons("claude", sessions(501), c).has_value());
  // Chunk one: rejected, refreshed, retried; chunk two starts with the new token.
  ASSERT_EQ(primary.skeletonCalls.size(), 3u);
  EXPECT_EQ(primary.skeletonCalls[0].header("Authorization"), "Bearer OLD");
  EXPECT_EQ(primary.skeletonCalls[1].header("Authorization"), "Bearer at-1");
  EXPECT_EQ(primary.skeletonCalls[2].header("Authorization"), "Bearer at-1");
  ASSERT_EQ(extra.skeletonCalls.size(), 2u);
  EXPECT_EQ(extra.skeletonCalls[0].header("Authorization"), "Bearer at-1");

  // A 409 on the retry is still the not-in-stats-mode answer.
  FakeService full({"at-2"});
  full.skeletonStatuses = {409};
  auto st = PostSkeletons("claude", sessions(1), config(full.url(), "at-1"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(is(st.error(), ErrNotInStatsMode));
}

TEST(GzipBase64, RoundTripsThroughStandardDecoders) {
  const std::string text = "{\"type\":\"user\"}\n{\"type\":\"assistant\"}\n";
  auto enc = GzipBase64(text);
  ASSERT_TRUE(enc.has_value());
  std::string raw(enc->size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(enc->data()),
                          static_cast<int>(enc->size()));
  ASSERT_GT(n, 0);
  size_t pad = enc->ends_with("==") ? 2 : enc->ends_with("=") ? 1 : 0;
  raw.resize(static_cast<size_t>(n) - pad);
  ASSERT_GE(raw.size(), 10u);
  EXPECT_EQ(raw.substr(0, 3), "\x1f\x8b\x08");
  auto back = archive::Gunzip(raw);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, text);
  EXPECT_EQ(enc->size() % 4, 0u);
}

TEST(UploadFileHeaders, AServiceHeaderWithALineBreakFailsTheUploadAndSendsNothing) {
  testing::ScratchDir dir;
  testing::LoopbackServer server;
  std::atomic<int> puts{0};
  std::string injected;
  server.srv().Post("/ai-usage/v1/claude/upload-urls", [&](const auto&, auto& res) {
    res.set_content(R"({"upload_url":")" + server.url() +
                        R"(/put?sig=x","method":"PUT","headers":{"x-meta":"a\r\nX-Injected: 1"},)"
                        R"("expires_in":60})",
                    "application/json");
  });
  server.srv().Put("/put", [&](const httplib::Request& req, httplib::Response& res) {
    ++puts;
    injected = req.get_header_value("X-Injected");
    res.status = 200;
  });
  server.Start();
  const std::string path = dir.file("raw-sync-1-1.tar");
  dir.write("raw-sync-1-1.tar", "batch bytes");
  types::Config c;
  c.PrimaryURL = server.url();
  c.BearerToken = "P";
  auto st = UploadFile("claude", path, "raw-sync", c);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("invalid header field value for \"X-Meta\""), std::string::npos)
      << st.error().message();
  EXPECT_EQ(puts.load(), 0);
  EXPECT_EQ(injected, "");
  EXPECT_TRUE(std::filesystem::exists(path));  // kept for the next sync
}

// ---- Streaming a large file -------------------------------------------------------
//
// How much memory the upload takes is measured in bench/upload_bench.cpp;
// here the point is that every byte of a file far larger than any buffer
// arrives, with the length declared up front.

TEST(UploadFileStreaming, EveryByteOfALargeFileArrives) {
  constexpr int64_t kSize = int64_t{1} << 30;  // 1 GiB, sparse on disk
  testing::ScratchDir dir;
  const std::string path = dir.file("raw-sync-1-1.tar");
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kSize), 0);
  ASSERT_EQ(::pwrite(fd, "end", 3, kSize - 3), 3);
  ASSERT_EQ(::close(fd), 0);

  testing::LoopbackServer server;
  std::atomic<int64_t> received{0};
  std::atomic<bool> sawEnd{false};
  std::atomic<bool> onlyZerosBeforeEnd{true};
  std::string declared;
  server.srv().Post("/ai-usage/v1/claude/upload-urls", [&](const auto&, auto& res) {
    res.set_content(R"({"upload_url":")" + server.url() +
                        R"(/big?sig=x","method":"PUT","headers":{},"expires_in":60})",
                    "application/json");
  });
  server.srv().Put("/big", [&](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) {
    declared = req.get_header_value("Content-Length");
    std::string tail;
    reader([&](const char* data, size_t n) {
      received += static_cast<int64_t>(n);
      tail.append(data, n);
      if (tail.size() > 3) {
        const size_t drop = tail.size() - 3;
        if (tail.find_first_not_of('\0') < drop) onlyZerosBeforeEnd = false;
        tail.erase(0, drop);
      }
      return true;
    });
    sawEnd = tail == "end";
    res.status = 200;
  });
  server.Start();

  types::Config c;
  c.PrimaryURL = server.url();
  c.BearerToken = "P";
  auto st = UploadFile("claude", path, "raw-sync", c);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(declared, std::to_string(kSize));
  EXPECT_EQ(received.load(), kSize);
  EXPECT_TRUE(sawEnd.load());
  EXPECT_TRUE(onlyZerosBeforeEnd.load());
  // The uploader never deletes: the file belongs to whoever created it.
  EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace wyrl::uploader
