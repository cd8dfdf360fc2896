#include "internal/gitleaks/keyword_matcher.hpp"

#include <array>
#include <deque>

#include "internal/gitleaks/unicode.hpp"

namespace wyrl::gitleaks {

// A complete DFA over byte classes (bytes that occur in no keyword share
// class 0). Scanning costs one table load per byte: a transition holds the
// target state's row offset (state x classes), bit-inverted when the target
// ends a keyword, so the common case is a single well-predicted branch.
struct KeywordMatcher::Automaton {
  std::array<std::uint8_t, 256> byteClass{};
  std::array<std::uint8_t, 128> lowerClass{};  // class of the lowercased ASCII byte
  std::size_t classes = 1;
  std::vector<std::int32_t> table;      // encoded transitions, states x classes
  std::vector<std::int32_t> firstWord;  // keyword ending at this state, or -1
  std::vector<std::int32_t> dictLink;   // nearest proper-suffix state ending a keyword, or -1
  std::vector<std::int32_t> sameWord;   // next keyword index equal to this one, or -1
  std::size_t words = 0;

  // The first state of the output chain that starts at `state`, or -1.
  std::int32_t outputOf(std::int32_t state) const {
    const auto s = static_cast<std::size_t>(state);
    return firstWord[s] >= 0 ? state : dictLink[s];
  }

  // Follows the byte of class `cls` from the row at `row`; calls
  // onOutput(state) when the target ends a keyword. onOutput returns false to
  // stop the scan (then so does advance).
  template <class F>
  bool advance(std::int32_t& row, std::uint8_t cls, F& onOutput) const {
    const std::int32_t t = table[static_cast<std::size_t>(row) + cls];
    if (t >= 0) {
      row = t;
      return true;
    }
    row = ~t;
    return onOutput(row / static_cast<std::int32_t>(classes));
  }

  // Runs the automaton over ToLower(text).
  template <class F>
  void scanLowercased(std::string_view text, F&& onOutput) const {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::int32_t row = 0;
    std::size_t i = 0;
    while (i < n) {
      const unsigned char b = p[i];
      if (b < 0x80) {
        if (!advance(row, lowerClass[b], onOutput)) return;
        ++i;
        continue;
      }
      std::size_t width = 1;
      const char32_t r = utf8::DecodeAt(text, i, width);
      unsigned char buf[4];
      const std::size_t len = utf8::Encode(ToLowerRune(r), buf);
      for (std::size_t k = 0; k < len; ++k) {
        if (!advance(row, byteClass[buf[k]], onOutput)) return;
      }
      i += width;
    }
  }

  void markState(std::int32_t state, std::vector<bool>& hits) const {
    for (std::int32_t w = firstWord[static_cast<std::size_t>(state)]; w >= 0;
         w = sameWord[static_cast<std::size_t>(w)]) {
      hits[static_cast<std::size_t>(w)] = true;
    }
  }
};

KeywordMatcher::KeywordMatcher() : KeywordMatcher(std::span<const std::string>{}) {}

KeywordMatcher::KeywordMatcher(std::span<const std::string> keywords) {
  auto a = std::make_shared<Automaton>();
  a->words = keywords.size();
  for (const std::string& k : keywords) {
    for (unsigned char b : k) {
      if (a->byteClass[b] == 0) a->byteClass[b] = static_cast<std::uint8_t>(a->classes++);
    }
  }
  for (unsigned b = 0; b < 128; ++b) {
    a->lowerClass[b] = a->byteClass[detail::asciiLower(static_cast<unsigned char>(b))];
  }
  const std::size_t c = a->classes;

  // The trie, with -1 for missing edges.
  std::vector<std::int32_t> next;
  auto addState = [&] {
    next.insert(next.end(), c, -1);
    a->firstWord.push_back(-1);
    a->dictLink.push_back(-1);
    return static_cast<std::int32_t>(a->firstWord.size() - 1);
  };
  addState();
  a->sameWord.assign(keywords.size(), -1);
  std::vector<std::int32_t> lastWord;  // per state: last keyword index ending there
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    std::int32_t s = 0;
    for (unsigned char b : keywords[i]) {
      const std::size_t slot = static_cast<std::size_t>(s) * c + a->byteClass[b];
      if (next[slot] < 0) {
        const std::int32_t t = addState();
        next[slot] = t;  // `next` may have grown: index again, never keep a reference
      }
      s = next[slot];
    }
    lastWord.resize(a->firstWord.size(), -1);
    const auto su = static_cast<std::size_t>(s);
    const auto wi = static_cast<std::int32_t>(i);
    if (a->firstWord[su] < 0) {
      a->firstWord[su] = wi;
    } else {
      a->sameWord[static_cast<std::size_t>(lastWord[su])] = wi;
    }
    lastWord[su] = wi;
  }

  // Breadth-first: failure links become completed transitions.
  std::vector<std::int32_t> fail(a->firstWord.size(), 0);
  std::deque<std::int32_t> queue;
  for (std::size_t k = 0; k < c; ++k) {
    std::int32_t& t = next[k];
    if (t < 0) {
      t = 0;
    } else {
      queue.push_back(t);
    }
  }
  while (!queue.empty()) {
    const std::int32_t s = queue.front();
    queue.pop_front();
    const auto su = static_cast<std::size_t>(s);
    for (std::size_t k = 0; k < c; ++k) {
      const std::size_t slot = su * c + k;
      const std::int32_t f = next[static_cast<std::size_t>(fail[su]) * c + k];
      if (next[slot] < 0) {
        next[slot] = f;
        continue;
      }
      const auto tu = static_cast<std::size_t>(next[slot]);
      fail[tu] = f;
      a->dictLink[tu] = a->firstWord[static_cast<std::size_t>(f)] >= 0
                            ? f
                            : a->dictLink[static_cast<std::size_t>(f)];
      queue.push_back(next[slot]);
    }
  }

  a->table.resize(next.size());
  for (std::size_t slot = 0; slot < next.size(); ++slot) {
    const std::int32_t t = next[slot];
    const auto row = static_cast<std::int32_t>(static_cast<std::size_t>(t) * c);
    a->table[slot] = a->outputOf(t) >= 0 ? ~row : row;
  }
  automaton_ = std::move(a);
}

std::size_t KeywordMatcher::size() const { return automaton_->words; }

void KeywordMatcher::FindInLowercased(std::string_view text, std::vector<bool>& hits) const {
  const Automaton& a = *automaton_;
  hits.assign(a.words, false);
  if (a.words == 0) return;
  // Empty keywords end at the start state and occur everywhere.
  a.markState(0, hits);
  a.scanLowercased(text, [&](std::int32_t state) {
    // A state already marked had its whole suffix chain marked with it.
    for (std::int32_t s = a.outputOf(state);
         s >= 0 && !hits[static_cast<std::size_t>(a.firstWord[static_cast<std::size_t>(s)])];
         s = a.dictLink[static_cast<std::size_t>(s)]) {
      a.markState(s, hits);
    }
    return true;
  });
}

bool KeywordMatcher::ContainsAnyInLowercased(std::string_view text) const {
  const Automaton& a = *automaton_;
  if (a.words == 0) return false;
  if (a.firstWord[0] >= 0) return true;
  bool found = false;
  a.scanLowercased(text, [&found](std::int32_t) {
    found = true;
    return false;
  });
  return found;
}

void KeywordMatcher::ForEachOccurrence(
    std::string_view bytes, const std::function<void(std::size_t, std::size_t)>& visit) const {
  const Automaton& a = *automaton_;
  if (a.words == 0) return;
  std::size_t end = 0;
  auto report = [&](std::int32_t state) {
    for (std::int32_t s = a.outputOf(state); s > 0; s = a.dictLink[static_cast<std::size_t>(s)]) {
      for (std::int32_t w = a.firstWord[static_cast<std::size_t>(s)]; w >= 0;
           w = a.sameWord[static_cast<std::size_t>(w)]) {
        visit(end, static_cast<std::size_t>(w));
      }
    }
    return true;
  };
  std::int32_t row = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    end = i + 1;
    a.advance(row, a.byteClass[static_cast<unsigned char>(bytes[i])], report);
  }
}

LazyKeywordMatcher::LazyKeywordMatcher() : state_(std::make_shared<State>()) {}

const KeywordMatcher& LazyKeywordMatcher::get(std::span<const std::string> keywords) const {
  std::call_once(state_->once, [s = state_.get(), keywords] { s->matcher.emplace(keywords); });
  return *state_->matcher;
}

}  // namespace wyrl::gitleaks
