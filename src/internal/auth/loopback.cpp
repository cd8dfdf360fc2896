#include "internal/auth/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wyrl::auth {
namespace {

// Cap on the request head. It is checked before each read, so a head can grow past it by at most
// one 4096-byte buffer before readHead gives up.
constexpr std::size_t kMaxRequestHead = 16 * 1024;
// Each wait for more bytes ends after 5 seconds. Connections are answered one at a time on the
// serving thread, so a silent peer holds up the others for at most this long per poll.
constexpr int kReadTimeoutMs = 5000;

// Value of one hex digit in either case, or -1 for anything else, so that decodeURLComponent can
// leave a malformed escape as it is.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reason phrase for the status line. Statuses not listed get "Error", while their number is still
// sent.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return "Error";
  }
}

// Splits on '&', then at the first '=', and decodes both sides with '+' as a space. Empty pairs
// are skipped and a pair without '=' gets an empty value, so "a=1&&b" yields a="1" and b="".
// Repeated keys all go into the multimap.
void parseQuery(std::string_view q, std::multimap<std::string, std::string>& out) {
  while (!q.empty()) {
    const std::size_t amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    out.emplace(decodeURLComponent(pair.substr(0, eq), true),
                eq == std::string_view::npos ? std::string()
                                             : decodeURLComponent(pair.substr(eq + 1), true));
  }
}

// Reads up to the end of the request head; false when the peer goes quiet,
// closes early or sends too much.
bool readHead(const platform::Fd& conn, std::string& head) {
  char buf[4096];
  // The head ends at a blank line with either CRLF or bare LF endings; bytes read past it stay in
  // head but are not used.
  while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
    if (head.size() > kMaxRequestHead) return false;
    pollfd p{conn.get(), POLLIN, 0};
    // No data within the timeout, or a poll error, ends the read as a failure.
    if (::poll(&p, 1, kReadTimeoutMs) <= 0) return false;
    auto n = conn.Read(buf, sizeof buf);
    // A failed read, or end of stream before the blank line, also counts as a failure.
    if (!n || *n == 0) return false;
    head.append(buf, *n);
  }
  return true;
}

}  // namespace

// An escape needs two hex digits after '%'; "%zz", or a '%' too near the end, is copied as it
// stands. Example: "a%2Fb+c" with plusIsSpace gives "a/b c".
std::string decodeURLComponent(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && plusIsSpace) {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Returns an empty string when the key is absent, which is also what a present but empty value
// gives.
std::string LoopbackRequest::param(const std::string& key) const {
  auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Start(Handler handler) {
  auto fail_ = [](int err) {
    return fail("listen tcp 127.0.0.1:0: " + std::string(std::strerror(err)));
  };
  // Once listener_ owns fd, an early return destroys s and closes the socket. The thread is
  // started last, so no failure path leaves a thread to join.
  std::unique_ptr<LoopbackServer> s(new LoopbackServer());
  s->handler_ = std::move(handler);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_(errno);
  s->listener_ = platform::Fd(fd, "callback listener");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname below reads the chosen port back into addr.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail_(errno);
  if (::listen(fd, 8) != 0) return fail_(errno);
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail_(errno);
  s->port_ = ntohs(addr.sin_port);
  // The pipe exists only to wake the serving thread's poll when Stop writes to it.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail_(errno);
  s->wakeRead_ = platform::Fd(pipeFds[0], "callback wake-up");
  s->wakeWrite_ = platform::Fd(pipeFds[1], "callback wake-up");
  // The thread keeps a raw pointer. It stays valid because the destructor joins the thread through
  // Stop before the members are destroyed.
  LoopbackServer* raw = s.get();
  s->thread_ = std::thread([raw] { raw->serve(); });
  return s;
}

LoopbackServer::~LoopbackServer() { Stop(); }

void LoopbackServer::Stop() {
  // After a join, or when the thread never started, thread_ is not joinable, so a second Stop
  // returns at once.
  if (!thread_.joinable()) return;
  (void)wakeWrite_.WriteAll("x");
  thread_.join();
}

void LoopbackServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    // Waits with no timeout on both descriptors. Only the wake-up pipe, or a poll error other than
    // EINTR, ends the loop.
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake-up pipe is checked before the listener, so a pending connection is not answered
    // once Stop has written.
    if (n < 0 || (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    // Accept errors are skipped and the loop waits again.
    if (c < 0) continue;
    // conn closes the connection when it goes out of scope after answer returns.
    const platform::Fd conn(c, "callback connection");
    answer(conn);
  }
}

void LoopbackServer::answer(const platform::Fd& conn) {
  std::string head;
  // This 400 stands unless the head reads and its request line has two spaces; a line such as "GET
  // /callback" without a version gets it.
  LoopbackResponse res{.status = 400, .contentType = "text/plain", .body = "Bad Request"};
  bool isHead = false;
  if (readHead(conn, head)) {
    // "GET /path?query HTTP/1.1"
    const std::string_view line = std::string_view(head).substr(0, head.find_first_of("\r\n"));
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = line.find(' ', sp1 == std::string_view::npos ? 0 : sp1 + 1);
    if (sp1 != std::string_view::npos && sp2 != std::string_view::npos) {
      const std::string_view method = line.substr(0, sp1);
      // For "GET /callback?code=a%2Fb&state=s HTTP/1.1" the target is
      // "/callback?code=a%2Fb&state=s", which gives path "/callback" and query code="a/b",
      // state="s".
      const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      isHead = method == "HEAD";
      if (method != "GET" && !isHead) {
        res = {.status = 405, .contentType = "text/plain", .body = "Method Not Allowed"};
      } else {
        LoopbackRequest req;
        const std::size_t q = target.find('?');
        // The path is decoded without treating '+' as a space.
        req.path = decodeURLComponent(target.substr(0, q), false);
        if (q != std::string_view::npos) parseQuery(target.substr(q + 1), req.query);
        res = handler_(req);
      }
    }
  }
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
  if (!res.contentType.empty()) out += "Content-Type: " + res.contentType + "\r\n";
  out += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n";
  // A HEAD answer keeps the headers, including the body's length, but sends no body.
  if (!isHead) out += res.body;
  // send, not write: a browser that hung up must not kill the program with
  // SIGPIPE.
  for (std::size_t sent = 0; sent < out.size();) {
    const ssize_t n = ::send(conn.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    // Interrupted sends are retried. Any other error, or zero bytes written, stops sending and the
    // rest is dropped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(conn.get(), SHUT_WR);
}

}  // namespace wyrl::auth
