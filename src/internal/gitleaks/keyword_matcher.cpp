#include "internal/gitleaks/keyword_matcher.hpp"

#include <array>
#include <deque>

#include "internal/gitleaks/unicode.hpp"

namespace wyrl::gitleaks {

// A complete DFA: every (state, byte class) has a successor, so scanning is one
// table load per byte. Bytes that occur in no keyword share class 0.
struct KeywordMatcher::Automaton {
  std::array<std::uint8_t, 256> byteClass{};
  std::size_t classes = 1;
  std::vector<std::int32_t> next;       // states x classes
  std::vector<std::int32_t> firstWord;  // keyword ending at this state, or -1
  std::vector<std::int32_t> dictLink;   // nearest proper-suffix state ending a keyword, or -1
  std::vector<std::int32_t> sameWord;   // next keyword index equal to this one, or -1
  std::size_t words = 0;

  std::int32_t step(std::int32_t state, unsigned char b) const {
    return next[static_cast<std::size_t>(state) * classes + byteClass[b]];
  }
  // The first state of the output chain that starts at `state`, or -1.
  std::int32_t outputOf(std::int32_t state) const {
    return firstWord[static_cast<std::size_t>(state)] >= 0
               ? state
               : dictLink[static_cast<std::size_t>(state)];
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
  const std::size_t c = a->classes;
  auto addState = [&] {
    a->next.insert(a->next.end(), c, -1);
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
      if (a->next[slot] < 0) {
        const std::int32_t t = addState();
        a->next[slot] = t;  // `next` may have grown: index again, never keep a reference
      }
      s = a->next[slot];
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
    std::int32_t& t = a->next[k];
    if (t < 0) {
      t = 0;
    } else {
      fail[static_cast<std::size_t>(t)] = 0;
      queue.push_back(t);
    }
  }
  while (!queue.empty()) {
    const std::int32_t s = queue.front();
    queue.pop_front();
    const auto su = static_cast<std::size_t>(s);
    for (std::size_t k = 0; k < c; ++k) {
      const std::size_t slot = su * c + k;
      const std::int32_t f = a->next[static_cast<std::size_t>(fail[su]) * c + k];
      if (a->next[slot] < 0) {
        a->next[slot] = f;
        continue;
      }
      const auto tu = static_cast<std::size_t>(a->next[slot]);
      fail[tu] = f;
      a->dictLink[tu] = a->firstWord[static_cast<std::size_t>(f)] >= 0
                            ? f
                            : a->dictLink[static_cast<std::size_t>(f)];
      queue.push_back(a->next[slot]);
    }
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
  std::int32_t state = 0;
  ForEachLowerByte(text, [&](unsigned char b) {
    state = a.step(state, b);
    // A state already marked had its whole suffix chain marked with it.
    for (std::int32_t s = a.outputOf(state);
         s >= 0 && !hits[static_cast<std::size_t>(a.firstWord[static_cast<std::size_t>(s)])];
         s = a.dictLink[static_cast<std::size_t>(s)]) {
      a.markState(s, hits);
    }
  });
}

bool KeywordMatcher::ContainsAnyInLowercased(std::string_view text) const {
  const Automaton& a = *automaton_;
  if (a.words == 0) return false;
  if (a.firstWord[0] >= 0) return true;
  // Scan by hand rather than through ForEachLowerByte so the search can stop
  // at the first hit.
  std::int32_t state = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      state = a.step(state, detail::asciiLower(b));
      ++i;
    } else {
      std::size_t width = 1;
      const char32_t r = common::DecodeRune(text, i, width);
      unsigned char buf[4];
      const std::size_t len = detail::encodeRune(ToLowerRune(r), buf);
      for (std::size_t k = 0; k < len; ++k) {
        state = a.step(state, buf[k]);
        if (a.outputOf(state) >= 0) return true;
      }
      i += width;
      continue;
    }
    if (a.outputOf(state) >= 0) return true;
  }
  return false;
}

void KeywordMatcher::ForEachOccurrence(
    std::string_view bytes, const std::function<void(std::size_t, std::size_t)>& visit) const {
  const Automaton& a = *automaton_;
  if (a.words == 0) return;
  std::int32_t state = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    state = a.step(state, static_cast<unsigned char>(bytes[i]));
    for (std::int32_t s = a.outputOf(state); s > 0; s = a.dictLink[static_cast<std::size_t>(s)]) {
      for (std::int32_t w = a.firstWord[static_cast<std::size_t>(s)]; w >= 0;
           w = a.sameWord[static_cast<std::size_t>(w)]) {
        visit(i + 1, static_cast<std::size_t>(w));
      }
    }
  }
}

}  // namespace wyrl::gitleaks
