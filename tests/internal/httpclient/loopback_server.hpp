// Test support: an in-process HTTP or HTTPS server on 127.0.0.1 with a port
// the system picks, one per test, and a self-signed certificate to serve
// HTTPS with.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace wyrl::testing {

struct TestCert {
  std::string certPath;  // PEM certificate, also usable as SSL_CERT_FILE
  std::string keyPath;   // PEM private key
};

// Writes a self-signed certificate for localhost and 127.0.0.1 into dir.
TestCert WriteSelfSignedCert(const std::string& dir);

class LoopbackServer {
 public:
  LoopbackServer();                               // plain HTTP
  explicit LoopbackServer(const TestCert& cert);  // HTTPS
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Register routes before Start.
  httplib::Server& srv() { return *server_; }
  // Binds a free port and serves on a background thread.
  void Start();
  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // "http://127.0.0.1:<port>" (or https)
  std::string url() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens (bound, then released).
int ClosedPort();

}  // namespace wyrl::testing
