#include "internal/hyperscan/hyperscan.hpp"

#include <hs/hs.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "internal/hyperscan/handle.hpp"

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22  // Linux 5.14, as below
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it, which is harmless
#endif

namespace wyrl::hyperscan {
namespace {

// Scratch space of the calling thread, grown to fit each database it scans
// with; freed when the thread ends. Fitting costs far more than a scan of a
// short text (the library checks the whole database), so it is done once per
// database: growing for one database keeps the space fit for the others.
struct ThreadScratch {
  hs_scratch_t* scratch = nullptr;
  std::vector<std::uint64_t> fitted;  // serials of the databases it fits
  ~ThreadScratch() { hs_free_scratch(scratch); }

  hs_error_t fit(const Database::Handle& h) {
    if (std::find(fitted.begin(), fitted.end(), h.serial) != fitted.end()) return HS_SUCCESS;
    const hs_error_t err = hs_alloc_scratch(h.db, &scratch);
    if (err == HS_SUCCESS) fitted.push_back(h.serial);
    return err;
  }
};

thread_local ThreadScratch tScratch;

struct ScanState {
  std::vector<char>* mayMatch;
  EndSink onEnd;
  void* context;
};

int onMatch(unsigned int id, unsigned long long /*from*/, unsigned long long to,
            unsigned int /*flags*/, void* ctx) {
  auto* st = static_cast<ScanState*>(ctx);
  if (id < st->mayMatch->size()) (*st->mayMatch)[id] = 1;
  if (st->onEnd != nullptr) st->onEnd(st->context, id, static_cast<std::size_t>(to));
  return 0;
}

// Memory for databases. A loaded database is megabytes, filled once and
// read for the rest of the process, and most of its load time on a virtual
// machine went to faulting its pages in one at a time. A big block is mapped
// on huge-page boundaries, advised to use huge pages and populated in one
// call: where the kernel grants huge pages a 3 MB database takes two of them
// (a fifth of the time), elsewhere the pages still come in one call. The
// advice is only advice: on a kernel that ignores it the pages fault in as
// they did from malloc. Smaller blocks, and any block the mapping cannot
// give, come from malloc; a block is freed the way it was taken, whichever
// allocator the library used when it made the database.
constexpr std::size_t kMapFrom = std::size_t{1} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kPopulateFrom = std::size_t{16} << 10;

struct MappedBlocks {
  std::mutex mu;
  std::map<void*, std::size_t> lengths;
};

MappedBlocks& mappedBlocks() {
  static MappedBlocks* const blocks = new MappedBlocks;  // used until exit
  return *blocks;
}

// `n` bytes starting on a huge-page boundary, populated; `length` is what
// to unmap. Null when the mapping fails.
void* mapPopulated(std::size_t n, std::size_t& length) {
  length = (n + kHugePage - 1) / kHugePage * kHugePage;
  void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  char* const from = static_cast<char*>(raw);
  char* const to = from + length + kHugePage;
  const auto start = (reinterpret_cast<std::uintptr_t>(from) + kHugePage - 1) & ~(kHugePage - 1);
  char* const block = from + (start - reinterpret_cast<std::uintptr_t>(from));
  if (block > from) ::munmap(from, static_cast<std::size_t>(block - from));
  if (to > block + length)
    ::munmap(block + length, static_cast<std::size_t>(to - (block + length)));
  ::madvise(block, length, MADV_HUGEPAGE);
  ::madvise(block, length, MADV_POPULATE_WRITE);
  return block;
}

// Has the kernel map the pages holding the `n` bytes at address `at` in one
// call rather than fault by fault as they are first touched: `advice` is
// MADV_POPULATE_READ or _WRITE (which leaves the bytes as they are). Only
// advice: a kernel without the call leaves the pages to fault in.
void populate(std::uintptr_t at, std::size_t n, int advice) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t from = at / page * page;
  ::madvise(reinterpret_cast<void*>(from), at + n - from, advice);
}

// Scratch space is tens of kilobytes, written at once by the library.
void* scratchAlloc(std::size_t n) {
  void* p = std::malloc(n);
  if (p != nullptr && n >= kPopulateFrom) {
    populate(reinterpret_cast<std::uintptr_t>(p), n, MADV_POPULATE_WRITE);
  }
  return p;
}

void* databaseAlloc(std::size_t n) {
  if (n >= kMapFrom) {
    std::size_t length = 0;
    if (void* p = mapPopulated(n, length)) {
      MappedBlocks& b = mappedBlocks();
      const std::lock_guard lock(b.mu);
      b.lengths.emplace(p, length);
      return p;
    }
  }
  return std::malloc(n);
}

void databaseFree(void* p) {
  if (p == nullptr) return;
  MappedBlocks& b = mappedBlocks();
  {
    const std::lock_guard lock(b.mu);
    if (auto it = b.lengths.find(p); it != b.lengths.end()) {
      ::munmap(p, it->second);
      b.lengths.erase(it);
      return;
    }
  }
  std::free(p);
}

}  // namespace

Result<Database> Database::Deserialize(std::string_view bytes) {
  if (bytes.empty()) return fail("prefilter database: empty");
  static std::once_flag allocator;
  std::call_once(allocator, [] {
    hs_set_database_allocator(databaseAlloc, databaseFree);
    hs_set_scratch_allocator(scratchAlloc, std::free);
  });
  // The bytes are read once, whole (read-only data of the program, say).
  if (bytes.size() >= kMapFrom)
    populate(reinterpret_cast<std::uintptr_t>(bytes.data()), bytes.size(), MADV_POPULATE_READ);
  hs_database_t* db = nullptr;
  const hs_error_t err = hs_deserialize_database(bytes.data(), bytes.size(), &db);
  if (err != HS_SUCCESS) return fail("prefilter database: " + describe(err));
  return Compiler::wrap(db);
}

Result<std::string> Database::Serialize() const {
  char* bytes = nullptr;
  std::size_t length = 0;
  const hs_error_t err = hs_serialize_database(handle_->db, &bytes, &length);
  if (err != HS_SUCCESS) return fail("serialising prefilter database: " + describe(err));
  std::string out(bytes, length);
  std::free(bytes);  // allocated by the library's default (malloc) allocator
  return out;
}

Status Database::Scan(std::string_view text, std::size_t ids, std::vector<char>& mayMatch,
                      EndSink onEnd, void* context) const {
  mayMatch.assign(ids, 0);
  hs_error_t err = tScratch.fit(*handle_);
  if (err != HS_SUCCESS) return fail("prefilter scratch: " + describe(err));
  ScanState st{&mayMatch, onEnd, context};
  // A text longer than the library's length type is not judged (rather than
  // judged by a prefix).
  if (text.size() > 0xffffffffu) return fail("prefilter scan: text too long");
  err = hs_scan(handle_->db, text.data(), static_cast<unsigned int>(text.size()), 0,
                tScratch.scratch, onMatch, &st);
  if (err != HS_SUCCESS) return fail("prefilter scan: " + describe(err));
  return {};
}

}  // namespace wyrl::hyperscan
