#include <hs/hs.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "internal/hyperscan/handle.hpp"
#include "internal/hyperscan/hyperscan.hpp"

namespace wyrl::hyperscan {
namespace {

// Prefilter mode; UTF-8 so that "." and classes take whole characters; \w,
// \b and \s stay ASCII (no HS_FLAG_UCP), as in the patterns' own engine. One
// report per pattern is all a prefilter needs, unless the pattern asks for
// every end.
constexpr unsigned kFlags =
    HS_FLAG_PREFILTER | HS_FLAG_UTF8 | HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY;

}  // namespace

Result<PrefilterBuild> CompilePrefilter(std::span<const Pattern> patterns) {
  std::vector<Pattern> kept(patterns.begin(), patterns.end());
  std::vector<unsigned> rejected;
  hs_platform_info_t platform{};
  platform.tune = HS_TUNE_FAMILY_GENERIC;
  platform.cpu_features = 0;  // baseline x86-64: runs wherever the program does
  while (!kept.empty()) {
    std::vector<const char*> exprs;
    std::vector<unsigned> flags;
    std::vector<unsigned> ids;
    for (const Pattern& p : kept) {
      exprs.push_back(p.expression.c_str());
      flags.push_back(p.everyEnd ? kFlags & ~unsigned{HS_FLAG_SINGLEMATCH} : kFlags);
      ids.push_back(p.id);
    }
    hs_database_t* db = nullptr;
    hs_compile_error_t* cerr = nullptr;
    const hs_error_t err =
        hs_compile_multi(exprs.data(), flags.data(), ids.data(), static_cast<unsigned>(kept.size()),
                         HS_MODE_BLOCK, &platform, &db, &cerr);
    if (err == HS_SUCCESS) {
      std::sort(rejected.begin(), rejected.end());
      return PrefilterBuild{Compiler::wrap(db), std::move(rejected)};
    }
    const int bad = cerr != nullptr ? cerr->expression : -1;
    const std::string message = cerr != nullptr && cerr->message != nullptr ? cerr->message : "";
    hs_free_compile_error(cerr);
    if (bad < 0 || static_cast<std::size_t>(bad) >= kept.size()) {
      return fail("compiling prefilter database: " + message);
    }
    // Leave the offending pattern out and try the rest again.
    rejected.push_back(kept[static_cast<std::size_t>(bad)].id);
    kept.erase(kept.begin() + bad);
  }
  return fail("compiling prefilter database: no pattern could be compiled");
}

Result<Widths> PrefilterWidths(std::string_view expression) {
  const std::string pattern(expression);
  hs_expr_info_t* info = nullptr;
  hs_compile_error_t* cerr = nullptr;
  const hs_error_t err = hs_expression_info(pattern.c_str(), kFlags, &info, &cerr);
  if (err != HS_SUCCESS || info == nullptr) {
    const std::string message = cerr != nullptr && cerr->message != nullptr ? cerr->message : "";
    hs_free_compile_error(cerr);
    return fail("pattern widths: " + message);
  }
  Widths w;
  w.min = info->min_width;
  if (info->max_width != UINT_MAX) w.max = info->max_width;
  std::free(info);  // allocated by the library's default (malloc) allocator
  return w;
}

}  // namespace wyrl::hyperscan
