// Test support: an in-process identity provider over HTTPS with refresh-token
// rotation (a spent refresh token is refused), trusted through SSL_CERT_FILE
// for the fake's lifetime.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/httpclient/loopback_server.hpp"
#include "support/scratch.hpp"

namespace wyrl::testing {

class FakeIdP {
 public:
  struct Call {
    std::string path;
    std::string contentType;
    std::string userAgent;
    std::string body;
    std::map<std::string, std::string> form;
  };

  explicit FakeIdP(const std::string& dir);

  // "127.0.0.1:<port>", what credentials store as clerk_domain.
  std::string domain() const { return server_.hostPort(); }
  // A refresh token the provider accepts once.
  void addRefreshToken(const std::string& token);
  // Answers every later token request with this status and body.
  void answerTokens(int status, std::string body);
  // Holds every later token answer back this long after the request came
  // in (the request is recorded at once).
  void delayTokens(std::chrono::milliseconds d);
  // Answers every later revocation with this status and body.
  void answerRevoke(int status, std::string body);
  std::vector<Call> calls(const std::string& path);

 private:
  ScopedEnv trust_;
  std::mutex mu_;
  std::vector<Call> calls_;
  std::set<std::string> refreshTokens_;
  std::optional<std::pair<int, std::string>> tokenAnswer_, revokeAnswer_;
  int issued_ = 0;
  std::chrono::milliseconds tokenDelay_{0};
  // Last, so it is stopped (and its handlers have returned) before the
  // state they use goes away.
  LoopbackServer server_;
};

}  // namespace wyrl::testing
