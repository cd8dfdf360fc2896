// A minimal HTTP/1.1 server on 127.0.0.1 for the login's one callback: one
// request per connection (the answer closes it), GET and HEAD only, the query
// decoded as browsers encode it. Small enough to own, so that the program
// links no HTTP server library (whose start-up cost every command paid).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "internal/errors/errors.hpp"
#include "internal/platform/fd.hpp"

namespace wyrl::auth {

struct LoopbackRequest {
  std::string path;                               // without the query
  std::multimap<std::string, std::string> query;  // decoded, in order
  // The first value of `key`, or "".
  std::string param(const std::string& key) const;
};

struct LoopbackResponse {
  int status = 200;
  std::string contentType;
  std::string body;
};

class LoopbackServer {
 public:
  using Handler = std::function<LoopbackResponse(const LoopbackRequest&)>;

  // Listens on 127.0.0.1 with a port the system picks and serves in a thread
  // of its own until Stop. Errors read "listen tcp 127.0.0.1:0: <reason>".
  static Result<std::unique_ptr<LoopbackServer>> Start(Handler handler);
  ~LoopbackServer();  // stops

  int port() const { return port_; }
  // Stops serving and waits for the serving thread; idempotent.
  void Stop();

 private:
  LoopbackServer() = default;
  void serve();
  void answer(const platform::Fd& conn);

  Handler handler_;
  platform::Fd listener_;
  platform::Fd wakeRead_;
  platform::Fd wakeWrite_;
  int port_ = 0;
  std::thread thread_;
};

// Decodes "%XX" escapes and, with plusIsSpace (queries), "+" as a space.
std::string decodeURLComponent(std::string_view s, bool plusIsSpace);

}  // namespace wyrl::auth
