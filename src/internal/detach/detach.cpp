#include "internal/detach/detach.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "internal/logger/logger.hpp"
#include "internal/platform/fd.hpp"
#include "internal/platform/platform.hpp"

namespace wyrl::detach {

bool IsDetachedChild() { return platform::GetenvOr("WYRL_HOOK_DETACHED") == "1"; }

Status spawnReaped(const std::vector<std::string>& argv, const platform::DetachOptions& opts) {
  if (argv.empty()) return fail("starting a detached process: no program given");
  // The intermediate reports a start failure as text on this pipe; the
  // descriptors are close-on-exec, so the child never holds them.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(platform::ErrnoError("pipe", argv[0]));
  platform::Fd report(ends[0], "pipe"), reportTo(ends[1], "pipe");
  pid_t mid = ::fork();
  if (mid < 0) return fail(platform::ErrnoError("fork", argv[0]));
  if (mid == 0) {
    report = platform::Fd();
    auto pid = platform::SpawnDetached(argv, opts);
    int code = 0;
    if (!pid) {
      std::string msg = pid.error().message();
      (void)!::write(reportTo.get(), msg.data(), msg.size());
      code = 1;
    }
    // _exit: no atexit handlers or stdio flushes of the parent's state.
    ::_exit(code);
  }
  reportTo = platform::Fd();
  std::string msg;
  char buf[512];
  for (;;) {
    auto n = report.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    msg.append(buf, *n);
  }
  report = platform::Fd();
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!msg.empty()) return fail(msg);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail("starting " + argv[0] + ": the starter process failed");
  }
  return {};
}

Status spawnDefault(const std::vector<std::string>& args, const std::string& input) {
  // The running executable itself, so a relative or PATH-found start name
  // cannot resolve to another program.
  auto exe = platform::ExecutablePath();
  if (!exe) return fail(exe.error());
  std::vector<std::string> argv{*exe};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::DetachOptions opts;
  opts.extraEnv = {"WYRL_HOOK_DETACHED=1"};
  opts.outputPath = logger::LogPath();
  if (!input.empty()) opts.stdinData = input;
  return spawnReaped(argv, opts);
}

}  // namespace wyrl::detach
