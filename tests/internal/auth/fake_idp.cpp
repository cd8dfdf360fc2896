/*
 * Runs a fake OAuth token service over HTTPS on a loopback server, recording every request and
 * rotating refresh tokens so each is accepted once. The constructor points SSL_CERT_FILE at the
 * certificate made in dir, registers handlers for /oauth/token and /oauth/token/revoke, then
 * starts the server. Later setter calls change how subsequent requests are answered. Recorded
 * calls, live tokens, canned answers, the delay and the issue counter are all guarded by mu_,
 * shared by handler threads and the test thread.
 */
#include "internal/auth/fake_idp.hpp"

#include <thread>

namespace wyrl::testing {
namespace {

TestCert certIn(const std::string& dir) { return WriteSelfSignedCert(dir); }

}  // namespace

FakeIdP::FakeIdP(const std::string& dir)
    : trust_("SSL_CERT_FILE", dir + "/test-cert.pem"), server_(certIn(dir)) {
  // Copies path, Content-Type, User-Agent, raw body and parsed parameters into a Call and appends
  // it to calls_; callers must already hold mu_.
  auto record = [this](const httplib::Request& req) {
    Call c{req.path,
           req.get_header_value("Content-Type"),
           req.get_header_value("User-Agent"),
           req.body,
           {}};
    for (const auto& [k, v] : req.params) c.form.emplace(k, v);
    calls_.push_back(c);
    return c;
  };
  server_.srv().Post("/oauth/token",
                     [this, record](const httplib::Request& req, httplib::Response& res) {
                       std::unique_lock lock(mu_);
                       Call c = record(req);
                       // The request is recorded before sleeping, and mu_ is released during the
                       // sleep so calls() and the setters are not blocked; the delay is copied
                       // first because it may change once unlocked.
                       if (tokenDelay_.count() > 0) {
                         const auto delay = tokenDelay_;
                         lock.unlock();
                         std::this_thread::sleep_for(delay);
                         lock.lock();
                       }
                       if (tokenAnswer_) {
                         res.status = tokenAnswer_->first;
                         res.set_content(tokenAnswer_->second, "application/json");
                         return;
                       }
                       // The request must be a refresh_token grant naming a token still in the
                       // set; erase both checks and spends it, so replaying a token gets 400
                       // invalid_grant.
                       auto rt = c.form.find("refresh_token");
                       if (c.form["grant_type"] != "refresh_token" || rt == c.form.end() ||
                           refreshTokens_.erase(rt->second) == 0) {
                         res.status = 400;
                         res.set_content(R"({"error":"invalid_grant"})", "application/json");
                         return;
                       }
                       // Successes are numbered: the first gives at-1 and rt-1, the second at-2
                       // and rt-2, and each new refresh token is itself accepted once.
                       ++issued_;
                       const std::string n = std::to_string(issued_);
                       refreshTokens_.insert("rt-" + n);
                       res.set_content(R"({"access_token":"at-)" + n + R"(","refresh_token":"rt-)" +
                                           n + R"(","token_type":"Bearer","expires_in":3600})",
                                       "application/json");
                     });
  server_.srv().Post("/oauth/token/revoke",
                     [this, record](const httplib::Request& req, httplib::Response& res) {
                       std::lock_guard lock(mu_);
                       record(req);
                       if (revokeAnswer_) {
                         res.status = revokeAnswer_->first;
                         res.set_content(revokeAnswer_->second, "text/plain");
                         return;
                       }
                       res.set_content("{}", "application/json");
                     });
  server_.Start();
}

void FakeIdP::addRefreshToken(const std::string& token) {
  std::lock_guard lock(mu_);
  refreshTokens_.insert(token);
}

void FakeIdP::answerTokens(int status, std::string body) {
  std::lock_guard lock(mu_);
  tokenAnswer_ = {status, std::move(body)};
}

void FakeIdP::delayTokens(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  tokenDelay_ = d;
}

void FakeIdP::answerRevoke(int status, std::string body) {
  std::lock_guard lock(mu_);
  revokeAnswer_ = {status, std::move(body)};
}

// Returns copies of the calls whose path matches exactly, in arrival order, so the caller reads
// them without holding mu_.
std::vector<FakeIdP::Call> FakeIdP::calls(const std::string& path) {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_) {
    if (c.path == path) out.push_back(c);
  }
  return out;
}

}  // namespace wyrl::testing
