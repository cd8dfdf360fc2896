// The program's only HTTP client (a libcurl adapter) and the request builders
// every request to the service goes through.
//
// Contracts that hold for every exchange:
// - only http and https are spoken, and redirects are never followed: a 3xx
//   answer is returned to the caller like any other status, so a bearer
//   token is never carried to a host the caller did not name;
// - TLS trust comes from SSL_CERT_FILE (else CURL_CA_BUNDLE) and SSL_CERT_DIR
//   when they are set, on top of libcurl's built-in defaults;
// - a connection attempt gives up after ConnectTimeout, and a transfer in
//   which no byte moves for StallTime is abandoned, so nothing hangs forever;
//   Timeout (when not zero) bounds the whole exchange;
// - a deadline (the request's own, or the process deadline a short-lived
//   hook process sets) is an absolute end: the exchange is cut off when it
//   arrives, and a request whose deadline has passed is never sent;
// - proxies come from the usual environment variables (libcurl's own rules);
// - error messages and log lines name a URL without its query string or user
//   information (signed URLs carry their signature in the query), and never
//   carry a header value or a body that was sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.hpp"

namespace wyrl::httpclient {

struct Header {
  std::string Name;
  std::string Value;
};

// Fills buf with the next bytes of a streamed body and returns how many were
// written; 0 means the end of the body.
using BodyReader = std::function<Result<std::size_t>(char* buf, std::size_t size)>;

// An absolute end for network work, on the monotonic clock.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline NoDeadline = Deadline::max();

// Every exchange of this process, through any Client, ends by `d` at the
// latest; NoDeadline lifts it. A hook process sets it once, below the time
// its agent allows the hook, so no stalled server outlives that limit.
void SetProcessDeadline(Deadline d);
Deadline ProcessDeadline();
// The earlier of `d` and the process deadline.
Deadline EffectiveDeadline(Deadline d = NoDeadline);

// Loads and initialises the HTTP library now (it is otherwise loaded by the
// first exchange). A process that will make an exchange after long work can
// call it on another thread meanwhile; safe to call from any thread, any
// number of times. A library that cannot be loaded is reported by the
// exchanges, as without it.
void Preload();

// The error of an exchange abandoned (or never started) because its
// deadline arrived.
inline constexpr Sentinel ErrDeadlineExceeded{"deadline exceeded"};

// How much of an answer's body is read when the caller sets no limit.
inline constexpr std::size_t kDefaultMaxResponseBody = 64u << 20;

struct Request {
  std::string Method;
  std::string URL;
  std::vector<Header> Headers;
  // The body when Reader is empty.
  std::string Body;
  // A streamed body of exactly ContentLength bytes (a file sent from disk
  // without being read into memory).
  BodyReader Reader;
  std::int64_t ContentLength = -1;
  // At most this many bytes of the answer's body are read; the rest of the
  // answer is not read at all and Response::Truncated is set.
  std::size_t MaxResponseBody = kDefaultMaxResponseBody;
  // The exchange ends by this time at the latest (with the process deadline
  // applying as well, whichever comes first); NoDeadline = none of its own.
  httpclient::Deadline Deadline = NoDeadline;

  // Sets a header, replacing any of the same name (compared ignoring case).
  void SetHeader(std::string_view name, std::string value);
  // The value of a header ("" when absent), name compared ignoring case.
  std::string GetHeader(std::string_view name) const;
};

struct Response {
  int Status = 0;
  std::vector<Header> Headers;
  std::string Body;
  bool Truncated = false;

  std::string GetHeader(std::string_view name) const;
};

// A request with no header of its own (identity-provider calls, signed
// upload URLs). Fails when the method is not an HTTP token or the URL is not
// an absolute http or https URL with a host.
Result<Request> NewPlainRequest(std::string_view method, std::string_view url, std::string body);
// A request to the service: User-Agent "wyrl/<version>".
Result<Request> NewRequest(std::string_view method, std::string_view url, std::string body);
// As NewRequest plus "Authorization: Bearer <token>".
Result<Request> NewAuthRequest(std::string_view method, std::string_view url,
                               std::string_view token, std::string body);
// As NewAuthRequest plus "Content-Type: application/json".
Result<Request> NewJSONAuthRequest(std::string_view method, std::string_view url,
                                   std::string_view token, std::string body);

struct ClientOptions {
  // Bound on the whole exchange (connection, headers and body); 0 = none.
  std::chrono::milliseconds Timeout{0};
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(30)};
  // The transfer is abandoned when no byte moves for this long.
  std::chrono::seconds StallTime{60};
};

class Client {
 public:
  Client() = default;
  explicit Client(ClientOptions options) : options_(options) {}

  // Sends the request and reads the answer. Any status is a Response; only
  // a failure to exchange (connection, TLS, time limit, a body that cannot
  // be read) is an error, worded like Go's: `Post "<url>": <reason>`.
  Result<Response> Do(const Request& req) const;

  const ClientOptions& Options() const { return options_; }

 private:
  ClientOptions options_;
};

// Go's http.CanonicalHeaderKey: "content-type" -> "Content-Type". Names with
// bytes that are not header-token characters are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Go's url.QueryEscape (space as "+").
std::string QueryEscape(std::string_view s);

// Go's url.Values.Encode: "k=v" pairs joined by "&", keys in byte order
// (pairs of one key keep their order), both sides query-escaped.
std::string FormEncode(std::vector<std::pair<std::string, std::string>> values);

// The URL as messages and logs may show it: scheme, host, port and path
// only (no user information, query or fragment).
std::string RedactURL(std::string_view url);

}  // namespace wyrl::httpclient
