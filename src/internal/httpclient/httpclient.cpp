/*
 * Sends HTTP requests through libcurl, which is loaded at run time on first use, and reports
 * failures in the wording of Go's net/http errors. The request constructors validate the method
 * and URL and stack default headers on one another. Client::Do checks the headers, merges the
 * request's deadline with the process-wide one into libcurl's timeouts, sends or streams the body,
 * and collects response headers and a body capped at MaxResponseBody through callbacks that share
 * one Exchange. Every libcurl call goes through the function pointers of one lazily built CurlApi,
 * reached through macros that shadow the curl names. A URL appears in messages and logs only after
 * RedactURL has cut it down.
 */
#include "internal/httpclient/httpclient.hpp"

// The function-like curl_easy_setopt macro of the type checker would call
// the library symbol directly; the calls below go through loaded pointers.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/common/buildinfo.hpp"
#include "internal/common/strutil.hpp"
#include "internal/logger/logger.hpp"
#include "internal/platform/platform.hpp"

namespace wyrl::httpclient {
namespace {

// libcurl, and the two dozen libraries it depends on, are loaded on first
// use rather than at start-up, so commands and hook handlers that never
// touch the network (the status-line hook runs several times a second) do
// not pay for loading them.
struct CurlApi {
  // Each pointer has the exact type of the function it mirrors, so calls through it are checked
  // against curl.h's declarations.
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
  std::string error;  // why loading failed; empty when loaded
};

const CurlApi& curlApi() {
  // The static local is built once, thread-safely under C++ rules; a failed load is kept in
  // `error` and never retried, so every later call sees the same failure.
  static const CurlApi api = [] {
    CurlApi a;
    auto opened = platform::OpenLibrary("libcurl.so.4");
    if (!opened) {
      a.error = "loading libcurl: " + opened.error().message();
      return a;
    }
    void* lib = *opened;
    using platform::LoadSymbol;
    // The && chain stops at the first missing symbol and leaves the later pointers null; `error`
    // is then set below, so globalInit refuses every caller.
    bool ok = LoadSymbol(lib, "curl_global_init", a.global_init) &&
              LoadSymbol(lib, "curl_easy_init", a.easy_init) &&
              LoadSymbol(lib, "curl_easy_cleanup", a.easy_cleanup) &&
              LoadSymbol(lib, "curl_easy_setopt", a.easy_setopt) &&
              LoadSymbol(lib, "curl_easy_perform", a.easy_perform) &&
              LoadSymbol(lib, "curl_easy_getinfo", a.easy_getinfo) &&
              LoadSymbol(lib, "curl_easy_strerror", a.easy_strerror) &&
              LoadSymbol(lib, "curl_free", a.free) &&
              LoadSymbol(lib, "curl_slist_append", a.slist_append) &&
              LoadSymbol(lib, "curl_slist_free_all", a.slist_free_all) &&
              LoadSymbol(lib, "curl_url", a.url) && LoadSymbol(lib, "curl_url_cleanup", a.url_cleanup) &&
              LoadSymbol(lib, "curl_url_get", a.url_get) && LoadSymbol(lib, "curl_url_set", a.url_set) &&
              LoadSymbol(lib, "curl_url_strerror", a.url_strerror);
    if (!ok) {
      a.error = "loading libcurl: missing symbols (libcurl 7.80 or newer is needed)";
      return a;
    }
    // Global initialisation runs here, once and before any easy handle exists; its return code is
    // not checked.
    a.global_init(CURL_GLOBAL_DEFAULT);
    return a;
  }();
  return api;
}

// curl.h defines some of these names as macros of its own.
#undef curl_easy_setopt
#undef curl_easy_getinfo
// From here on the usual curl names in this file expand to calls through the loaded pointers, so
// each use first runs curlApi(); code using them must have passed globalInit, or the pointers may
// be null.
#define curl_easy_init (curlApi().easy_init)
#define curl_easy_cleanup (curlApi().easy_cleanup)
#define curl_easy_setopt (curlApi().easy_setopt)
#define curl_easy_perform (curlApi().easy_perform)
#define curl_easy_getinfo (curlApi().easy_getinfo)
#define curl_easy_strerror (curlApi().easy_strerror)
#define curl_free (curlApi().free)
#define curl_slist_append (curlApi().slist_append)
#define curl_slist_free_all (curlApi().slist_free_all)
#define curl_url (curlApi().url)
#define curl_url_cleanup (curlApi().url_cleanup)
#define curl_url_get (curlApi().url_get)
#define curl_url_set (curlApi().url_set)
#define curl_url_strerror (curlApi().url_strerror)

// Loads and initialises libcurl once; the error says why it is unusable.
Status globalInit() {
  const CurlApi& api = curlApi();
  if (!api.error.empty()) return fail(api.error);
  return {};
}

}  // namespace

// Calling this early moves the cost of loading out of the first request; the outcome is remembered
// either way and surfaces at the next globalInit.
void Preload() { curlApi(); }

namespace {

// ASCII-only case-insensitive comparison for header names: only A to Z are folded, so
// "Content-Type" equals "content-type" while non-ASCII bytes must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The first matching header decides; a missing header and one with an empty value both give "".
std::string findHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (equalFold(h.Name, name)) return h.Value;
  }
  return "";
}

// HTTP token characters: digits, letters (c | 0x20 folds upper case to lower) and the listed
// punctuation. The c != 0 test is needed because strchr also finds its string's terminating NUL.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// "Post", "Put", "Get": how Go names the operation in a url.Error.
// A header is sent only when its name is a non-empty token and its value
// holds no CR, LF or NUL: a value given by the service (an upload URL's
// headers) must never end its line early and smuggle in a header or a
// request of its own. The reason names the header, never its value.
std::optional<std::string> invalidHeader(const Header& h) {
  if (h.Name.empty() || !std::all_of(h.Name.begin(), h.Name.end(), [](char c) {
        return isTokenChar(static_cast<unsigned char>(c));
      })) {
    return "net/http: invalid header field name " + common::Quote(h.Name);
  }
  // The explicit length 3 keeps the NUL inside the set; a plain string literal would end before
  // it.
  if (h.Value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return "net/http: invalid header field value for " + common::Quote(h.Name);
  }
  return std::nullopt;
}

// Keeps the first character and lowercases every later ASCII capital: "POST" gives "Post",
// "DELETE" gives "Delete".
std::string goOp(std::string_view method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    op += c;
  }
  return op;
}

// Lets unique_ptr free a parsed URL on every return path of validate.
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// libcurl hands back a string it allocated; it is copied and released with curl_free. An absent or
// failed part gives nullopt, not "".
std::optional<std::string> urlPart(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

Status validate(std::string_view method, std::string_view url) {
  if (method.empty()) return fail("net/http: invalid method \"\"");
  for (unsigned char c : method) {
    if (!isTokenChar(c)) return fail("net/http: invalid method \"" + std::string(method) + "\"");
  }
  // URL parsing needs the loaded library, so a load failure is reported here, when the request is
  // built.
  if (auto r = globalInit(); !r) return r;
  UrlHandle u(curl_url());
  if (!u) return fail("parse URL: out of memory");
  // curl_url_set needs a NUL-terminated string, which a string_view need not be.
  std::string text(url);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return fail("parse \"" + RedactURL(url) + "\": " + curl_url_strerror(rc));
  }
  auto scheme = urlPart(u.get(), CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) {
    return fail("unsupported protocol scheme \"" + scheme.value_or("") + "\"");
  }
  auto host = urlPart(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) return fail("http: no Host in request URL");
  return {};
}

// State shared by the three callbacks during one Client::Do: the request they read, the response
// being filled, streamed body bytes sent so far, a failure of the body reader, and whether the
// body cap stopped the transfer. It lives on Do's stack and must outlive curl_easy_perform.
struct Exchange {
  const Request* req = nullptr;
  Response resp;
  std::int64_t sent = 0;
  std::optional<Error> readError;
  bool stoppedAtLimit = false;
};

// Example: with a cap of 10, 8 bytes held and 5 arriving, 2 are kept, Truncated is set and 0 is
// returned; libcurl then ends with CURLE_WRITE_ERROR, which Do treats as success because
// stoppedAtLimit is set.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  const size_t room = ex->req->MaxResponseBody - ex->resp.Body.size();
  if (len > room) {
    ex->resp.Body.append(data, room);
    ex->resp.Truncated = true;
    ex->stoppedAtLimit = true;
    return 0;  // stop reading: the caller asked for no more
  }
  ex->resp.Body.append(data, len);
  return len;
}

// Each call receives one header line with its line ending. Lines without a colon, such as the
// blank closing line, are dropped, and the value loses only leading spaces and tabs. The full
// count is returned because any other count makes libcurl abort.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    ex->resp.Headers.clear();  // a new answer (after 100 Continue) starts over
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    ex->resp.Headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return size * n;
}

// Never asks the reader for more than ContentLength minus what was already sent, so the upload
// cannot exceed the declared length; returning 0 ends it. A reader error is saved for Do's message
// and aborts the transfer.
size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::int64_t left = ex->req->ContentLength - ex->sent;
  if (left <= 0) return 0;
  // The minimum is taken in int64 before narrowing; left is positive here, so it fits. Example:
  // 16384 bytes offered with 100 left asks the reader for 100.
  const size_t want = std::min<std::int64_t>(static_cast<std::int64_t>(size * n), left);
  auto got = ex->req->Reader(buf, want);
  if (!got) {
    ex->readError = got.error();
    return CURL_READFUNC_ABORT;
  }
  ex->sent += static_cast<std::int64_t>(*got);
  return *got;
}

// These deleters run the cleanup whenever Do returns after the handle or list was made.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The reason of a failed exchange, with TLS trust problems said plainly.
std::string transportReason(CURLcode rc, const char* errbuf) {
  std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  // Only these three codes get a prefix or hint; the others pass the text through unchanged.
  // errbuf, when libcurl filled it, is preferred over the generic text of curl_easy_strerror.
  switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
      return "TLS certificate verification failed: " + detail +
             " (the server's certificate is not trusted; SSL_CERT_FILE or SSL_CERT_DIR can name "
             "the CA certificates to trust)";
    case CURLE_SSL_CONNECT_ERROR:
      return "TLS handshake failed: " + detail;
    case CURLE_SSL_CACERT_BADFILE:
      return "cannot read CA certificates (SSL_CERT_FILE, SSL_CERT_DIR, CURL_CA_BUNDLE): " + detail;
    default:
      return detail;
  }
}

// SSL_CERT_FILE wins over CURL_CA_BUNDLE as the CA file, and SSL_CERT_DIR sets the CA directory on
// its own; with none set, libcurl keeps its defaults. libcurl copies string options, so the local
// strings may go out of scope.
void applyTrust(CURL* c) {
  std::string file = platform::GetenvOr("SSL_CERT_FILE");
  if (file.empty()) file = platform::GetenvOr("CURL_CA_BUNDLE");
  if (!file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, file.c_str());
  if (std::string dir = platform::GetenvOr("SSL_CERT_DIR"); !dir.empty()) {
    curl_easy_setopt(c, CURLOPT_CAPATH, dir.c_str());
  }
}

// Kept as a tick count so that an atomic integer can be read and written from any thread without a
// lock; it starts at NoDeadline, so until SetProcessDeadline is called each request is limited
// only by its own deadline.
std::atomic<Deadline::rep> processDeadline{NoDeadline.time_since_epoch().count()};

// Whole milliseconds left until `d`, at least 1 while any time is left (a
// libcurl limit of 0 means "none"); 0 once it has passed.
long millisLeft(Deadline d) {
  // Example: 1500.3 ms left gives 1501, and 0.2 ms gives 1.
  const auto left = d - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<long>(std::min<std::int64_t>(ms, std::numeric_limits<long>::max()));
}

}  // namespace

void SetProcessDeadline(Deadline d) { processDeadline.store(d.time_since_epoch().count()); }

Deadline ProcessDeadline() { return Deadline(Deadline::duration(processDeadline.load())); }

// Whichever of the request's and the process's deadlines comes first wins; Do derives both libcurl
// timeouts from it.
Deadline EffectiveDeadline(Deadline d) { return std::min(d, ProcessDeadline()); }

// Replaces the value of the first header whose name matches without regard to case, keeping its
// position and its spelling; otherwise appends. So "user-agent" overwrites the User-Agent that
// NewRequest set.
void Request::SetHeader(std::string_view name, std::string value) {
  for (auto& h : Headers) {
    if (equalFold(h.Name, name)) {
      h.Value = std::move(value);
      return;
    }
  }
  Headers.push_back({std::string(name), std::move(value)});
}

std::string Request::GetHeader(std::string_view name) const { return findHeader(Headers, name); }
std::string Response::GetHeader(std::string_view name) const { return findHeader(Headers, name); }

// Sets no headers. The constructors below build on one another: NewRequest adds User-Agent,
// NewAuthRequest adds Authorization, NewJSONAuthRequest adds Content-Type.
Result<Request> NewPlainRequest(std::string_view method, std::string_view url, std::string body) {
  if (auto st = validate(method, url); !st) return fail(st.error());
  Request r;
  r.Method = std::string(method);
  r.URL = std::string(url);
  r.Body = std::move(body);
  return r;
}

Result<Request> NewRequest(std::string_view method, std::string_view url, std::string body) {
  auto r = NewPlainRequest(method, url, std::move(body));
  if (r) r->SetHeader("User-Agent", buildinfo::UserAgent());
  return r;
}

Result<Request> NewAuthRequest(std::string_view method, std::string_view url,
                               std::string_view token, std::string body) {
  auto r = NewRequest(method, url, std::move(body));
  // The token is used as given; one holding CR or LF is refused later by Do's header check, not
  // here.
  if (r) r->SetHeader("Authorization", "Bearer " + std::string(token));
  return r;
}

Result<Request> NewJSONAuthRequest(std::string_view method, std::string_view url,
                                   std::string_view token, std::string body) {
  auto r = NewAuthRequest(method, url, token, std::move(body));
  if (r) r->SetHeader("Content-Type", "application/json");
  return r;
}

Result<Response> Client::Do(const Request& req) const {
  if (auto r = globalInit(); !r) return fail(r.error());
  const std::string shown = RedactURL(req.URL);
  auto transportError = [&](const std::string& reason) {
    return Error(goOp(req.Method) + " \"" + shown + "\": " + reason);
  };
  // Headers are checked before a handle exists, so an invalid one fails without network traffic,
  // and the reason names the header only.
  for (const auto& hd : req.Headers) {
    if (auto reason = invalidHeader(hd)) return fail(transportError(*reason));
  }
  const Deadline deadline = EffectiveDeadline(req.Deadline);
  // To libcurl a zero limit means none. With a deadline, each limit becomes the smaller of itself
  // and the time left, or the time left when it was 0. Example: a Timeout of 30000 ms with 2000 ms
  // to the deadline gives 2000.
  long timeoutMs = static_cast<long>(options_.Timeout.count());
  long connectMs = static_cast<long>(options_.ConnectTimeout.count());
  if (deadline != NoDeadline) {
    const long left = millisLeft(deadline);
    // A deadline that has already passed fails at once, with ErrDeadlineExceeded as the error's
    // kind.
    if (left == 0) {
      return fail(Error(transportError("deadline exceeded").message(), ErrDeadlineExceeded));
    }
    timeoutMs = timeoutMs == 0 ? left : std::min(timeoutMs, left);
    connectMs = connectMs == 0 ? left : std::min(connectMs, left);
  }
  std::unique_ptr<CURL, EasyDeleter> c(curl_easy_init());
  if (!c) return fail(transportError("cannot start a transfer"));
  CURL* h = c.get();

  Exchange ex;
  ex.req = &req;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
  // Only http and https are allowed and redirects are not followed; NOSIGNAL stops libcurl from
  // using signals for its timeouts, which matters in threaded processes.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  // A transfer slower than 1 byte per second for StallTime seconds is aborted; a StallTime of 0
  // turns this check off.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.StallTime.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  applyTrust(h);

  // Only the headers the request names are sent: libcurl's own Accept and
  // form Content-Type defaults are switched off.
  curl_slist* list = nullptr;
  bool hasAccept = false, hasContentType = false;
  for (const auto& hd : req.Headers) {
    hasAccept |= equalFold(hd.Name, "Accept");
    hasContentType |= equalFold(hd.Name, "Content-Type");
    // An empty value is written "Name;", libcurl's form for sending a header with no value,
    // because "Name:" would remove the header instead. Names go out in canonical case.
    std::string line = CanonicalHeaderKey(hd.Name) + (hd.Value.empty() ? ";" : ": " + hd.Value);
    list = curl_slist_append(list, line.c_str());
  }
  // A name with nothing after the colon makes libcurl drop its default header of that name.
  if (!hasAccept) list = curl_slist_append(list, "Accept:");
  if (!hasContentType) list = curl_slist_append(list, "Content-Type:");
  // libcurl does not copy this list, so it must live until perform returns; the unique_ptr frees
  // it when Do ends.
  std::unique_ptr<curl_slist, ListDeleter> headers(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  // With a Reader, exactly ContentLength bytes are streamed as an upload (PUT unless another
  // method is named). Otherwise a non-empty Body, or any POST, PUT or PATCH, is sent with an
  // explicit size so bytes after a NUL are kept; HEAD asks for no body, and other methods are sent
  // by name.
  if (req.Reader) {
    if (req.ContentLength < 0) return fail(transportError("streamed body without a length"));
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &ex);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.ContentLength));
    if (req.Method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  } else if (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT" ||
             req.Method == "PATCH") {
    // libcurl keeps only this pointer; req.Body stays valid because req is held by reference for
    // the whole call.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    if (req.Method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  } else if (req.Method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.Method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  // A write error caused by the body cap is not a failure: the response keeps its truncated body
  // and its status.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.stoppedAtLimit)) {
    // A failure of the request's own reader is reported in place of libcurl's abort code, which
    // says less.
    std::string reason = ex.readError ? "reading request body: " + ex.readError->message()
                                      : transportReason(rc, errbuf);
    logger::Debug("http request failed", "method", req.Method, "url", shown, "err", reason);
    // libcurl's clock may fire a hair before ours reaches the deadline.
    if (rc == CURLE_OPERATION_TIMEDOUT && deadline != NoDeadline &&
        std::chrono::steady_clock::now() + std::chrono::milliseconds(100) >= deadline) {
      // Within 100 ms of the deadline a timeout counts as the deadline passing; a timeout well
      // before it came from Timeout or ConnectTimeout and stays a plain transport error.
      return fail(
          Error(transportError("deadline exceeded: " + reason).message(), ErrDeadlineExceeded));
    }
    return fail(transportError(reason));
  }
  long status = 0;
  // The status stays 0 when no answer line arrived.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  ex.resp.Status = static_cast<int>(status);
  logger::Debug("http request", "method", req.Method, "url", shown, "status", ex.resp.Status);
  return std::move(ex.resp);
}

// The first letter and each letter after a hyphen become upper case, all others lower: "x-api-KEY"
// gives "X-Api-Key". A name holding any non-token byte is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Unreserved bytes stay, a space becomes '+', and every other byte, each byte of a UTF-8 sequence
// included, becomes %XX in upper-case hex: "a b&c" gives "a+b%26c".
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The sort is stable, so repeated keys keep their given order. Example: ("b","2"),("a","x y")
// gives "a=x+y&b=2"; an empty list gives "".
std::string FormEncode(std::vector<std::pair<std::string, std::string>> values) {
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

std::string RedactURL(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    out = std::string(rest.substr(0, scheme + 3));
    rest.remove_prefix(scheme + 3);
    auto authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    // The last '@' is used, so a password containing '@' is removed whole.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      rest.remove_prefix(at + 1);
    }
  }
  out += rest.substr(0, rest.find_first_of("?#"));
  return out;
}

}  // namespace wyrl::httpclient
