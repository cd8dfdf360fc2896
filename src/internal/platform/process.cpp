/*
 * Starts child programs with posix_spawn from an argv array, routes their standard streams through
 * spawn file actions, and reads captured output from pipes made by MakePipe. The capturing
 * functions follow one order: spawn, drop the parent's write end, read the output to its end, then
 * reap the child. waitFor turns a wait status into the shared "exit status N" or "signal: …"
 * errors. SpawnDetached alone builds its own environment and does not reap the child.
 */
#include "internal/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/platform/fd.hpp"

// The parent's environment, passed unchanged to children except in SpawnDetached.
extern char** environ;

namespace wyrl::platform {
namespace {

// The pointers point into the strings of argv, so argv must outlive the result and stay unchanged;
// the trailing null ends the array as exec requires.
std::vector<char*> cargv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Retries when a signal interrupts waitpid. Exit 0 succeeds, exit 3 gives "exit status 3", and any
// other outcome is reported as death by the terminating signal.
Status waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(std::string("wait: ") + std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return fail("exit status " + std::to_string(WEXITSTATUS(status)));
  return fail("signal: " + std::string(strsignal(WTERMSIG(status))));
}

// %g drops trailing zeros: 1500 ms gives "timed out after 1.5 s", 30000 ms gives "30 s".
std::string timedOutMessage(std::chrono::milliseconds limit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "timed out after %g s",
                static_cast<double>(limit.count()) / 1000.0);
  return buf;
}

}  // namespace

// Executable means a regular file that access() allows the real user to execute. An empty $PATH
// entry stands for ".": with PATH "/bin::/usr/bin" the tries are "/bin/x", "./x", then
// "/usr/bin/x". An unset $PATH finds nothing.
std::optional<std::string> LookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  for (std::string_view rest = path;;) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    if (executable(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

Result<std::string> RunCapture(const std::vector<std::string>& argv) {
  auto pipe = MakePipe();
  if (!pipe) return fail(pipe.error());
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipe->write.get(), STDOUT_FILENO);
  pid_t pid;
  auto args = cargv(argv);
  // posix_spawnp searches $PATH for argv[0]; standard input and error are inherited from this
  // process.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // Our copy of the write end must go, or the read below never sees the end.
  pipe->write = Fd();
  // posix_spawnp returns the error number itself rather than setting errno.
  if (rc != 0) return fail("exec: \"" + argv[0] + "\": " + std::strerror(rc));
  // Reading everything before waiting lets a child with more output than the pipe holds finish
  // instead of blocking on a full pipe.
  auto out = pipe->read.ReadAll();
  pipe->read = Fd();
  if (auto st = waitFor(pid); !st) return fail(st.error());
  return out;
}

Result<std::string> RunCaptureWithin(const std::vector<std::string>& argv,
                                     std::chrono::milliseconds limit, size_t maxOutput) {
  auto pipe = MakePipe();
  if (!pipe) return fail(pipe.error());
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipe->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  auto args = cargv(argv);
  // posix_spawn, not posix_spawnp, so argv[0] must be a path.
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  pipe->write = Fd();
  if (rc != 0) return fail("exec: \"" + argv[0] + "\": " + std::strerror(rc));
  // One deadline covers both reading the output and waiting for the exit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    struct pollfd pfd {
      pipe->read.get(), POLLIN, 0
    };
    // Waits at most one second per poll and recomputes the time left, so the deadline is checked
    // at least once a second.
    int n = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    // A poll error other than EINTR ends the reading and goes on to the exit wait, as if the
    // output had closed.
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    char buf[4096];
    ssize_t got = ::read(pipe->read.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of output: the child closed it (or exited)
    // Past maxOutput the bytes are still read and dropped, so the child keeps its pipe drained and
    // can exit. With maxOutput 10, 8 bytes held and 4096 read, only 2 are kept.
    out.append(buf,
               std::min(static_cast<size_t>(got), maxOutput - std::min(maxOutput, out.size())));
  }
  pipe->read = Fd();
  // The killed child is reaped so that it does not linger as a zombie.
  if (timedOut) {
    ::kill(pid, SIGKILL);
    (void)waitFor(pid);
    return fail(timedOutMessage(limit));
  }
  // Output closed; the exit itself must follow within the limit too.
  for (;;) {
    int status = 0;
    // WNOHANG lets the loop check the deadline every 10 ms instead of blocking in waitpid.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
      if (WIFEXITED(status)) return fail("exit status " + std::to_string(WEXITSTATUS(status)));
      return fail("signal: " + std::string(strsignal(WTERMSIG(status))));
    }
    if (w < 0 && errno != EINTR) return fail(std::string("wait: ") + std::strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      (void)waitFor(pid);
      return fail(timedOutMessage(limit));
    }
    ::usleep(10000);
  }
}

// Standard input is inherited, and argv[0] is searched on $PATH.
Status RunQuiet(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  auto args = cargv(argv);
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return fail("exec: \"" + argv[0] + "\": " + std::strerror(rc));
  return waitFor(pid);
}

Result<int> SpawnDetached(const std::vector<std::string>& argv, const DetachOptions& opts) {
  std::vector<std::string> envStore;
  // An inherited entry is dropped when its "KEY=" prefix, with the '=', equals an extra entry's:
  // "LANG=C" replaces the parent's LANG but keeps LANGUAGE. The extras are appended afterwards.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    bool overridden = false;
    for (const auto& extra : opts.extraEnv) {
      auto eq = extra.find('=');
      if (kv.compare(0, eq + 1, extra, 0, eq + 1) == 0) overridden = true;
    }
    if (!overridden) envStore.push_back(std::move(kv));
  }
  for (const auto& extra : opts.extraEnv) envStore.push_back(extra);
  std::vector<char*> envp;
  // envp points into envStore, which must stay alive and unchanged until posix_spawn returns.
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);

  // Without stdinData the pipe stays empty and the child's standard input is /dev/null.
  Pipe in;
  if (opts.stdinData) {
    auto p = MakePipe();
    if (!p) return fail(p.error());
    in = std::move(*p);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.stdinData) {
    posix_spawn_file_actions_adddup2(&fa, in.read.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  const std::string out = opts.outputPath.empty() ? "/dev/null" : opts.outputPath;
  // The output file is appended to and created with mode 0644 as adjusted by the umask.
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_APPEND | O_CREAT,
                                   0644);
  // Standard error shares the open file description of standard output, so both streams append to
  // the same file.
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The new session detaches the child from this process's controlling terminal and process group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid;
  auto args = cargv(argv);
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // With the parent's read end closed, the child holds the only reader, so the write below fails
  // rather than hanging when the child has gone.
  in.read = Fd();
  if (rc != 0) return fail("starting " + argv[0] + ": " + std::strerror(rc));
  if (opts.stdinData) {
    // The child reads its input from the pipe; a child that exits early must
    // not kill us with SIGPIPE, and what it did not read is its own affair.
    std::signal(SIGPIPE, SIG_IGN);
    (void)in.write.WriteAll(*opts.stdinData);
    // Closing the write end gives the child end-of-file on its standard input.
    in.write = Fd();
  }
  // The child is never waited for here; reaping it is left to the caller.
  return static_cast<int>(pid);
}

}  // namespace wyrl::platform
