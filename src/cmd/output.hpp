#pragma once

// Printing for the interactive commands. Standard output is flushed after
// every message and before every error, so that a prompt, a plan or a
// warning shows up in the order it was written even when the two streams go
// to different places (a pipe and a terminal).

#include <fmt/format.h>

#include <cstdio>
#include <utility>

namespace wyrl::cmd {

template <class... A>
void out(fmt::format_string<A...> f, A&&... args) {
  fmt::print(stdout, f, std::forward<A>(args)...);
  std::fflush(stdout);
}

template <class... A>
void errOut(fmt::format_string<A...> f, A&&... args) {
  std::fflush(stdout);
  fmt::print(stderr, f, std::forward<A>(args)...);
}

}  // namespace wyrl::cmd
