/*
 * Translates an expression of the manifests' dialect into PCRE2 syntax. translate_pattern decodes
 * UTF-8 into code points, runs a Translator over them one item at a time, and puts the global i, m
 * and s flags in front of the result. The translator writes literals as \x{...} escapes, turns
 * class escapes into Unicode properties or explicit ranges, and raises the dialect's syntax errors
 * with positions counted in code points. A global verbose or ASCII flag found partway through
 * throws Restart, and translation begins again from the first character with that mode on. Group
 * handling shares a stack of scopes with their opening positions, a capturing-group counter, the
 * set of closed groups and the list of group names.
 */
#include "model/pattern_translate.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/text_util.h"

namespace corvane::model {

namespace {

// Encodes one code point as one to four UTF-8 bytes; for example, 0x4E2D gives E4 B8 AD.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The pieces joined. Texts are built this way rather than with a literal on the left of `+`,
// whose inlined insert GCC 12 takes for an overlapping copy at -O3 (-Wrestrict).
std::string cat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (const std::string_view piece : pieces) out.append(piece);
  return out;
}

using Ranges = std::vector<std::pair<char32_t, char32_t>>;

constexpr char32_t kMaxCodePoint = 0x10FFFF;

// The dialect's Unicode whitespace: the characters its text type calls space.
const Ranges kUnicodeSpace = {{0x09, 0x0D},     {0x1C, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},
                              {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F},
                              {0x205F, 0x205F}, {0x3000, 0x3000}};
// The ranges are sorted and do not overlap, as complement() needs.
const Ranges kAsciiSpace = {{0x09, 0x0D}, {0x20, 0x20}};
const Ranges kAsciiDigit = {{'0', '9'}};
const Ranges kAsciiWord = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};

// Fills the gaps between sorted, disjoint ranges up to kMaxCodePoint: {'0','9'} gives {0,0x2F} and
// {0x3A,0x10FFFF}. An empty list gives the whole range, and a last range that ends at
// kMaxCodePoint leaves no tail.
Ranges complement(const Ranges& ranges) {
  Ranges out;
  char32_t next = 0;
  for (const auto& [lo, hi] : ranges) {
    if (lo > next) out.emplace_back(next, lo - 1);
    next = hi + 1;
  }
  if (next <= kMaxCodePoint) out.emplace_back(next, kMaxCodePoint);
  return out;
}

// Every literal is emitted in this form, so PCRE2 never reads it as a metacharacter; for example,
// '-' gives "\x{2d}". The longest result, "\x{10ffff}", fits the buffer with its terminator.
std::string hex_char(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(c));
  return buf;
}

// Class members without brackets, so the caller can wrap them or merge them into a larger class.
std::string class_body(const Ranges& ranges) {
  std::string out;
  for (const auto& [lo, hi] : ranges) {
    out += hex_char(lo);
    if (hi != lo) {
      out += '-';
      out += hex_char(hi);
    }
  }
  return out;
}

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_octal(char32_t c) { return c >= '0' && c <= '7'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_alnum(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The characters verbose mode skips outside classes.
bool is_verbose_space(char32_t c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Flags a group can carry in the dialect; `x` and `a` are applied by the translation itself.
struct Flags {
  bool ignore_case = false, multiline = false, dot_all = false, verbose = false, ascii = false;
};

// The translation state of one group level.
struct Scope {
  // Copied when a group opens and restored at its ')', so modes set by "(?x:...)" or "(?a:...)"
  // end with that group.
  bool verbose = false;
  bool ascii = false;
  int group = 0;  // capturing group number, 0 for none
};

// What the last item was, for the dialect's "nothing to repeat" and "multiple repeat" errors.
enum class Last { kNothing, kAtom, kRepeat };

// Reads the decoded expression once, left to right, appending PCRE2 text to out_. Every error is
// thrown as PatternSyntaxError, and a global x or a flag is thrown as Restart.
class Translator {
 public:
  Translator(std::u32string pattern, Flags initial) : p_(std::move(pattern)), initial_(initial) {
    scope_.verbose = initial.verbose;
    scope_.ascii = initial.ascii;
  }

  // The translated body; `global` collects the global flags found on the way.
  std::string run(Flags& global) {
    while (i_ < p_.size()) item();
    // Reports the innermost unclosed '(': "(" fails at position 0.
    if (!stack_.empty()) fail("missing ), unterminated subpattern", open_positions_.back());
    global = global_;
    return out_;
  }

 private:
  // Positions are indexes into the code points, not into the UTF-8 bytes.
  [[noreturn]] void fail(const std::string& what, std::size_t position) const {
    throw PatternSyntaxError(what + " at position " + std::to_string(position));
  }

  bool at_end() const { return i_ >= p_.size(); }
  // Returns 0 past the end, so callers that must tell a real NUL from the end check more() as
  // well.
  char32_t peek(std::size_t ahead = 0) const { return i_ + ahead < p_.size() ? p_[i_ + ahead] : 0; }
  bool more(std::size_t ahead = 0) const { return i_ + ahead < p_.size(); }

  static std::string utf8(char32_t c) {
    std::string s;
    append_utf8(s, c);
    return s;
  }

  // The text of the pattern from `from` to the current position (for error messages).
  std::string source_text(std::size_t from) const {
    std::string s;
    for (std::size_t k = from; k < i_ && k < p_.size(); ++k) append_utf8(s, p_[k]);
    return s;
  }

  // Consumes one atom, operator or ignored span per call, and every branch advances i_, so run()
  // ends. A verbose '#' comment stops before its newline, which the next call skips as space.
  void item() {
    const std::size_t start = i_;
    const char32_t c = p_[i_];
    if (scope_.verbose && is_verbose_space(c)) {
      ++i_;
      return;
    }
    if (scope_.verbose && c == '#') {
      while (!at_end() && p_[i_] != '\n') ++i_;
      return;
    }
    switch (c) {
      case '\\':
        escape();
        return;
      case '[':
        char_class();
        last_ = Last::kAtom;
        return;
      case '(':
        open_group();
        return;
      case ')':
        if (stack_.empty()) fail("unbalanced parenthesis", start);
        ++i_;
        // Only groups recorded here can be back-referenced later.
        if (scope_.group > 0) closed_groups_.insert(scope_.group);
        scope_ = stack_.back();
        stack_.pop_back();
        open_positions_.pop_back();
        out_ += ')';
        // A closed group counts as an atom, so a quantifier may follow it.
        last_ = Last::kAtom;
        return;
      case '|':
        ++i_;
        out_ += '|';
        last_ = Last::kNothing;
        return;
      case '^':
      case '$':
        ++i_;
        out_ += static_cast<char>(c);
        last_ = Last::kNothing;  // an assertion cannot be repeated
        return;
      case '.':
        ++i_;
        out_ += '.';
        last_ = Last::kAtom;
        return;
      case '*':
      case '+':
      case '?':
        ++i_;
        repeat(start, std::string(1, static_cast<char>(c)));
        return;
      case '{':
        brace(start);
        return;
      default:
        ++i_;
        // ASCII punctuation and blanks go out as hex escapes, so they stay literal in PCRE2; ASCII
        // letters, digits and non-ASCII characters are copied as UTF-8.
        if (c < 0x80 && !is_ascii_alnum(c)) {
          out_ += hex_char(c);  // '}', ']', '#', blanks, '-', ... as plain characters
        } else {
          out_ += utf8(c);
        }
        last_ = Last::kAtom;
    }
  }

  // A following '?' or '+' is copied into the same quantifier as its lazy or possessive form and
  // is not a second repeat. In "a**" the second '*' finds kRepeat and fails with "multiple repeat
  // at position 2".
  void repeat(std::size_t start, const std::string& quantifier) {
    if (last_ == Last::kNothing) fail("nothing to repeat", start);
    if (last_ == Last::kRepeat) fail("multiple repeat", start);
    out_ += quantifier;
    if (!at_end() && (p_[i_] == '?' || p_[i_] == '+')) out_ += static_cast<char>(p_[i_++]);
    last_ = Last::kRepeat;
  }

  // "{m,n}" forms; anything else is a literal brace, as in the dialect.
  void brace(std::size_t start) {
    std::size_t k = i_ + 1;
    if (k < p_.size() && p_[k] == '}') {
      ++i_;
      out_ += "\\{";
      last_ = Last::kAtom;
      return;
    }
    std::string lo, hi;
    while (k < p_.size() && is_digit(p_[k])) lo += static_cast<char>(p_[k++]);
    bool comma = false;
    if (k < p_.size() && p_[k] == ',') {
      comma = true;
      ++k;
      while (k < p_.size() && is_digit(p_[k])) hi += static_cast<char>(p_[k++]);
    }
    if (k >= p_.size() || p_[k] != '}') {
      ++i_;
      out_ += "\\{";
      last_ = Last::kAtom;
      return;
    }
    i_ = k + 1;
    // Only the first 19 digits are compared, which keeps std::stoull in range. "a{3,2}" fails at
    // position 4, the first digit of the maximum.
    if (!lo.empty() && !hi.empty() && std::stoull(lo.substr(0, 19)) > std::stoull(hi.substr(0, 19)))
      fail("min repeat greater than max repeat", start + 1 + lo.size() + 1);
    // The minimum is always written out: "{,3}" becomes "{0,3}" and "{,}" becomes "{0,}".
    const std::string min = lo.empty() ? "0" : lo;
    repeat(start, cat({"{", min, comma ? "," : "", hi, "}"}));
  }

  // A plain '(' captures and is numbered in opening order; "(?" forms are chosen by the character
  // that follows.
  void open_group() {
    const std::size_t start = i_;
    ++i_;
    Scope inner = scope_;
    inner.group = 0;
    if (peek() != '?') {
      inner.group = ++group_count_;
      push(start, inner, "(");
      return;
    }
    ++i_;
    const char32_t c = peek();
    if (!more()) fail("unexpected end of pattern", i_);
    if (c == ':' || c == '=' || c == '!' || c == '>') {
      ++i_;
      push(start, inner, std::string("(?") + static_cast<char>(c));
    } else if (c == '<') {
      ++i_;
      const char32_t d = peek();
      // After "?<" only a lookbehind is allowed: "(?<x>a)" fails with "unknown extension ?<x at
      // position 1".
      if (d != '=' && d != '!') fail(cat({"unknown extension ?<", utf8(d)}), start + 1);
      ++i_;
      push(start, inner, std::string("(?<") + static_cast<char>(d));
    } else if (c == 'P') {
      ++i_;
      const char32_t d = peek();
      if (d == '<') {
        ++i_;
        const std::string name = group_name('>');
        inner.group = ++group_count_;
        names_.emplace_back(name, inner.group);
        push(start, inner, cat({"(?P<", name, ">"}));
      } else if (d == '=') {
        ++i_;
        const std::string name = group_name(')');
        const auto it =
            std::find_if(names_.begin(), names_.end(), [&](const auto& n) { return n.first == name; });
        if (it == names_.end()) fail(cat({"unknown group name '", name, "'"}), start + 4);
        // A back-reference inside the group it names is refused, like numbered ones in escape().
        if (!closed_groups_.count(it->second)) fail("cannot refer to an open group", start);
        out_ += cat({"(?P=", name, ")"});
        last_ = Last::kAtom;
      } else {
        fail(cat({"unknown extension ?P", utf8(d)}), start + 1);
      }
    } else if (c == '#') {
      while (!at_end() && p_[i_] != ')') ++i_;
      if (at_end()) fail("missing ), unterminated comment", start);
      ++i_;
    } else if (c == '(') {
      ++i_;
      const std::size_t name_start = i_;
      const std::string name = group_name(')');
      const bool number =
          std::all_of(name.begin(), name.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
      if (number) {
        // At most 9 digits reach std::stoi, so the number fits an int; a condition may only name a
        // group number already opened.
        const int n = std::stoi(name.substr(0, 9));
        if (n == 0) fail("bad group number", name_start);
        if (n > group_count_) fail(cat({"invalid group reference ", name}), name_start);
        push(start, inner, cat({"(?(", name, ")"}));
      } else {
        if (std::none_of(names_.begin(), names_.end(), [&](const auto& g) { return g.first == name; }))
          fail(cat({"unknown group name '", name, "'"}), name_start);
        push(start, inner, cat({"(?(<", name, ">)"}));
      }
      last_ = Last::kNothing;
    } else if (c == '-' || std::u32string_view(U"aiLmsux").find(c) != std::u32string_view::npos) {
      flag_group(start, inner);
    } else {
      fail(cat({"unknown extension ?", utf8(c)}), start + 1);
    }
  }

  // Saves the outer scope and the position of '(' for the matching ')' and for the
  // unterminated-group error.
  void push(std::size_t start, const Scope& inner, const std::string& opener) {
    stack_.push_back(scope_);
    open_positions_.push_back(start);
    scope_ = inner;
    out_ += opener;
    last_ = Last::kNothing;
  }

  // A group name up to `terminator`, which is consumed.
  std::string group_name(char32_t terminator) {
    const std::size_t start = i_;
    std::string name;
    while (!at_end() && p_[i_] != terminator) append_utf8(name, p_[i_++]);
    if (at_end())
      fail(std::string("missing ") + static_cast<char>(terminator) + ", unterminated name", start);
    ++i_;
    if (name.empty()) fail("missing group name", start);
    return name;
  }

  // "(?flags)" applies to the whole expression; "(?on-off:...)" to the group it opens.
  void flag_group(std::size_t start, Scope inner) {
    Flags on, off;
    std::string on_text, off_text;
    auto read = [&](Flags& f, std::string& text, bool turning_off) {
      while (more()) {
        const char32_t c = p_[i_];
        if (c == 'i') {
          f.ignore_case = true;
          text += 'i';
        } else if (c == 'm') {
          f.multiline = true;
          text += 'm';
        } else if (c == 's') {
          f.dot_all = true;
          text += 's';
        } else if (c == 'x') {
          f.verbose = true;
        } else if (c == 'a' || c == 'u' || c == 'L') {
          if (turning_off) fail("bad inline flag: cannot turn off flags 'a', 'u' and 'L'", i_);
          if (c == 'L') fail("bad inline flag: cannot use 'L' flag with a str pattern", i_);
          if (c == 'a') f.ascii = true;
        } else {
          break;
        }
        ++i_;
      }
    };
    read(on, on_text, false);
    // A bare "(?flags)" applies to the whole expression and emits nothing at its own place; the
    // flags are collected for translate_pattern.
    if (peek() == ')') {
      ++i_;
      global_.ignore_case |= on.ignore_case;
      global_.multiline |= on.multiline;
      global_.dot_all |= on.dot_all;
      global_.verbose |= on.verbose;
      global_.ascii |= on.ascii;
      // Verbose and ASCII modes change how the rest is read; the caller starts over with them
      // from the beginning when they were not set there yet.
      if ((on.verbose && !initial_.verbose) || (on.ascii && !initial_.ascii)) throw Restart{on};
      return;
    }
    if (peek() == '-') {
      ++i_;
      read(off, off_text, true);
      // "(?-)" and "(?-:" fail with "missing flag"; turning off only x is allowed although it
      // leaves off_text empty.
      if (off_text.empty() && !off.verbose) fail("missing flag", i_);
    }
    if (peek() != ':') {
      if (!more()) fail("missing -, : or )", i_);
      fail("unknown flag", i_);
    }
    ++i_;
    if (on.verbose) inner.verbose = true;
    if (off.verbose) inner.verbose = false;
    if (on.ascii) inner.ascii = true;
    push(start, inner, cat({"(?", on_text, off_text.empty() ? "" : "-", off_text, ":"}));
  }

 public:
  // Thrown when a global flag changes how the expression is read.
  struct Restart {
    Flags flags;
  };

 private:
  // The dialect's class escapes, inside or outside a bracketed class.
  std::string class_escape(char32_t c, bool in_class) const {
    const bool ascii = scope_.ascii;
    auto wrap = [&](const Ranges& r) { return in_class ? class_body(r) : cat({"[", class_body(r), "]"}); };
    switch (c) {
      case 'd':
        return ascii ? wrap(kAsciiDigit) : "\\p{Nd}";
      case 'D':
        return ascii ? wrap(complement(kAsciiDigit)) : "\\P{Nd}";
      case 'w':
        return ascii ? wrap(kAsciiWord) : (in_class ? "\\p{L}\\p{N}_" : "[\\p{L}\\p{N}_]");
      case 'W':
        return ascii ? wrap(complement(kAsciiWord)) : (in_class ? "\\W" : "[^\\p{L}\\p{N}_]");
      case 's':
        return wrap(ascii ? kAsciiSpace : kUnicodeSpace);
      default:  // 'S'
        return wrap(complement(ascii ? kAsciiSpace : kUnicodeSpace));
    }
  }

  // Reads `count` hex digits after an escape letter; exactly `count` are required.
  char32_t hex_digits(std::size_t start, std::size_t count) {
    std::string digits;
    while (digits.size() < count && more() && is_hex(p_[i_])) digits += static_cast<char>(p_[i_++]);
    if (digits.size() != count) fail(cat({"incomplete escape ", source_text(start)}), start);
    const unsigned long value = std::stoul(digits, nullptr, 16);
    if (value > kMaxCodePoint) fail(cat({"bad escape ", source_text(start)}), start);
    return static_cast<char32_t>(value);
  }

  // Values above 0377 are refused; for example, "\777" is 511.
  char32_t octal(std::size_t start, std::string digits) {
    const unsigned long value = std::stoul(digits, nullptr, 8);
    if (value > 0377)
      fail(cat({"octal escape value ", source_text(start), " outside of range 0-0o377"}), start);
    return static_cast<char32_t>(value);
  }

  // An escape that stands for one character, or nullopt when `c` is not one.
  std::optional<char32_t> char_escape(char32_t c, std::size_t start) {
    switch (c) {
      case 'a':
        return 0x07;
      case 'f':
        return 0x0C;
      case 'n':
        return 0x0A;
      case 'r':
        return 0x0D;
      case 't':
        return 0x09;
      case 'v':
        return 0x0B;
      case 'x':
        return hex_digits(start, 2);
      case 'u':
        return hex_digits(start, 4);
      case 'U':
        return hex_digits(start, 8);
      case 'N':
        fail("named character escapes (\\N{...}) are not supported", start);
      default:
        return std::nullopt;
    }
  }

  // Assertions such as \A, \Z, \b and \B set last_ to kNothing, so a quantifier right after them
  // fails.
  void escape() {
    const std::size_t start = i_;
    ++i_;
    if (at_end()) fail("bad escape (end of pattern)", start);
    const char32_t c = p_[i_++];
    if (const auto ch = char_escape(c, start)) {
      out_ += hex_char(*ch);
      last_ = Last::kAtom;
      return;
    }
    switch (c) {
      case 'd':
      case 'D':
      case 'w':
      case 'W':
      case 's':
      case 'S':
        out_ += class_escape(c, false);
        last_ = Last::kAtom;
        return;
      case 'A':
        out_ += "\\A";
        last_ = Last::kNothing;
        return;
      case 'Z':
        out_ += "\\z";  // the very end, not before a final newline
        last_ = Last::kNothing;
        return;
      case 'b':
      case 'B':
        out_ += std::string("\\") + static_cast<char>(c);
        last_ = Last::kNothing;
        return;
      default:
        break;
    }
    // \0 takes up to two more octal digits: "\0" is NUL and "\012" is a newline.
    if (c == '0') {
      std::string digits = "0";
      while (digits.size() < 3 && more() && is_octal(p_[i_])) digits += static_cast<char>(p_[i_++]);
      out_ += hex_char(octal(start, digits));
      last_ = Last::kAtom;
      return;
    }
    // One or two digits are a group reference; three octal digits are a character, so "\101" is
    // 'A'. "\2(a)(b)" fails because no group exists yet where the reference is read.
    if (is_digit(c)) {
      std::string digits(1, static_cast<char>(c));
      if (more() && is_digit(p_[i_])) {
        digits += static_cast<char>(p_[i_++]);
        if (is_octal(digits[0]) && is_octal(digits[1]) && more() && is_octal(p_[i_])) {
          digits += static_cast<char>(p_[i_++]);
          out_ += hex_char(octal(start, digits));
          last_ = Last::kAtom;
          return;
        }
      }
      const int group = std::stoi(digits);
      if (group > group_count_) fail(cat({"invalid group reference ", digits}), start + 1);
      if (!closed_groups_.count(group)) fail("cannot refer to an open group", start);
      // The braces keep the reference number apart from whatever text follows in the output.
      out_ += cat({"\\g{", digits, "}"});
      last_ = Last::kAtom;
      return;
    }
    // Unknown escapes of ASCII letters or digits are errors, as in "a\h" at position 1; any other
    // escaped character is literal.
    if (c < 0x80 && is_ascii_alnum(c)) fail(cat({"bad escape ", source_text(start)}), start);
    out_ += hex_char(c);  // an escaped punctuation mark, blank or any other character
    last_ = Last::kAtom;
  }

  // One character of a bracketed class, or a class escape (returned as text in `set`).
  std::optional<char32_t> class_atom(std::string& set) {
    const std::size_t start = i_;
    const char32_t c = p_[i_++];
    if (c != '\\') return c;
    if (at_end()) fail("bad escape (end of pattern)", start);
    const char32_t e = p_[i_++];
    if (const auto ch = char_escape(e, start)) return *ch;
    switch (e) {
      case 'd':
      case 'D':
      case 'w':
      case 'W':
      case 's':
      case 'S':
        set = class_escape(e, true);
        return std::nullopt;
      // Inside a class \b is a backspace, not a word boundary.
      case 'b':
        return 0x08;
      default:
        break;
    }
    // Any octal digit, 0 included, starts an escape of up to three digits.
    if (is_octal(e)) {
      std::string digits(1, static_cast<char>(e));
      while (digits.size() < 3 && more() && is_octal(p_[i_])) digits += static_cast<char>(p_[i_++]);
      return octal(start, digits);
    }
    if (e < 0x80 && is_ascii_alnum(e)) fail(cat({"bad escape ", source_text(start)}), start);
    return e;
  }

  // A ']' right after "[" or "[^" is a member, and '^' negates only when more text follows it.
  void char_class() {
    const std::size_t start = i_;
    ++i_;
    std::string body;
    bool negate = false;
    if (peek() == '^' && more()) {
      negate = true;
      ++i_;
    }
    bool first = true;
    while (true) {
      if (at_end()) fail("unterminated character set", start);
      if (p_[i_] == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      const std::size_t item_start = i_;
      std::string set;
      const std::optional<char32_t> lo = class_atom(set);
      // A '-' right before ']' is a literal member, not a range.
      if (more() && p_[i_] == '-' && more(1) && p_[i_ + 1] != ']') {
        ++i_;
        std::string set_hi;
        const std::optional<char32_t> hi = class_atom(set_hi);
        // A class escape cannot end a range, and a reversed range fails: "[z-a]" gives "bad
        // character range z-a at position 1".
        if (!lo || !hi || *hi < *lo) fail(cat({"bad character range ", source_text(item_start)}), item_start);
        body += cat({hex_char(*lo), "-", hex_char(*hi)});
        continue;
      }
      body += lo ? hex_char(*lo) : set;
    }
    out_ += cat({negate ? "[^" : "[", body, "]"});  // never empty: a first "]" is a member
  }

  std::u32string p_;
  Flags initial_;
  std::size_t i_ = 0;
  std::string out_;
  Scope scope_;
  std::vector<Scope> stack_;
  std::vector<std::size_t> open_positions_;
  Flags global_;
  Last last_ = Last::kNothing;
  int group_count_ = 0;
  std::set<int> closed_groups_;
  std::vector<std::pair<std::string, int>> names_;
};

// core::decode_utf8_at reports through `len` how many bytes it consumed, so each code point
// becomes one element and error positions count characters.
std::u32string decode(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    out += core::decode_utf8_at(text, i, len);
    i += len;
  }
  return out;
}

}  // namespace

// Each Restart adds a verbose or ASCII flag that initial did not have, so there are at most three
// attempts. A global (?a) turns off Unicode mode in the result.
TranslatedPattern translate_pattern(std::string_view expression) {
  const std::u32string pattern = decode(expression);
  Flags initial;
  for (int attempt = 0;; ++attempt) {
    try {
      Translator translator(pattern, initial);
      Flags global;
      std::string body = translator.run(global);
      std::string prefix;
      if (global.ignore_case) prefix += 'i';
      if (global.multiline) prefix += 'm';
      if (global.dot_all) prefix += 's';
      TranslatedPattern out;
      // The global flags open the result once: "(?i)abc" emits nothing for its own flag group and
      // gets the prefix "(?i)".
      out.pcre2 = prefix.empty() ? std::move(body) : cat({"(?", prefix, ")", body});
      out.unicode = !global.ascii;
      return out;
    } catch (const Translator::Restart& restart) {
      // The dialect reads the whole expression again with these modes from the first character.
      if (attempt > 0 && restart.flags.verbose == initial.verbose && restart.flags.ascii == initial.ascii)
        throw PatternSyntaxError("inline flags could not be applied");
      initial.verbose = initial.verbose || restart.flags.verbose;
      initial.ascii = initial.ascii || restart.flags.ascii;
    }
  }
}

}  // namespace corvane::model
