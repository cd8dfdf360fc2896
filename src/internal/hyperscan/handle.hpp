// The database handle shared by the scanning and the compiling halves of the
// adapter (kept apart so that a program that only scans does not link the
// library's compiler).
#pragma once

#include <hs/hs.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/hyperscan/hyperscan.hpp"

namespace wyrl::hyperscan {

struct Database::Handle {
  hs_database_t* db = nullptr;
  // Unique for the life of the process (never reused, unlike an address):
  // what a thread's scratch space remembers having been fitted to.
  std::uint64_t serial = 0;
  ~Handle() { hs_free_database(db); }
};

struct Compiler {
  static Database wrap(hs_database_t* db) {
    static std::atomic<std::uint64_t> next{1};
    auto h = std::make_shared<Database::Handle>();
    h->db = db;
    h->serial = next.fetch_add(1);
    return Database(std::move(h));
  }
};

inline std::string describe(hs_error_t err) {
  switch (err) {
    case HS_INVALID:
      return "invalid parameter or corrupt database";
    case HS_NOMEM:
      return "out of memory";
    case HS_DB_VERSION_ERROR:
      return "database built by another library version";
    case HS_DB_PLATFORM_ERROR:
      return "database built for another platform";
    case HS_DB_MODE_ERROR:
      return "database built for another scanning mode";
    case HS_BAD_ALIGN:
      return "misaligned memory";
    case HS_BAD_ALLOC:
      return "allocator returned misaligned memory";
    case HS_SCRATCH_IN_USE:
      return "scratch space already in use";
    case HS_ARCH_ERROR:
      return "this CPU is not supported";
    default:
      return "error " + std::to_string(err);
  }
}

}  // namespace wyrl::hyperscan
