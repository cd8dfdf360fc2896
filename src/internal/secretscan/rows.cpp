#include "internal/secretscan/rows.hpp"

#include <algorithm>
#include <utility>

namespace wyrl::secretscan {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool holdsKeywordOf(const OwnPattern& row, const std::vector<bool>& hits) {
  return std::any_of(row.keywords.begin(), row.keywords.end(),
                     [&](std::size_t k) { return hits[k]; });
}

}  // namespace

RowGate::RowGate(const OwnPatterns& own, Source wholeInput)
    : own_(own), wholeInput_(std::move(wholeInput)), state_(patternSpecs().size(), kUnknown) {}

bool RowGate::admits(const OwnPattern& row, std::string_view piece) {
  if (state_[row.spec] != kUnknown) return state_[row.spec] == kAdmitted;
  std::vector<bool> found;
  own_.matcher.FindInLowercased(piece, found);
  if (holdsKeywordOf(row, found)) {
    state_[row.spec] = kAdmitted;
    return true;
  }
  if (!searched_) {
    searched_ = true;
    wholeInput_(hits_);
    hits_.resize(own_.matcher.size(), false);
    for (const OwnPattern& r : own_.rows) {
      state_[r.spec] = holdsKeywordOf(r, hits_) ? kAdmitted : kBarred;
    }
  }
  return state_[row.spec] == kAdmitted;
}

bool applyRows(const OwnPatterns& own, RowGate& gate, std::size_t segment, std::string_view text,
               std::string& out) {
  segment = std::max<std::size_t>(segment, 1);
  std::string cur;
  std::string_view view = text;
  bool changed = false;
  // The first anchors of the rows still to run over `view`, found in one
  // pass whenever the view is new.
  std::vector<std::size_t> first;
  for (std::size_t n = 0; n < own.rows.size(); ++n) {
    const OwnPattern& row = own.rows[n];
    if (gate.barred(row)) continue;
    if (first.empty()) {
      unsigned rows = 0;
      for (std::size_t m = n; m < own.rows.size(); ++m) rows |= 1U << own.rows[m].spec;
      first = firstAnchors(view, rows);
    }
    std::string next;  // built once the row rewrites a piece
    bool rewrote = false;
    bool barred = false;
    std::size_t copied = 0;
    // `at` is a place no match crosses and `mark` the first place at or
    // after it the row's anchor accepts: no match lies before the last such
    // place up to `mark`, so the piece starts there and holds `mark`.
    for (std::size_t at = 0, mark = first[row.spec]; mark != npos;) {
      at = lastCutBefore(row.reach, view, at, mark);
      const std::string_view rest = view.substr(at);
      CutState state;
      const std::size_t p =
          rowBoundary(row.reach, rest, std::max(segment, mark - at + 1), true, state);
      const std::string_view piece = rest.substr(0, p);
      std::string replaced;
      if (row.regex.ReplaceAll(piece, row.replacement, replaced)) {
        if (!gate.admits(row, piece)) {
          barred = true;
          break;
        }
        if (at == 0) {
          next = std::move(replaced);  // a text that is one piece is not copied again
        } else {
          if (!rewrote) next.reserve(view.size() + view.size() / 8);
          next.append(view.substr(copied, at - copied));
          next.append(replaced);
        }
        rewrote = true;
        copied = at + p;
      }
      at += p;
      mark = at < view.size() ? row.anchor(view, at) : npos;
    }
    if (barred || !rewrote) continue;
    next.append(view.substr(copied));
    cur = std::move(next);
    view = cur;
    changed = true;
    first.clear();
  }
  if (changed) out = std::move(cur);
  return changed;
}

RowChain::RowChain(const OwnPatterns& own, RowGate& gate, std::size_t segment, Emit emit)
    : gate_(gate),
      segment_(segment == 0 ? 1 : segment),
      emit_(std::move(emit)),
      places_(patternSpecs().size()),
      unlisted_(patternSpecs().size(), 0) {
  for (const OwnPattern& row : own.rows) {
    if (!gate.barred(row)) stages_.push_back(Stage{&row, {}, 0, 0, {}});
  }
}

void RowChain::feed(std::string_view data) {
  if (data.empty()) return;
  note(data, false);
  const std::uint64_t at = fed_;
  fed_ += data.size();
  push(0, data, at, false);
}

void RowChain::finish() {
  note({}, true);
  push(0, {}, kRewritten, true);
}

// Lists the places of the fed text where a row's anchor may stand, up to
// where the bytes its test reads are known: three bytes short of the end of
// what was fed, or at the end, all of it (bytes past the end read as zero,
// which no test accepts where a check would read them). A row's list that
// grows past a bound (a text without a cut for its row, dense with such
// places) is dropped: the row then looks through its pieces up to there.
void RowChain::note(std::string_view data, bool atEnd) {
  unsigned rows = 0;
  for (const Stage& s : stages_) {
    if (!gate_.barred(*s.row)) rows |= 1U << s.row->spec;
  }
  for (std::size_t r = 0; r < places_.size(); ++r) {
    if ((rows >> r & 1U) == 0) places_[r].clear();
  }
  const std::uint64_t end = fed_ + data.size();
  const std::uint64_t until = atEnd ? end : (end >= 3 ? end - 3 : 0);
  const auto byteAt = [&](std::uint64_t at) -> char {
    if (at >= fed_) return at < end ? data[at - fed_] : '\0';
    return fed_ - at <= tail_.size() ? tail_[tail_.size() - (fed_ - at)] : '\0';
  };
  std::uint64_t q = judged_;
  while (q < until) {
    const std::uint64_t n = std::min<std::uint64_t>(16, until - q);
    // Within `data`, with the byte before and the bytes the test reads
    // after: read in place.
    if (q > fed_ && q - fed_ + 19 <= data.size() && n == 16) {
      const std::size_t blocks =
          std::min<std::uint64_t>((data.size() - 19 - (q - fed_)) / 16 + 1, (until - q) / 16);
      if (rows != 0) listAnchorPlaces(data.data() + (q - fed_), 16 * blocks, q, rows, places_);
      q += 16 * blocks;
      continue;
    }
    // Near either end of the part: from a copy of the bytes around.
    char buf[1 + 16 + 3];
    for (std::size_t i = 0; i < sizeof buf; ++i) {
      buf[i] = (q + i == 0) ? '\0' : byteAt(q + i - 1);
    }
    if (rows != 0) listAnchorPlaces(buf + 1, static_cast<unsigned>(n), q, rows, places_);
    q += n;
  }
  judged_ = q;
  for (std::size_t r = 0; r < places_.size(); ++r) {
    if (places_[r].size() > kMaxPlaces) {
      places_[r].clear();
      unlisted_[r] = judged_;
    }
  }
  tail_.append(data.substr(data.size() > 4 ? data.size() - 4 : 0));
  if (tail_.size() > 4) tail_.erase(0, tail_.size() - 4);
}

bool RowChain::mayMatch(std::size_t stage, const Mapped& m, std::size_t from, std::size_t to) {
  const OwnPattern& row = *stages_[stage].row;
  const std::string_view piece = m.text.substr(from, to - from);
  if (from < m.rewritten) return row.mayMatch(piece);
  // Bytes as fed: a place the row's check accepts in the piece is a listed
  // place, or one not judged yet, since the test of a place reads only
  // bytes the check reads (the byte before the piece aside, which no check
  // accepts a place without). The pieces of a row come in order, so the
  // places before this one's end are done with.
  const std::uint64_t start = m.origin + (from - m.rewritten);
  const std::uint64_t end = start + piece.size();
  std::deque<std::uint64_t>& places = places_[row.spec];
  const auto accepts = anchorTest(row.spec);
  bool found = false;
  while (!places.empty() && places.front() < end) {
    const std::uint64_t q = places.front();
    places.pop_front();
    if (q >= start && !found && q < judged_) found = accepts(piece, q - start);
  }
  if (found) return true;
  if (start < unlisted_[row.spec]) return row.mayMatch(piece);
  return judged_ < end && row.anchor(piece, std::max(judged_, start) - start) != npos;
}

void RowChain::pass(std::size_t stage, const Mapped& m, std::size_t from, std::size_t to) {
  if (from < m.rewritten && from < to) {
    const std::size_t mid = std::min(to, m.rewritten);
    push(stage, m.text.substr(from, mid - from), kRewritten, false);
    from = mid;
  }
  if (from < to) {
    push(stage, m.text.substr(from, to - from), m.origin + (from - m.rewritten), false);
  }
}

std::size_t RowChain::work(std::size_t stage, const Mapped& m, bool atEnd) {
  Stage& s = stages_[stage];
  const std::string_view text = m.text;
  std::size_t done = 0;
  std::size_t unchanged = 0;  // text[unchanged, done) goes on as it is
  std::string out;
  while (done < text.size()) {
    const std::size_t p = rowBoundary(s.row->reach, text.substr(done), segment_, atEnd, s.cut);
    if (p == npos) break;
    s.cut = CutState{};  // the next piece begins where no match crosses
    const std::string_view piece = text.substr(done, p);
    if (mayMatch(stage, m, done, done + p) &&
        s.row->regex.ReplaceAll(piece, s.row->replacement, out) && gate_.admits(*s.row, piece)) {
      // Only the bytes that differ go on as rewritten.
      std::size_t head = 0;
      const std::size_t most = std::min(piece.size(), out.size());
      while (head < most && piece[head] == out[head]) ++head;
      std::size_t foot = 0;
      while (foot < most - head && piece[piece.size() - 1 - foot] == out[out.size() - 1 - foot]) {
        ++foot;
      }
      pass(stage + 1, m, unchanged, done + head);
      push(stage + 1, std::string_view(out).substr(head, out.size() - head - foot), kRewritten,
           false);
      unchanged = done + p - foot;
    }
    done += p;
  }
  pass(stage + 1, m, unchanged, done);
  return done;
}

void RowChain::keep(Stage& s, const Mapped& m, std::size_t from) {
  s.pending.assign(m.text.substr(from));
  s.rewritten = from <= m.rewritten ? m.rewritten - from : 0;
  s.origin = from <= m.rewritten ? m.origin : m.origin + (from - m.rewritten);
}

void RowChain::push(std::size_t stage, std::string_view data, std::uint64_t origin, bool atEnd) {
  if (stage == stages_.size()) {
    if (!data.empty()) emit_(data, origin);
    return;
  }
  Stage& s = stages_[stage];
  if (gate_.barred(*s.row)) {
    // The row rewrites nothing: what it holds and gets goes on as it is.
    if (!s.pending.empty()) {
      std::string held;
      held.swap(s.pending);
      pass(stage + 1, Mapped{held, s.rewritten, s.origin}, 0, held.size());
      s.rewritten = 0;
    }
    if (!data.empty()) push(stage + 1, data, origin, false);
    if (atEnd) push(stage + 1, {}, kRewritten, true);
    return;
  }
  // Held text is joined with only as much of the data as it takes to find
  // a cut past it: from there on the data is worked on in place, and only
  // what follows its last cut is copied.
  std::size_t took = 0;
  while (!s.pending.empty()) {
    const std::size_t held = s.pending.size();
    const std::size_t step = std::min(data.size() - took, std::max<std::size_t>(segment_, 4096));
    if (step > 0) {
      const std::string_view part = data.substr(took, step);
      const std::uint64_t at = origin == kRewritten ? kRewritten : origin + took;
      const std::uint64_t mappedEnd = s.origin + (held - s.rewritten);
      if (at == kRewritten) {
        s.rewritten = held + step;
      } else if (s.rewritten == held || mappedEnd != at) {
        s.rewritten = held;
        s.origin = at;
      }
      s.pending.append(part);
      took += step;
    }
    const bool last = took == data.size();
    const Mapped m{s.pending, s.rewritten, s.origin};
    const std::size_t done = work(stage, m, atEnd && last);
    if (done >= held) {
      // The rest lies within the data: go on from there, in place.
      took -= s.pending.size() - done;
      s.pending.clear();
      s.rewritten = 0;
      break;
    }
    s.pending.erase(0, done);
    if (done <= s.rewritten) {
      s.rewritten -= done;
    } else {
      s.origin += done - s.rewritten;
      s.rewritten = 0;
    }
    if (last) break;
  }
  if (s.pending.empty()) {
    const std::string_view rest = data.substr(took);
    const Mapped m =
        origin == kRewritten ? Mapped{rest, rest.size(), 0} : Mapped{rest, 0, origin + took};
    keep(s, m, work(stage, m, atEnd));
  }
  if (atEnd) push(stage + 1, {}, kRewritten, true);
}

KeywordGate::KeywordGate(const gitleaks::KeywordMatcher& matcher)
    : matcher_(matcher), hits_(matcher.size(), false) {}

void KeywordGate::feed(std::string_view data) {
  // The text so far ends with tail_, which begins on a character (not a
  // UTF-8 continuation byte, or one no valid sequence can hold): decoding
  // from there gives the characters the whole text has. A keyword crossing
  // the end of the previous part lies within the last 60 bytes (15
  // characters of at most 4 bytes), so the tail keeps 64 and a little more.
  std::string window = tail_;
  window.append(data);
  matcher_.FindInLowercased(window, part_);
  for (std::size_t k = 0; k < hits_.size(); ++k) hits_[k] = hits_[k] || part_[k];
  constexpr std::size_t kTail = 64;
  std::size_t from = window.size() > kTail ? window.size() - kTail : 0;
  for (int back = 0;
       back < 3 && from > 0 && (static_cast<unsigned char>(window[from]) & 0xC0) == 0x80; ++back) {
    --from;
  }
  tail_.assign(window, from);
}

}  // namespace wyrl::secretscan
