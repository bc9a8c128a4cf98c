// A glob pattern is parsed into a list of nodes and compiled into a small
// nondeterministic state machine (right to left, each node pointing at what
// follows it); matching walks the text once while keeping the set of live
// states.
#include "platform/glob_match.h"

#include <memory>
#include <utility>

namespace fenndb {

namespace {

constexpr char32_t kSeparator = U'/';
// Braces nested deeper than this are read as plain characters, so a hostile
// pattern cannot exhaust the stack.
constexpr int kMaxBraceDepth = 32;

// Decodes UTF-8; a byte that starts no valid sequence becomes a value above
// the Unicode range that only that same byte produces.
std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<uint8_t>(s[i]);
    size_t len = b0 < 0x80                  ? 1
                 : b0 >= 0xC2 && b0 <= 0xDF ? 2
                 : b0 >= 0xE0 && b0 <= 0xEF ? 3
                 : b0 >= 0xF0 && b0 <= 0xF4 ? 4
                                            : 0;
    char32_t cp = len == 1 ? b0 : len == 2 ? b0 & 0x1F : len == 3 ? b0 & 0x0F : b0 & 0x07;
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<uint8_t>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values above U+10FFFF are not UTF-8.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) {
      out.push_back(0x110000 + b0);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

struct Node;
using Seq = std::vector<Node>;

struct ClassSet {
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

struct Node {
  enum class Kind {
    Literal,
    AnyChar,     // ?
    Star,        // *
    DoubleStar,  // ** before its place in the segments is known
    Class,
    Separator,
    GlobDir,   // (any* /)?   from "**/"
    GlobTail,  // (/ any*)?   from "/**" at the end
    GlobAll,   // any*        from "**" alone
    Alternatives,
  };
  explicit Node(Kind k) : kind(k) {}

  Kind kind;
  char32_t literal = 0;
  ClassSet set;
  std::vector<Seq> alternatives;
};

// Reads a pattern into nodes. Where each "[" and "{" closes is found first
// (one pass, no backtracking), so an unclosed one costs nothing extra.
class Parser {
 public:
  explicit Parser(std::u32string p)
      : p_(std::move(p)), brace_close_(p_.size(), kNone), closes_brace_(p_.size(), 0) {
    match_braces();
  }

  Seq parse() {
    i_ = 0;
    return parse_seq(0);
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // The index just after the "]" that closes the class opened at `open`, or
  // kNone. When one class never closes, no later one does either: the later
  // scan sees a subset of the same closing candidates.
  size_t class_end(size_t open) {
    if (open >= unclosed_class_from_) return kNone;
    size_t j = open + 1;
    if (j < p_.size() && (p_[j] == U'!' || p_[j] == U'^')) ++j;
    bool first = true;
    while (j < p_.size()) {
      if (p_[j] == U']' && !first) return j + 1;
      first = false;
      j += p_[j] == U'\\' && j + 1 < p_.size() ? 2 : 1;
    }
    unclosed_class_from_ = open;
    return kNone;
  }

  // Pairs each "{" with its "}" the way parse_seq will read them; braces
  // nested too deep stay unpaired and so are plain characters.
  void match_braces() {
    constexpr size_t kTooDeep = kNone;
    std::vector<size_t> open;
    size_t i = 0;
    while (i < p_.size()) {
      const char32_t c = p_[i];
      if (c == U'\\') {
        i += 2;
        continue;
      }
      if (c == U'[') {
        const size_t end = class_end(i);
        i = end == kNone ? i + 1 : end;
        continue;
      }
      if (c == U'{') {
        open.push_back(open.size() < kMaxBraceDepth ? i : kTooDeep);
      } else if (c == U'}' && !open.empty()) {
        if (open.back() != kTooDeep) {
          brace_close_[open.back()] = i;
          closes_brace_[i] = 1;
        }
        open.pop_back();
      }
      ++i;
    }
  }

  // Stops at the end, or at a "," or closing "}" inside braces.
  Seq parse_seq(int brace_depth) {
    Seq seq;
    while (i_ < p_.size()) {
      const char32_t c = p_[i_];
      if (brace_depth > 0 && (c == U',' || (c == U'}' && closes_brace_[i_]))) break;
      if (c == U'\\') {
        const bool escaped = i_ + 1 < p_.size();
        seq.push_back(literal(escaped ? p_[i_ + 1] : U'\\'));
        i_ += escaped ? 2 : 1;
      } else if (c == U'*') {
        size_t n = 0;
        while (i_ < p_.size() && p_[i_] == U'*') ++i_, ++n;
        seq.push_back(Node(n == 1 ? Node::Kind::Star : Node::Kind::DoubleStar));
      } else if (c == U'?') {
        seq.push_back(Node(Node::Kind::AnyChar));
        ++i_;
      } else if (c == U'/') {
        seq.push_back(Node(Node::Kind::Separator));
        ++i_;
      } else if (c == U'[') {
        seq.push_back(parse_class());
      } else if (c == U'{' && brace_close_[i_] != kNone) {
        seq.push_back(parse_braces(brace_depth));
      } else {
        seq.push_back(literal(c));
        ++i_;
      }
    }
    return seq;
  }

  static Node literal(char32_t c) {
    Node n(Node::Kind::Literal);
    n.literal = c;
    return n;
  }

  // At "[": a class, or a plain "[" when it never closes.
  Node parse_class() {
    const size_t end = class_end(i_);
    if (end == kNone) {
      ++i_;
      return literal(U'[');
    }
    Node n(Node::Kind::Class);
    size_t j = i_ + 1;
    if (p_[j] == U'!' || p_[j] == U'^') {
      n.set.negated = true;
      ++j;
    }
    while (j + 1 < end) {
      const char32_t lo = class_char(j);
      char32_t hi = lo;
      if (j + 2 < end && p_[j] == U'-') {
        ++j;
        hi = class_char(j);
      }
      n.set.ranges.emplace_back(lo, hi);
    }
    i_ = end;
    return n;
  }

  char32_t class_char(size_t& j) {
    if (p_[j] == U'\\' && j + 1 < p_.size()) {
      j += 2;
      return p_[j - 1];
    }
    return p_[j++];
  }

  // At a "{" that closes: its alternatives, up to and past its "}".
  Node parse_braces(int brace_depth) {
    Node n(Node::Kind::Alternatives);
    ++i_;
    while (true) {
      n.alternatives.push_back(parse_seq(brace_depth + 1));
      if (i_ >= p_.size() || p_[i_++] == U'}') return n;
    }
  }

  std::u32string p_;
  std::vector<size_t> brace_close_;  // per "{": the index of its "}", or kNone
  std::vector<char> closes_brace_;   // per "}": whether it closes a brace
  size_t unclosed_class_from_ = kNone;
  size_t i_ = 0;
};

bool is_kind(const Seq& seq, size_t k, Node::Kind kind) {
  return k < seq.size() && seq[k].kind == kind;
}

// Turns each "**" that forms a whole segment into its globstar form and
// every other one into "*". `starts_segment` and `ends_segment` tell whether
// the sequence's own start and end are segment boundaries.
Seq place_double_stars(Seq in, bool starts_segment, bool ends_segment) {
  Seq out;
  for (size_t k = 0; k < in.size(); ++k) {
    Node node = std::move(in[k]);
    const bool at_start = out.empty() ? starts_segment
                                      : out.back().kind == Node::Kind::Separator ||
                                            out.back().kind == Node::Kind::GlobDir;
    if (node.kind == Node::Kind::Alternatives) {
      const bool at_end =
          k + 1 == in.size() ? ends_segment : is_kind(in, k + 1, Node::Kind::Separator);
      for (Seq& alt : node.alternatives) alt = place_double_stars(std::move(alt), at_start, at_end);
      out.push_back(std::move(node));
      continue;
    }
    if (node.kind != Node::Kind::DoubleStar) {
      out.push_back(std::move(node));
      continue;
    }
    const bool last = k + 1 == in.size();
    if (at_start && is_kind(in, k + 1, Node::Kind::Separator)) {
      out.push_back(Node(Node::Kind::GlobDir));
      ++k;  // the separator belongs to the globstar
    } else if (at_start && last && ends_segment) {
      if (!out.empty() && out.back().kind == Node::Kind::Separator) {
        out.back() = Node(Node::Kind::GlobTail);
      } else {
        out.push_back(Node(Node::Kind::GlobAll));
      }
    } else {
      out.push_back(Node(Node::Kind::Star));
    }
  }
  return out;
}

}  // namespace

class GlobCompiler {
 public:
  using State = GlobPattern::State;
  using Kind = State::Kind;

  explicit GlobCompiler(GlobPattern& g) : g_(g) {}

  void compile(const Seq& seq) {
    const int match = add(Kind::Match);
    g_.start_ = compile_seq(seq, match);
  }

 private:
  int add(Kind kind, std::vector<int> next = {}) {
    State s;
    s.kind = kind;
    s.next = std::move(next);
    g_.states_.push_back(std::move(s));
    return static_cast<int>(g_.states_.size()) - 1;
  }

  int compile_seq(const Seq& seq, int next) {
    for (auto it = seq.rbegin(); it != seq.rend(); ++it) next = compile_node(*it, next);
    return next;
  }

  // A loop of `kind` characters, left to `next` at any point.
  int repeat(Kind kind, int next) {
    const int loop = add(Kind::Split);
    const int step = add(kind, {loop});
    g_.states_[loop].next = {step, next};
    return loop;
  }

  int compile_node(const Node& n, int next) {
    switch (n.kind) {
      case Node::Kind::Literal: {
        const int s = add(Kind::Literal, {next});
        g_.states_[s].literal = n.literal;
        return s;
      }
      case Node::Kind::AnyChar:
        return add(Kind::AnyButSeparator, {next});
      case Node::Kind::Star:
      case Node::Kind::DoubleStar:
        return repeat(Kind::AnyButSeparator, next);
      case Node::Kind::Separator:
        return add(Kind::Separator, {next});
      case Node::Kind::Class: {
        const int s = add(Kind::Class, {next});
        g_.states_[s].negated = n.set.negated;
        for (auto [lo, hi] : n.set.ranges) g_.states_[s].ranges.push_back({lo, hi});
        return s;
      }
      case Node::Kind::GlobAll:
        return repeat(Kind::Any, next);
      case Node::Kind::GlobDir: {
        const int through = repeat(Kind::Any, add(Kind::Separator, {next}));
        return add(Kind::Split, {next, through});
      }
      case Node::Kind::GlobTail: {
        const int below = add(Kind::Separator, {repeat(Kind::Any, next)});
        return add(Kind::Split, {next, below});
      }
      case Node::Kind::Alternatives: {
        std::vector<int> starts;
        for (const Seq& alt : n.alternatives) starts.push_back(compile_seq(alt, next));
        return add(Kind::Split, std::move(starts));
      }
    }
    return next;
  }

  GlobPattern& g_;
};

GlobPattern::GlobPattern(std::string_view pattern, TextSeparators separators)
    : backslash_separates_(separators == TextSeparators::kSlashOrBackslash) {
  size_t bangs = 0;
  while (bangs < pattern.size() && pattern[bangs] == '!') ++bangs;
  inverted_ = bangs % 2 == 1;
  Seq seq = Parser(decode(pattern.substr(bangs))).parse();
  GlobCompiler(*this).compile(place_double_stars(std::move(seq), true, true));
}

bool GlobPattern::accepts(const State& s, char32_t c) const {
  switch (s.kind) {
    case State::Kind::Literal:
      return c == s.literal;
    case State::Kind::AnyButSeparator:
      return c != kSeparator;
    case State::Kind::Any:
      return true;
    case State::Kind::Separator:
      return c == kSeparator;
    case State::Kind::Class: {
      if (c == kSeparator) return false;
      bool in = false;
      for (const Range& r : s.ranges) in = in || (r.lo <= c && c <= r.hi);
      return in != s.negated;
    }
    case State::Kind::Match:
    case State::Kind::Split:
      return false;
  }
  return false;
}

bool GlobPattern::matches(std::string_view text) const {
  std::vector<uint32_t> seen(states_.size(), 0);
  uint32_t generation = 0;
  std::vector<int> current, next, stack;
  // Adds `from` and every state reachable from it without reading a character.
  auto add = [&](std::vector<int>& set, int from) {
    stack.push_back(from);
    while (!stack.empty()) {
      const int s = stack.back();
      stack.pop_back();
      if (seen[s] == generation) continue;
      seen[s] = generation;
      if (states_[s].kind == State::Kind::Split) {
        for (int n : states_[s].next) stack.push_back(n);
      } else {
        set.push_back(s);
      }
    }
  };
  ++generation;
  add(current, start_);
  for (char32_t c : decode(text)) {
    if (c == U'\\' && backslash_separates_) c = kSeparator;
    ++generation;
    next.clear();
    for (int s : current)
      if (accepts(states_[s], c)) add(next, states_[s].next[0]);
    current.swap(next);
    if (current.empty()) break;
  }
  bool matched = false;
  for (int s : current) matched = matched || states_[s].kind == State::Kind::Match;
  return matched != inverted_;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  return GlobPattern(pattern).matches(text);
}

}  // namespace fenndb
