// Lexer and parser with the grammar, the error texts and the error line
// numbers of Go's text/template/parse.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/quote.h"
#include "gotmpl/ast.h"
#include "gotmpl/format.h"

namespace gotmpl::internal {
namespace {

// Nesting of control structures and parentheses deeper than this is refused
// so that neither the parser nor execution can exhaust the stack.
constexpr int kMaxNesting = 1000;

// Kinds of token passed from Lexer to TreeParser. The order carries meaning, because TokenString
// compares a kind with kKeyword; a new keyword belongs below that marker and a new plain token
// above it.
enum class Item {
  kError,
  kBool,
  kChar,
  kCharConstant,
  kComment,
  kComplex,
  kAssign,
  kDeclare,
  kEOF,
  kField,
  kIdentifier,
  kLeftDelim,
  kLeftParen,
  kNumber,
  kPipe,
  kRawString,
  kRightDelim,
  kRightParen,
  kSpace,
  kString,
  kText,
  kVariable,
  // A boundary that the lexer never emits. Kinds declared after it print in angle brackets in
  // error messages, so an `if` token reads "<if>" and a lone dot, which sorts here as well, reads
  // "<.>".
  kKeyword,  // keywords follow
  kBlock,
  kBreak,
  kContinue,
  kDot,
  kDefine,
  kElse,
  kEnd,
  kIf,
  kNil,
  kRange,
  kTemplate,
  kWith,
};

// One lexed token. Because `val` is a view, it stays usable only while the template text lives
// and, for kError, while the Lexer that holds the message lives. `pos` and `line` describe where
// the token starts, not where it ends.
struct Token {
  Item typ = Item::kEOF;
  int pos = 0;
  std::string_view val;  // into the template text, or the lexer's error text
  int line = 1;
};

std::string Quote(std::string_view s) { return base::GoQuote(s); }

// Go's "%#U": U+0029 ')'.
std::string SharpU(char32_t r) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
  std::string out = buf;
  if (base::IsPrint(r)) {
    out += " '";
    base::AppendRune(out, r);
    out += '\'';
  }
  return out;
}

// Renders a token for an error message: errors as their bare text, keywords in angle brackets, and
// the rest quoted.
std::string TokenString(const Token& t) {
  if (t.typ == Item::kEOF) return "EOF";
  if (t.typ == Item::kError) return std::string(t.val);
  if (t.typ > Item::kKeyword) return "<" + std::string(t.val) + ">";
  if (base::DecodeRune(t.val).size > 0) {
    // %.10q: at most ten runes, quoted.
    size_t i = 0;
    int n = 0;
    while (i < t.val.size() && n < 10) {
      i += static_cast<size_t>(base::DecodeRune(std::string_view(t.val).substr(i)).size);
      ++n;
    }
    // Twelve letters are cut after the tenth, giving "abcdefghij" followed by three dots outside
    // the quotes. With exactly ten runes `i` reaches the end and the full text is printed below.
    if (i < t.val.size()) return Quote(std::string_view(t.val).substr(0, i)) + "...";
  }
  return Quote(t.val);
}

bool IsSpace(int r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }

// Decides which runes continue a name. Beyond ASCII a rune counts when it is printable, except
// U+FFFD. The scanning loops also pass kEof here, which becomes 0xFFFFFFFF after the cast, so they
// rely on IsPrint refusing that value to stop at the end of input.
bool IsAlphaNumeric(char32_t r) {
  if (r == '_') return true;
  if (r < 0x80) return std::isalnum(static_cast<int>(r)) != 0;
  return r != 0xFFFD && base::IsPrint(r);
}

// Negative, so it cannot collide with a byte or a code point returned by PeekRune.
constexpr int kEof = -1;

// Turns the template text into tokens on demand. The bytes from start_ to pos_ are the token being
// built; Emit and Ignore close that range by moving start_ up to pos_. Each Step runs one lexing
// function, which may queue no token, one or several, and Next hands them out in order.
class Lexer {
 public:
  Lexer(std::string_view input) : in_(input) {}

  // Runs steps until the queue holds something, since a step over a comment may queue nothing.
  // Once done_ is set and the queue is drained, further calls keep returning kEOF, so the parser
  // may read past the end or past an error.
  Token Next() {
    while (queue_pos_ >= queue_.size()) {
      queue_.clear();
      queue_pos_ = 0;
      if (done_) return MakeToken(Item::kEOF, "");
      Step();
    }
    return queue_[queue_pos_++];
  }

 private:
  enum class State { kText, kInsideAction };

  // Counts newlines incrementally from the last position asked about, which keeps the whole scan
  // linear. It can only move forward: a smaller `pos` than before would get the later line.
  // Callers pass start_, which never decreases.
  int LineAt(size_t pos) {
    while (line_pos_ < pos) {
      if (in_[line_pos_] == '\n') ++line_;
      ++line_pos_;
    }
    return line_;
  }

  Token MakeToken(Item t, std::string_view val) {
    Token tok;
    tok.typ = t;
    tok.pos = static_cast<int>(start_);
    tok.line = LineAt(start_);
    tok.val = val;
    return tok;
  }

  // Queues the pending range as a token and starts the next one. The token must be built before
  // start_ moves, because MakeToken reads start_ for the position and line.
  void Emit(Item t) {
    queue_.push_back(MakeToken(t, in_.substr(start_, pos_ - start_)));
    start_ = pos_;
  }

  // Queues an error token and stops lexing. The message is stored in error_ because the token only
  // views it; setting done_ guarantees that no later error overwrites the string while a token
  // still points at it.
  void Error(std::string msg) {
    error_ = std::move(msg);
    queue_.push_back(MakeToken(Item::kError, error_));
    done_ = true;
  }

  void Ignore() { start_ = pos_; }

  // The rune at pos_ and its size (kEof at the end).
  int PeekRune(size_t* size = nullptr) const {
    if (pos_ >= in_.size()) {
      if (size) *size = 0;
      return kEof;
    }
    auto c = static_cast<unsigned char>(in_[pos_]);
    // ASCII bytes are their own rune and skip the UTF-8 decoder.
    if (c < 0x80) {
      if (size) *size = 1;
      return c;
    }
    auto [r, n] = base::DecodeRune(in_.substr(pos_));
    if (size) *size = static_cast<size_t>(n);
    return static_cast<int>(r);
  }
  // Consumes one rune and remembers its width for Backup. At the end of input the width is 0, so a
  // following Backup leaves pos_ where it is.
  int NextRune() {
    size_t n;
    int r = PeekRune(&n);
    last_width_ = n;
    pos_ += n;
    return r;
  }
  // Undoes the latest NextRune only. The width is not cleared, so a second call in a row would
  // step back too far, and a move of pos_ by other means must not come between.
  void Backup() { pos_ -= last_width_; }
  bool Accept(std::string_view valid) {
    if (pos_ < in_.size() && valid.find(in_[pos_]) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    return false;
  }
  void AcceptRun(std::string_view valid) {
    while (Accept(valid)) {
    }
  }

  // A trim marker needs white space after the dash: "{{- 3}}" trims the text before it, while
  // "{{-3}}" is the number minus three.
  static bool HasLeftTrimMarker(std::string_view s) {
    return s.size() >= 2 && s[0] == '-' && IsSpace(s[1]);
  }
  static bool HasRightTrimMarker(std::string_view s) {
    return s.size() >= 2 && IsSpace(s[0]) && s[1] == '-';
  }

  // Whether the input at pos_ is "}}" or " -}}".
  bool AtRightDelim(bool* trim) const {
    // The trimmed form is tested first because it begins with a space, which LexInsideAction would
    // otherwise hand to LexSpace. Nothing is consumed here; the caller advances pos_ according to
    // `trim`.
    std::string_view rest = in_.substr(pos_);
    if (HasRightTrimMarker(rest) && rest.substr(2).starts_with("}}")) {
      *trim = true;
      return true;
    }
    *trim = false;
    return rest.starts_with("}}");
  }

  size_t LeftTrimLength(std::string_view s) const {
    size_t i = 0;
    while (i < s.size() && IsSpace(s[i])) ++i;
    return i;
  }

  void Step() {
    if (state_ == State::kText) {
      LexText();
    } else {
      LexInsideAction();
    }
  }

  // Emits the text up to the next "{{" and enters the delimiter, or emits the remaining text and
  // kEOF when there is none.
  void LexText() {
    size_t x = in_.find("{{", pos_);
    if (x != std::string_view::npos) {
      size_t trim = 0;
      // The marker after the delimiter removes white space in front of it, so it must be looked at
      // before the text is emitted. In "a  {{- x}}" the delimiter is at 3, `end` walks back to 1
      // and `trim` is 2, so the text token is just "a".
      if (HasLeftTrimMarker(in_.substr(x + 2))) {
        size_t end = x;
        while (end > start_ && IsSpace(in_[end - 1])) --end;
        trim = x - end;
      }
      pos_ = x - trim;
      // Text that is empty, or was trimmed away entirely, yields no token.
      if (pos_ > start_) Emit(Item::kText);
      // Steps over the trimmed white space and drops it, so that start_ is exactly at "{{" when
      // LexLeftDelim runs.
      pos_ += trim;
      Ignore();
      LexLeftDelim();
      return;
    }
    pos_ = in_.size();
    if (pos_ > start_) Emit(Item::kText);
    Emit(Item::kEOF);
    done_ = true;
  }

  void LexLeftDelim() {
    pos_ += 2;
    bool trim = HasLeftTrimMarker(in_.substr(pos_));
    size_t after = trim ? 2 : 0;
    if (in_.substr(pos_ + after).starts_with("/*")) {
      pos_ += after;
      Ignore();
      LexComment();
      return;
    }
    Emit(Item::kLeftDelim);
    // The "- " of a trim marker is skipped after the emit, which keeps the delimiter token as
    // plain "{{".
    pos_ += after;
    Ignore();
    paren_depth_ = 0;
    state_ = State::kInsideAction;
  }

  void LexComment() {
    pos_ += 2;
    size_t x = in_.find("*/", pos_);
    if (x == std::string_view::npos) return Error("unclosed comment");
    pos_ = x + 2;
    bool trim;
    if (!AtRightDelim(&trim)) return Error("comment ends before closing delimiter");
    // Comments are dropped: the parser skips them anyway.
    if (trim) pos_ += 2;
    pos_ += 2;
    if (trim) pos_ += LeftTrimLength(in_.substr(pos_));
    Ignore();
    state_ = State::kText;
  }

  // Called with pos_ at a delimiter that AtRightDelim has already confirmed. A trim marker is
  // dropped before the token and the white space behind the delimiter after it, so the token text
  // is "}}" either way.
  void LexRightDelim() {
    bool trim;
    AtRightDelim(&trim);
    if (trim) {
      pos_ += 2;
      Ignore();
    }
    pos_ += 2;
    Emit(Item::kRightDelim);
    if (trim) {
      pos_ += LeftTrimLength(in_.substr(pos_));
      Ignore();
    }
    state_ = State::kText;
  }

  // Lexes one token inside an action. The closing delimiter is checked before a rune is read,
  // because " -}}" starts like a space and the dash like a number.
  void LexInsideAction() {
    bool trim;
    if (AtRightDelim(&trim)) {
      // A delimiter inside open parentheses is an error here, so the parser never sees an action
      // closed while a parenthesis is open.
      if (paren_depth_ == 0) return LexRightDelim();
      return Error("unclosed left paren");
    }
    int r = NextRune();
    // This test precedes the others because they cast or compare `r` as a real character.
    if (r == kEof) return Error("unclosed action");
    if (IsSpace(r)) {
      Backup();
      return LexSpace();
    }
    switch (r) {
      case '=':
        return Emit(Item::kAssign);
      case ':':
        if (NextRune() != '=') return Error("expected :=");
        return Emit(Item::kDeclare);
      case '|':
        return Emit(Item::kPipe);
      case '"':
        return LexQuote();
      case '`':
        return LexRawQuote();
      case '$':
        return LexVariable();
      case '\'':
        return LexChar();
      case '(':
        Emit(Item::kLeftParen);
        ++paren_depth_;
        return;
      case ')':
        // The token is queued before the depth is checked, so for a surplus ")" the parser
        // receives the parenthesis first and the error token after it.
        Emit(Item::kRightParen);
        --paren_depth_;
        if (paren_depth_ < 0) return Error("unexpected right paren " + SharpU(')'));
        return;
      default:
        break;
    }
    // A dot followed by a digit starts a number such as ".5"; followed by other characters it is a
    // field such as ".Name", or the plain dot when a terminator comes next.
    if (r == '.') {
      if (pos_ < in_.size()) {
        char c = in_[pos_];
        if (c < '0' || c > '9') return LexFieldOrVariable(Item::kField);
      }
      Backup();
      return LexNumber();
    }
    // A sign is read as part of a number, since the grammar has no arithmetic operators. The rune
    // is put back so that ScanNumber sees the literal from its start.
    if (r == '+' || r == '-' || (r >= '0' && r <= '9')) {
      Backup();
      return LexNumber();
    }
    if (IsAlphaNumeric(static_cast<char32_t>(r))) {
      Backup();
      return LexIdentifier();
    }
    // Remaining printable ASCII passes as kChar and is judged by the parser; the comma between two
    // range variables arrives this way.
    if (r < 0x80 && base::IsPrint(static_cast<char32_t>(r))) return Emit(Item::kChar);
    Error("unrecognized character in action: " + SharpU(static_cast<char32_t>(r)));
  }

  // Collapses a run of white space into one kSpace token. The parser needs it, because a space
  // separates operands: ".a .b" is two operands and ".a.b" is one.
  void LexSpace() {
    int num = 0;
    while (pos_ < in_.size() && IsSpace(in_[pos_])) {
      ++pos_;
      ++num;
    }
    std::string_view rest = in_.substr(pos_ - 1);
    if (HasRightTrimMarker(rest) && rest.substr(2).starts_with("}}")) {
      // The last space is given back so that the next step recognizes " -}}" as a whole. For "x
      // -}}" the run has two spaces: one is emitted and the other opens the trimmed delimiter.
      --pos_;
      if (num == 1) return;  // the space belongs to " -}}"
    }
    Emit(Item::kSpace);
  }

  // Tells whether a name may end at pos_. Without this check "abc#" would split into two tokens
  // instead of being reported as a bad character.
  bool AtTerminator() const {
    int r = PeekRune();
    if (r == kEof || IsSpace(r)) return true;
    switch (r) {
      case '.':
      case ',':
      case '|':
      case ':':
      case ')':
      case '(':
        return true;
    }
    return in_.substr(pos_).starts_with("}}");
  }

  // Reads a whole word, then classifies it as a keyword, a boolean or an identifier. Matching is
  // on the complete word, so "iffy" is an identifier and not `if` with a tail.
  void LexIdentifier() {
    int r;
    for (;;) {
      r = NextRune();
      if (!IsAlphaNumeric(static_cast<char32_t>(r))) break;
    }
    Backup();
    std::string_view word = in_.substr(start_, pos_ - start_);
    // `r` still holds the rune that ended the loop, which is the offending one.
    if (!AtTerminator()) return Error("bad character " + SharpU(static_cast<char32_t>(r)));
    static const std::pair<std::string_view, Item> kKeys[] = {
        {"block", Item::kBlock},
        {"break", Item::kBreak},
        {"continue", Item::kContinue},
        {"define", Item::kDefine},
        {"else", Item::kElse},
        {"end", Item::kEnd},
        {"if", Item::kIf},
        {"range", Item::kRange},
        {"nil", Item::kNil},
        {"template", Item::kTemplate},
        {"with", Item::kWith},
    };
    for (const auto& [k, item] : kKeys) {
      if (word == k) return Emit(item);
    }
    if (word == "true" || word == "false") return Emit(Item::kBool);
    Emit(Item::kIdentifier);
  }

  // A bare "$" is a variable in its own right, the one TreeParser declares at the start; otherwise
  // the name follows the sign.
  void LexVariable() {
    if (AtTerminator()) return Emit(Item::kVariable);
    LexFieldOrVariable(Item::kVariable);
  }

  // Called after the leading "." or "$" has been consumed. The name stops at the next dot, so
  // ".a.b" becomes the two fields ".a" and ".b", which TreeParser::Operand joins again.
  void LexFieldOrVariable(Item typ) {
    if (AtTerminator()) return Emit(typ == Item::kVariable ? Item::kVariable : Item::kDot);
    int r;
    for (;;) {
      r = NextRune();
      if (!IsAlphaNumeric(static_cast<char32_t>(r))) break;
    }
    Backup();
    if (!AtTerminator()) return Error("bad character " + SharpU(static_cast<char32_t>(r)));
    Emit(typ);
  }

  // Finds only the end of the constant. An escaped character is skipped without being checked, so
  // that a quote behind a backslash does not end it; UnquoteChar validates the content later.
  void LexChar() {
    for (;;) {
      int r = NextRune();
      if (r == '\\') {
        r = NextRune();
        if (r != kEof && r != '\n') continue;
      }
      if (r == kEof || r == '\n') return Error("unterminated character constant");
      if (r == '\'') break;
    }
    Emit(Item::kCharConstant);
  }

  // Same scheme as LexChar with a double quote. A newline ends the search with an error even after
  // a backslash, so such a string cannot span lines.
  void LexQuote() {
    for (;;) {
      int r = NextRune();
      if (r == '\\') {
        r = NextRune();
        if (r != kEof && r != '\n') continue;
      }
      if (r == kEof || r == '\n') return Error("unterminated quoted string");
      if (r == '"') break;
    }
    Emit(Item::kString);
  }

  // Backslashes have no meaning in a raw string and newlines are allowed, so the next backquote
  // ends it.
  void LexRawQuote() {
    size_t x = in_.find('`', pos_);
    if (x == std::string_view::npos) return Error("unterminated raw quoted string");
    pos_ = x + 1;
    Emit(Item::kRawString);
  }

  // Consumes the longest text shaped like a number, without checking its value; "0x" alone or a
  // lone sign gets through and is refused by NewNumber. Returns false when a letter or digit is
  // glued to the end.
  bool ScanNumber() {
    Accept("+-");
    std::string_view digits = "0123456789_";
    if (Accept("0")) {
      if (Accept("xX")) {
        digits = "0123456789abcdefABCDEF_";
      } else if (Accept("oO")) {
        digits = "01234567_";
      } else if (Accept("bB")) {
        digits = "01_";
      }
    }
    AcceptRun(digits);
    if (Accept(".")) AcceptRun(digits);
    // The length of `digits` stands for the base: 11 characters is the decimal set and 23 the
    // hexadecimal one. Changing either set means changing these numbers. In hexadecimal "e" is a
    // digit, so only "p" introduces an exponent there.
    if (digits.size() == 11 && Accept("eE")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    if (digits.size() == 23 && Accept("pP")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    Accept("i");
    // The extra rune is consumed so that the error message quotes it: "12x" is reported in full
    // rather than as "12".
    if (IsAlphaNumeric(static_cast<char32_t>(PeekRune()))) {
      NextRune();
      return false;
    }
    return true;
  }

  // Emits a plain or a complex literal. A sign directly behind a number must begin an imaginary
  // part, so "1+2i" is one token and "1+2" is bad syntax.
  void LexNumber() {
    if (!ScanNumber()) {
      return Error("bad number syntax: " + Quote(in_.substr(start_, pos_ - start_)));
    }
    int sign = PeekRune();
    if (sign == '+' || sign == '-') {
      if (!ScanNumber() || in_[pos_ - 1] != 'i') {
        return Error("bad number syntax: " + Quote(in_.substr(start_, pos_ - start_)));
      }
      return Emit(Item::kComplex);
    }
    Emit(Item::kNumber);
  }

  std::string_view in_;
  size_t start_ = 0;
  size_t pos_ = 0;
  // Width of the rune last read by NextRune, kept for Backup.
  size_t last_width_ = 0;
  int paren_depth_ = 0;
  State state_ = State::kText;
  bool done_ = false;
  // Tokens lexed but not yet handed out, with queue_pos_ as the next index. Next clears the vector
  // only when it is fully read.
  std::vector<Token> queue_;
  size_t queue_pos_ = 0;
  std::string error_;
  // line_ is the line number at offset line_pos_; LineAt advances the two together.
  size_t line_pos_ = 0;
  int line_ = 1;
};

// Carries a finished message from TreeParser::Errorf to ParseSet, which turns it into a failed
// Result. It is not meant to leave this namespace.
struct ParseError {
  std::string message;
};

// ---- literals (Go's strconv rules) ----

char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Checks where underscores stand in a literal. `saw` remembers the previous character: '0' for a
// digit or base prefix, '_' for an underscore, '!' for others and '^' at the start. An underscore
// needs '0' before it and a digit after it, so "1_000" and "0x_1" pass while "1__0", "_1" and "1_"
// fail.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && Lower(s[i]) >= 'a' && Lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// strconv.ParseUint(s, 0, 64).
bool ParseUint0(std::string_view s0, uint64_t* out) {
  std::string_view s = s0;
  if (s.empty()) return false;
  // Always base 0 here, which is what allows underscores.
  int base = 10;
  const bool base0 = true;
  if (s[0] == '0') {
    // A prefix counts only with at least one character behind it. "0x" therefore falls through to
    // octal, where "x" is no digit, and is refused. A bare leading zero also means octal, so "017"
    // is 15.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      // For "0" itself this leaves nothing to loop over, and the result is the correct value 0.
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      // Letters map to 10 and up whatever the base; the comparison with `base` below rejects those
      // too large. In decimal, the "e" of "1e3" becomes 14 and is refused, leaving the text to
      // ParseFloat.
      d = Lower(c) - 'a' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    // Tests for overflow before multiplying. For 18446744073709551615 the last step has n =
    // 1844674407370955161 and d = 5, and the limit (max - 5) / 10 is equal to n, so it passes;
    // with a last digit of 6 the limit is one lower and the number is refused.
    if (n > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // The check takes the original text, because the prefix that has been stripped from `s` may
  // legally precede an underscore.
  if (underscores && !UnderscoreOK(s0)) return false;
  *out = n;
  return true;
}

// strconv.ParseInt(s, 0, 64).
bool ParseInt0(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  bool neg = false;
  std::string_view body = s;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    body.remove_prefix(1);
  }
  uint64_t u;
  if (!ParseUint0(body, &u)) return false;
  if (!neg && u > static_cast<uint64_t>(INT64_MAX)) return false;
  // The negative range reaches one further: -9223372036854775808 has u = 2^63. Negating in
  // unsigned arithmetic below avoids signed overflow for that value.
  if (neg && u > static_cast<uint64_t>(INT64_MAX) + 1) return false;
  *out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

// strconv.ParseFloat(s, 64) for the texts the lexer lets through.
bool ParseFloat(std::string_view s, double* out) {
  if (s.empty()) return false;
  std::string clean;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
    } else {
      clean += c;
    }
  }
  // strtod does not know underscores, so they are removed first and their placement is verified on
  // the original text.
  if (underscores && !UnderscoreOK(s)) return false;
  std::string_view body = clean;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  bool hex = body.size() >= 2 && body[0] == '0' && Lower(body[1]) == 'x';
  // A hexadecimal float needs a "p" exponent: "0x1p4" is 16, while "0x1.8" is refused.
  if (hex && clean.find_first_of("pP") == std::string::npos) return false;
  if (!hex) {
    // Go accepts neither a bare "." nor "1e" (strtod would read a prefix).
    bool digit = false;
    for (char c : body) {
      if (c >= '0' && c <= '9') digit = true;
      if (c == 'e' || c == 'E') break;
    }
    if (!digit) return false;
  }
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(clean.c_str(), &end);
  // The whole text must have been used. This refuses "1e", where strtod stops after the "1", and
  // "0b1", where it stops after the "0".
  if (end != clean.c_str() + clean.size()) return false;
  // ERANGE is also set for results too small to represent normally; those are kept, and only an
  // overflow to infinity fails.
  if (errno == ERANGE && std::isinf(d)) return false;
  *out = d;
  return true;
}

// strconv.UnquoteChar: one (possibly escaped) character from the front of
// `s`. `multibyte` tells whether the rune is to be written as UTF-8 (a \x or
// octal escape gives one raw byte instead).
bool UnquoteChar(std::string_view& s, char quote, char32_t* r, bool* multibyte) {
  if (s.empty()) return false;
  auto c = static_cast<unsigned char>(s[0]);
  // An unescaped closing quote is not a character. This also makes the empty constant '' an error.
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) return false;
  if (c >= 0x80) {
    auto [rr, size] = base::DecodeRune(s);
    s.remove_prefix(static_cast<size_t>(size));
    *r = rr;
    *multibyte = true;
    return true;
  }
  if (c != '\\') {
    s.remove_prefix(1);
    *r = c;
    *multibyte = false;
    return true;
  }
  // A backslash needs a character behind it; without this test s[1] would be out of range.
  if (s.size() <= 1) return false;
  char e = s[1];
  s.remove_prefix(2);
  *multibyte = false;
  switch (e) {
    case 'a':
      *r = '\a';
      return true;
    case 'b':
      *r = '\b';
      return true;
    case 'f':
      *r = '\f';
      return true;
    case 'n':
      *r = '\n';
      return true;
    case 'r':
      *r = '\r';
      return true;
    case 't':
      *r = '\t';
      return true;
    case 'v':
      *r = '\v';
      return true;
    case 'x':
    case 'u':
    case 'U': {
      size_t n = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
      if (s.size() < n) return false;
      uint32_t v = 0;
      for (size_t j = 0; j < n; ++j) {
        char h = s[j];
        int d;
        if (h >= '0' && h <= '9') {
          d = h - '0';
        } else if (Lower(h) >= 'a' && Lower(h) <= 'f') {
          d = Lower(h) - 'a' + 10;
        } else {
          return false;
        }
        v = v << 4 | static_cast<uint32_t>(d);
      }
      s.remove_prefix(n);
      if (e == 'x') {
        *r = v;
        return true;
      }
      // Surrogates and values above the Unicode range are not valid runes and are refused.
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      *r = v;
      *multibyte = true;
      return true;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      // Octal escapes have exactly three digits, the first of which is already in `e`. "\377" is
      // 255 and the largest accepted; "\400" is 256 and fails the range test.
      uint32_t v = static_cast<uint32_t>(e - '0');
      if (s.size() < 2) return false;
      for (size_t j = 0; j < 2; ++j) {
        int d = s[j] - '0';
        if (d < 0 || d > 7) return false;
        v = (v << 3) | static_cast<uint32_t>(d);
      }
      s.remove_prefix(2);
      if (v > 255) return false;
      *r = v;
      return true;
    }
    case '\\':
      *r = '\\';
      return true;
    case '\'':
    case '"':
      // Only the quote in use may be escaped: \" is valid inside a string and \' inside a
      // character constant.
      if (e != quote) return false;
      *r = static_cast<unsigned char>(e);
      return true;
    default:
      return false;
  }
}

// strconv.Unquote for "..." and `...` literals.
bool Unquote(std::string_view in, std::string* out) {
  // A lone quote character would otherwise pass as both the opening and the closing one.
  if (in.size() < 2) return false;
  char q = in[0];
  if (q != in.back()) return false;
  std::string_view s = in.substr(1, in.size() - 2);
  out->clear();
  if (q == '`') {
    if (s.find('`') != std::string_view::npos) return false;
    for (char c : s) {
      // Carriage returns are dropped from raw strings, so the value is the same whether the
      // template uses CRLF or LF line ends.
      if (c != '\r') *out += c;
    }
    return true;
  }
  if (q != '"') return false;
  if (s.find('\n') != std::string_view::npos) return false;
  while (!s.empty()) {
    char32_t r;
    bool multibyte;
    if (!UnquoteChar(s, '"', &r, &multibyte)) return false;
    // Raw bytes from \x and octal escapes are copied unchanged, which lets a string hold bytes
    // that are not valid UTF-8.
    if (r < 0x80 || !multibyte) {
      *out += static_cast<char>(r);
    } else {
      base::AppendRune(*out, r);
    }
  }
  return true;
}

// ---- parser ----

const std::pair<std::string_view, Builtin> kBuiltins[] = {
    {"and", Builtin::kAnd},
    {"call", Builtin::kCall},
    {"html", Builtin::kHtml},
    {"index", Builtin::kIndex},
    {"slice", Builtin::kSlice},
    {"js", Builtin::kJs},
    {"len", Builtin::kLen},
    {"not", Builtin::kNot},
    {"or", Builtin::kOr},
    {"print", Builtin::kPrint},
    {"printf", Builtin::kPrintf},
    {"println", Builtin::kPrintln},
    {"urlquery", Builtin::kUrlquery},
    {"eq", Builtin::kEq},
    {"ge", Builtin::kGe},
    {"gt", Builtin::kGt},
    {"le", Builtin::kLe},
    {"lt", Builtin::kLt},
    {"ne", Builtin::kNe},
};

// Returns kNone for an unknown name, which Term reports as an undefined function.
Builtin FindBuiltin(std::string_view name) {
  for (const auto& [n, b] : kBuiltins) {
    if (n == name) return b;
  }
  return Builtin::kNone;
}

// Recursive descent parser for one named tree. It reads from a Lexer that it shares with the
// parsers it creates for definitions and blocks, so when a child starts or finishes, neither side
// may hold unread lookahead. Errors leave by exception through Errorf, so the methods return only
// on success.
class TreeParser {
 public:
  TreeParser(TemplateSet& set, Lexer& lex, std::string name)
      : set_(set), lex_(lex), name_(std::move(name)) {
    // "$" is visible from the start of each tree.
    vars_.push_back("$");
  }

  // Parses the root template: text, actions and definitions up to EOF.
  void ParseRoot() {
    root_ = NewNode(NodeType::kList, Peek().pos);
    while (Peek().typ != Item::kEOF) {
      if (Peek().typ == Item::kLeftDelim) {
        Token delim = Next();
        // Definitions are recognized only here, at the top level; inside a control structure
        // Action has no case for `define`, and Pipeline reports the keyword as unexpected.
        if (NextNonSpace().typ == Item::kDefine) {
          TreeParser def(set_, lex_, "definition");
          // The child parser continues the nesting count, but has its own variables and range
          // depth. Its name is a placeholder that ParseDefinition replaces with the one in the
          // text.
          def.nesting_ = nesting_;
          def.ParseDefinition();
          continue;
        }
        // Not a definition: the delimiter goes back in front of the token just read, which is
        // still in token_[0], and TextOrAction reads both again.
        Backup2(std::move(delim));
      }
      Node* n = TextOrAction();
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) {
        Errorf("unexpected " + NodeString(n));
      }
      root_->nodes.push_back(n);
    }
    Add();
  }

  // Builds the message and throws. The line is that of token_[0], the token this parser took from
  // the lexer last, which can lie beyond the token being complained about when there was
  // lookahead.
  [[noreturn]] void Errorf(const std::string& msg) {
    throw ParseError{"template: " + set_.name + ":" + std::to_string(token_[0].line) + ": " + msg};
  }

 private:
  Node* NewNode(NodeType t, int pos) {
    // Each node costs far more memory than the text it comes from (one
    // byte of "(" makes two), so their number bounds what parsing holds.
    if (set_.arena.size() >= set_.max_nodes) {
      Errorf("the template exceeds the limit of " + std::to_string(set_.max_nodes) + " nodes");
    }
    // The set's arena owns the node, so the raw pointers in the tree need no freeing, and nodes
    // abandoned along the way still count toward the limit.
    Node* n = set_.arena.New();
    n->type = t;
    n->pos = pos;
    return n;
  }

  // token_ is a stack of lookahead: with peek_count_ tokens pending, the next one is
  // token_[peek_count_ - 1] and the latest from the lexer is token_[0]. The returned copy stays
  // valid when the slots are overwritten.
  Token Next() {
    if (peek_count_ > 0) {
      --peek_count_;
    } else {
      token_[0] = lex_.Next();
    }
    return token_[peek_count_];
  }
  // Makes the token just returned by Next pending again; it is still in its slot.
  void Backup() { ++peek_count_; }
  // Puts `t1` in front of token_[0], which must still hold the token that follows it.
  void Backup2(Token t1) {
    token_[1] = std::move(t1);
    peek_count_ = 2;
  }
  // Restores three tokens, read again in the order `t2`, `t1`, token_[0]. Pipeline needs this
  // depth to back out of a variable that turns out to start no declaration.
  void Backup3(Token t2, Token t1) {
    token_[1] = std::move(t1);
    token_[2] = std::move(t2);
    peek_count_ = 3;
  }
  // Returns a reference into token_, which a later read may overwrite.
  const Token& Peek() {
    if (peek_count_ > 0) return token_[peek_count_ - 1];
    peek_count_ = 1;
    token_[0] = lex_.Next();
    return token_[0];
  }
  Token NextNonSpace() {
    Token t;
    for (;;) {
      t = Next();
      if (t.typ != Item::kSpace) break;
    }
    return t;
  }
  // Spaces in front of the token are consumed for good; only the token itself is pushed back.
  Token PeekNonSpace() {
    Token t = NextNonSpace();
    Backup();
    return t;
  }

  Token Expect(Item expected, std::string_view context) {
    Token t = NextNonSpace();
    if (t.typ != expected) Unexpected(t, context);
    return t;
  }

  // Reports a token that does not fit. A kError token carries the lexer's own message, so that is
  // shown instead of "unexpected".
  [[noreturn]] void Unexpected(const Token& t, std::string_view context) {
    if (t.typ == Item::kError) {
      std::string extra;
      // Adds where the action began when the error shows up on another line. The message "unclosed
      // action" already ends in that word, so it is cut from the suffix, giving "unclosed action
      // started at name:3".
      if (action_line_ != 0 && action_line_ != t.line) {
        extra = " in action started at " + set_.name + ":" + std::to_string(action_line_);
        if (t.val.ends_with(" action")) extra = extra.substr(std::string_view(" in action").size());
      }
      Errorf(TokenString(t) + extra);
    }
    Errorf("unexpected " + TokenString(t) + " in " + std::string(context));
  }

  // Files the finished tree under its name. An existing tree that is empty or only white space is
  // replaced; an empty newcomer is ignored if a real one exists; two with content are an error.
  // The root tree goes through here last, so a definition bearing the root's name survives only if
  // the root text is blank.
  void Add() {
    auto it = set_.trees.find(name_);
    if (it == set_.trees.end() || IsEmptyTree(it->second->root)) {
      auto tree = std::make_unique<Tree>();
      tree->name = name_;
      tree->root = root_;
      set_.trees[name_] = std::move(tree);
      return;
    }
    if (!IsEmptyTree(root_)) Errorf("template: multiple definition of template " + Quote(name_));
  }

  void ParseDefinition() {
    const std::string_view context = "define clause";
    Token name = NextNonSpace();
    if (name.typ != Item::kString && name.typ != Item::kRawString) Unexpected(name, context);
    if (!Unquote(name.val, &name_)) Errorf("invalid syntax");
    Expect(Item::kRightDelim, context);
    Node* end;
    root_ = ItemList(&end);
    if (end->type != NodeType::kEnd)
      Errorf("unexpected " + NodeString(end) + " in " + std::string(context));
    Add();
  }

  // Parses items until an `end` or `else`, which is not added to the list but handed back through
  // `next` for the caller to judge. Running into the end of input is an error, since a body must
  // be closed.
  Node* ItemList(Node** next) {
    Node* list = NewNode(NodeType::kList, PeekNonSpace().pos);
    while (PeekNonSpace().typ != Item::kEOF) {
      Node* n = TextOrAction();
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) {
        *next = n;
        return list;
      }
      list->nodes.push_back(n);
    }
    Errorf("unexpected EOF");
  }

  Node* TextOrAction() {
    Token t = NextNonSpace();
    switch (t.typ) {
      case Item::kText: {
        Node* n = NewNode(NodeType::kText, t.pos);
        n->text = t.val;
        return n;
      }
      case Item::kLeftDelim: {
        // Remembered for the suffix that Unexpected adds, and cleared once the action is complete
        // so that errors in plain text do not mention it.
        action_line_ = t.line;
        Node* n = Action();
        action_line_ = 0;
        return n;
      }
      default:
        Unexpected(t, "input");
    }
  }

  // Called after the left delimiter. A keyword selects its own parser; without one the token is
  // put back and the action is a pipeline.
  Node* Action() {
    Token t = NextNonSpace();
    switch (t.typ) {
      case Item::kBlock:
        return BlockControl();
      case Item::kBreak:
        return BreakControl(t, NodeType::kBreak, "{{break}}");
      case Item::kContinue:
        return BreakControl(t, NodeType::kContinue, "{{continue}}");
      case Item::kElse:
        return ElseControl();
      case Item::kEnd: {
        Token r = Expect(Item::kRightDelim, "end");
        return NewNode(NodeType::kEnd, r.pos);
      }
      case Item::kIf:
        return Control(NodeType::kIf, "if");
      case Item::kRange:
        return Control(NodeType::kRange, "range");
      case Item::kTemplate:
        return TemplateControl();
      case Item::kWith:
        return Control(NodeType::kWith, "with");
      default:
        break;
    }
    Backup();
    const Token& p = Peek();
    Node* n = NewNode(NodeType::kAction, p.pos);
    // `p` refers into token_, so it has to be read before Pipeline fetches more tokens.
    n->line = p.line;
    n->pipe = Pipeline("command", Item::kRightDelim);
    return n;
  }

  Node* BreakControl(const Token& t, NodeType type, std::string_view what) {
    Token next = NextNonSpace();
    if (next.typ != Item::kRightDelim) Unexpected(next, what);
    // The depth belongs to this parser, so a break in a block body is refused even when the block
    // itself stands inside a range.
    if (range_depth_ == 0) Errorf(std::string(what) + " outside {{range}}");
    Node* n = NewNode(type, t.pos);
    n->line = t.line;
    return n;
  }

  Node* ElseControl() {
    // Peeking drops the space after `else`, so Control finds the `if` or `with` as the very next
    // token.
    Token p = PeekNonSpace();
    if (p.typ == Item::kIf || p.typ == Item::kWith) {
      // "{{else if ...": the "if" is left for the enclosing control.
      Node* n = NewNode(NodeType::kElse, p.pos);
      n->line = p.line;
      return n;
    }
    Token t = Expect(Item::kRightDelim, "else");
    Node* n = NewNode(NodeType::kElse, t.pos);
    n->line = t.line;
    return n;
  }

  // Counts one nesting level for the lifetime of a scope. If the limit is hit, the constructor
  // throws and the destructor does not run, which is harmless because the exception ends the whole
  // parse.
  struct NestingGuard {
    explicit NestingGuard(TreeParser* p) : p(p) {
      if (++p->nesting_ > kMaxNesting) {
        p->Errorf("nesting depth exceeds " + std::to_string(kMaxNesting));
      }
    }
    ~NestingGuard() { --p->nesting_; }
    TreeParser* p;
  };

  // Parses if, range and with from after the keyword through the matching `end`. Variables
  // declared in the pipeline or the bodies go out of scope when vars_ is cut back to its former
  // size.
  Node* Control(NodeType type, std::string_view context) {
    NestingGuard guard(this);
    size_t vars_mark = vars_.size();
    Node* pipe = Pipeline(context, Item::kRightDelim);
    if (type == NodeType::kRange) ++range_depth_;
    Node* next = nullptr;
    Node* list = ItemList(&next);
    // Lowered before the else part is parsed, since that part does not loop: a break there needs
    // another range around it.
    if (type == NodeType::kRange) --range_depth_;
    Node* else_list = nullptr;
    if (next->type == NodeType::kElse) {
      if (type == NodeType::kIf && Peek().typ == Item::kIf) {
        Next();
        else_list = NewNode(NodeType::kList, next->pos);
        // An "else if" becomes a complete inner `if` as the sole item of the else list. The inner
        // call consumes the one shared `end`, so none is expected here. It also runs under this
        // level's guard, so a long chain uses up nesting depth.
        else_list->nodes.push_back(Control(NodeType::kIf, "if"));
      } else if (type == NodeType::kWith && Peek().typ == Item::kWith) {
        Next();
        else_list = NewNode(NodeType::kList, next->pos);
        else_list->nodes.push_back(Control(NodeType::kWith, "with"));
      } else {
        // This also takes an "else if" that does not fit the structure, such as one in a range;
        // its keyword is then reported as unexpected input. A second `else` is caught by the check
        // below.
        else_list = ItemList(&next);
        if (next->type != NodeType::kEnd) Errorf("expected end; found " + NodeString(next));
      }
    }
    vars_.resize(vars_mark);
    Node* n = NewNode(type, pipe->pos);
    n->line = pipe->line;
    n->pipe = pipe;
    n->list = list;
    n->else_list = else_list;
    return n;
  }

  std::string TemplateName(const Token& t, std::string_view context) {
    if (t.typ != Item::kString && t.typ != Item::kRawString) Unexpected(t, context);
    std::string name;
    if (!Unquote(t.val, &name)) Errorf("invalid syntax");
    return name;
  }

  // A block is a definition and a call in one: the body is filed as its own tree and the result is
  // a template node invoking it. The pipeline is mandatory and is parsed here with the surrounding
  // variables, while the body's fresh parser knows only "$".
  Node* BlockControl() {
    const std::string_view context = "block clause";
    Token t = NextNonSpace();
    std::string name = TemplateName(t, context);
    Node* pipe = Pipeline(context, Item::kRightDelim);
    {
      NestingGuard guard(this);
      TreeParser block(set_, lex_, name);
      // Copied after the guard has raised it, so that blocks nested in blocks cannot evade the
      // limit.
      block.nesting_ = nesting_;
      Node* end = nullptr;
      block.root_ = block.ItemList(&end);
      if (end->type != NodeType::kEnd)
        Errorf("unexpected " + NodeString(end) + " in " + std::string(context));
      block.Add();
    }
    return NewTemplate(t, name, pipe);
  }

  Node* NewTemplate(const Token& t, const std::string& name, Node* pipe) {
    Node* n = NewNode(NodeType::kTemplate, t.pos);
    n->line = t.line;
    n->constant = Value::String(name);
    // The text is taken from the node's own constant and not from `name`, which refers to a string
    // local to the caller.
    n->text = n->constant.AsString();
    n->pipe = pipe;
    return n;
  }

  Node* TemplateControl() {
    const std::string_view context = "template clause";
    Token t = NextNonSpace();
    std::string name = TemplateName(t, context);
    // Stays null when no argument is given, unlike in a block; AppendNodeString tests for that.
    Node* pipe = nullptr;
    if (NextNonSpace().typ != Item::kRightDelim) {
      Backup();
      pipe = Pipeline(context, Item::kRightDelim);
    }
    return NewTemplate(t, name, pipe);
  }

  Node* NewVariable(const Token& t) {
    Node* v = NewNode(NodeType::kVariable, t.pos);
    SplitIdent(t.val, &v->ident);
    return v;
  }

  // Splits at dots, so "a.b" gives "a" and "b". The pieces are views into the argument, which must
  // therefore come from the template text and not from a temporary.
  static void SplitIdent(std::string_view s, std::vector<std::string_view>* out) {
    out->clear();
    size_t start = 0;
    for (;;) {
      size_t dot = s.find('.', start);
      if (dot == std::string_view::npos) {
        out->emplace_back(s.substr(start));
        return;
      }
      out->emplace_back(s.substr(start, dot - start));
      start = dot + 1;
    }
  }

  // Parses optional declarations and then commands up to `end`, which it consumes: the right
  // delimiter for an action, the right parenthesis for a nested pipeline.
  Node* Pipeline(std::string_view context, Item end) {
    Token first = PeekNonSpace();
    Node* pipe = NewNode(NodeType::kPipe, first.pos);
    pipe->line = first.line;
    for (;;) {  // declarations
      Token v = PeekNonSpace();
      if (v.typ != Item::kVariable) break;
      Next();
      // Fetched before spaces are skipped, because whether a space followed the variable matters
      // later: "$x .a" passes two operands and "$x.a" is one.
      Token after_var = Peek();
      Token next = PeekNonSpace();
      if (next.typ == Item::kAssign || next.typ == Item::kDeclare) {
        pipe->is_assign = next.typ == Item::kAssign;
        NextNonSpace();
        pipe->decl.push_back(NewVariable(v));
        vars_.push_back(v.val);
        break;
      }
      if (next.typ == Item::kChar && next.val == ",") {
        NextNonSpace();
        pipe->decl.push_back(NewVariable(v));
        vars_.push_back(v.val);
        // Only a range may declare two variables. In "range $i, $v := .L" the comma comes with one
        // declaration stored and the loop goes on to $v; another comma would find two and fail as
        // too many.
        if (context == "range" && pipe->decl.size() < 2) {
          Item p = PeekNonSpace().typ;
          if (p == Item::kVariable || p == Item::kRightDelim || p == Item::kRightParen) continue;
          Errorf("range can only initialize variables");
        }
        Errorf("too many declarations in " + std::string(context));
      }
      if (after_var.typ == Item::kSpace) {
        // The variable was an ordinary operand, so it is restored for Command, along with the
        // space if there was one.
        Backup3(std::move(v), std::move(after_var));
      } else {
        Backup2(std::move(v));
      }
      break;
    }
    for (;;) {
      Token t = NextNonSpace();
      if (t.typ == end) {
        CheckPipeline(pipe, context);
        return pipe;
      }
      switch (t.typ) {
        case Item::kBool:
        case Item::kCharConstant:
        case Item::kComplex:
        case Item::kDot:
        case Item::kField:
        case Item::kIdentifier:
        case Item::kNumber:
        case Item::kNil:
        case Item::kRawString:
        case Item::kString:
        case Item::kVariable:
        case Item::kLeftParen:
          // Command wants to see its first operand itself, so the token that selected this case
          // goes back.
          Backup();
          pipe->nodes.push_back(Command());
          break;
        default:
          Unexpected(t, context);
      }
    }
  }

  // A stage after the first receives the previous result as an argument, so it cannot begin with a
  // literal, nil or dot: "1 | 2" is refused at stage 2. Reading nodes[0] relies on Command never
  // returning an empty command.
  void CheckPipeline(Node* pipe, std::string_view context) {
    if (pipe->nodes.empty()) Errorf("missing value for " + std::string(context));
    for (size_t i = 1; i < pipe->nodes.size(); ++i) {
      switch (pipe->nodes[i]->nodes[0]->type) {
        case NodeType::kBool:
        case NodeType::kDot:
        case NodeType::kNil:
        case NodeType::kNumber:
        case NodeType::kString:
          Errorf("non executable command in pipeline stage " + std::to_string(i + 1));
        default:
          break;
      }
    }
  }

  // Parses operands separated by spaces. It consumes a "|" that follows but puts back a closing
  // delimiter or parenthesis, since Pipeline looks for that one itself.
  Node* Command() {
    Node* cmd = NewNode(NodeType::kCommand, PeekNonSpace().pos);
    for (;;) {
      PeekNonSpace();
      Node* operand = Operand();
      // There is no operand when the space was the last thing before the delimiter, as in "{{.a
      // }}"; Term has put the delimiter back and the code below handles it.
      if (operand != nullptr) cmd->nodes.push_back(operand);
      Token t = Next();
      if (t.typ == Item::kSpace) continue;
      if (t.typ == Item::kRightDelim || t.typ == Item::kRightParen) {
        Backup();
      } else if (t.typ != Item::kPipe) {
        // Two operands with nothing between them, such as a string directly followed by another,
        // end up here.
        Unexpected(t, "operand");
      }
      break;
    }
    if (cmd->nodes.empty()) Errorf("empty command");
    return cmd;
  }

  // Parses a term and the field accesses attached to it without a space.
  Node* Operand() {
    Node* node = Term();
    if (node == nullptr) return nullptr;
    if (Peek().typ == Item::kField) {
      Node* chain = NewNode(NodeType::kChain, Peek().pos);
      chain->chain = node;
      while (Peek().typ == Item::kField) {
        Token f = Next();
        // Go's ChainNode.Add drops the leading dot.
        chain->ident.emplace_back(f.val.substr(1));
      }
      switch (node->type) {
        case NodeType::kField:
        case NodeType::kVariable: {
          // For a field or variable the names are merged into one node, so ".a" and ".b" give a
          // single field with two names. Other terms, such as a parenthesized pipeline, keep the
          // chain node, and literals refuse a field.
          Node* n = NewNode(node->type, chain->pos);
          n->ident = node->ident;
          n->ident.insert(n->ident.end(), chain->ident.begin(), chain->ident.end());
          return n;
        }
        case NodeType::kBool:
        case NodeType::kString:
        case NodeType::kNumber:
        case NodeType::kNil:
        case NodeType::kDot:
          Errorf("unexpected . after term " + Quote(NodeString(node)));
        default:
          return chain;
      }
    }
    return node;
  }

  // Parses one operand without trailing fields. Returns null, with the token put back, when the
  // token cannot start one.
  Node* Term() {
    Token t = NextNonSpace();
    switch (t.typ) {
      case Item::kIdentifier: {
        Builtin b = FindBuiltin(t.val);
        if (b == Builtin::kNone) Errorf("function " + Quote(t.val) + " not defined");
        Node* n = NewNode(NodeType::kIdentifier, t.pos);
        n->text = t.val;
        n->builtin = b;
        return n;
      }
      case Item::kDot:
        return NewNode(NodeType::kDot, t.pos);
      case Item::kNil:
        return NewNode(NodeType::kNil, t.pos);
      case Item::kVariable: {
        Node* v = NewVariable(t);
        // Only the part before the first dot has to be declared. Scopes are handled by trimming
        // vars_, so a plain search is enough.
        for (const auto& name : vars_) {
          if (name == v->ident[0]) return v;
        }
        Errorf("undefined variable " + Quote(v->ident[0]));
      }
      case Item::kField: {
        Node* n = NewNode(NodeType::kField, t.pos);
        SplitIdent(std::string_view(t.val).substr(1), &n->ident);
        return n;
      }
      case Item::kBool: {
        Node* n = NewNode(NodeType::kBool, t.pos);
        n->truth = t.val == "true";
        return n;
      }
      case Item::kCharConstant:
      case Item::kComplex:
      case Item::kNumber:
        return NewNumber(t);
      case Item::kLeftParen: {
        NestingGuard guard(this);
        // The nested pipeline consumes the closing parenthesis. It is returned as a pipe node,
        // which AppendNodeString later wraps in parentheses again.
        return Pipeline("parenthesized pipeline", Item::kRightParen);
      }
      case Item::kString:
      case Item::kRawString: {
        Node* n = NewNode(NodeType::kString, t.pos);
        std::string s;
        if (!Unquote(t.val, &s)) Errorf("invalid syntax");
        // The node keeps the literal as written for messages, and the unquoted value separately as
        // the constant.
        n->text = t.val;
        n->constant = Value::String(std::move(s));
        return n;
      }
      default:
        Backup();
        return nullptr;
    }
  }

  // Go's NumberNode facts about a literal; only the constant they give is kept.
  struct NumberFacts {
    bool is_int = false, is_uint = false, is_float = false;
    int64_t int64 = 0;
    uint64_t uint64 = 0;
    double float64 = 0;
  };

  // Works out which kinds of number the literal can be, then picks the constant. Complex and
  // imaginary literals return early.
  Node* NewNumber(const Token& t) {
    Node* node = NewNode(NodeType::kNumber, t.pos);
    NumberFacts facts;
    NumberFacts* n = &facts;
    node->text = t.val;
    const std::string text(t.val);
    if (t.typ == Item::kCharConstant) {
      std::string_view s = std::string_view(text).substr(1);
      char32_t r;
      bool multibyte;
      if (!UnquoteChar(s, '\'', &r, &multibyte)) Errorf("invalid syntax");
      // After one character only the closing quote may remain, which refuses 'ab'.
      if (s != "'") Errorf("malformed character constant: " + text);
      n->is_int = n->is_uint = n->is_float = true;
      n->int64 = r;
      n->uint64 = r;
      n->float64 = r;
    } else {
      if (t.typ == Item::kComplex) {
        // real[+-]imag"i": the sign that starts the imaginary part is the
        // last one not in an exponent.
        size_t split = std::string::npos;
        // Searches from the right. In "1e+2+3i" the sign at index 4 follows a digit and is taken,
        // giving 100 and 3; had the search reached the one at index 2, the "e" before it would
        // rule it out. Stopping above 0 excludes the leading sign.
        for (size_t j = text.size() - 1; j > 0; --j) {
          char e = Lower(text[j - 1]);
          if ((text[j] == '+' || text[j] == '-') && e != 'e' && e != 'p') {
            split = j;
            break;
          }
        }
        double re, im;
        if (split == std::string::npos || !ParseFloat(text.substr(0, split), &re) ||
            !ParseFloat(text.substr(split, text.size() - split - 1), &im)) {
          Errorf("syntax error scanning complex number");
        }
        node->constant = Value::Complex(re, im);
        return node;
      }
      double im;
      if (!text.empty() && text.back() == 'i' && ParseFloat(text.substr(0, text.size() - 1), &im)) {
        node->constant = Value::Complex(0, im);
        return node;
      }
      uint64_t u = 0;
      if (ParseUint0(text, &u)) {
        n->is_uint = true;
        n->uint64 = u;
      }
      int64_t i;
      if (ParseInt0(text, &i)) {
        n->is_int = true;
        n->int64 = i;
        // ParseUint0 takes no sign, so "-0" and "+0" fail there although they fit; `u` is still 0
        // in that case.
        if (i == 0) {
          n->is_uint = true;
          n->uint64 = u;
        }
      }
      if (n->is_int) {
        n->is_float = true;
        n->float64 = static_cast<double>(n->int64);
      } else if (n->is_uint) {
        n->is_float = true;
        n->float64 = static_cast<double>(n->uint64);
      } else {
        double f;
        if (ParseFloat(text, &f)) {
          // Integer text that fits neither 64-bit type, such as 99999999999999999999, still parses
          // as a float. It is reported as an overflow and not silently rounded.
          if (text.find_first_of(".eEpP") == std::string::npos) {
            Errorf("integer overflow: " + Quote(text));
          }
          n->is_float = true;
          n->float64 = f;
          // The bounds are -2^63 and 2^63, tested before the cast because converting an
          // out-of-range double is undefined. The cast back then shows whether the value is whole:
          // "1e3" also counts as an integer, "1.5" does not.
          if (f >= -9.2233720368547758e18 && f < 9.2233720368547758e18 &&
              static_cast<double>(static_cast<int64_t>(f)) == f) {
            n->is_int = true;
            n->int64 = static_cast<int64_t>(f);
          }
          if (f >= 0 && f < 1.8446744073709552e19 &&
              static_cast<double>(static_cast<uint64_t>(f)) == f) {
            n->is_uint = true;
            n->uint64 = static_cast<uint64_t>(f);
          }
        }
      }
      if (!n->is_int && !n->is_uint && !n->is_float) {
        Errorf("illegal number syntax: " + Quote(text));
      }
    }
    // The value an untyped use of the literal has (Go's idealConstant).
    bool hex_int = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
                   text.find_first_of("pP") == std::string::npos;
    bool rune_int = !text.empty() && text[0] == '\'';
    // Spelling decides: "1e3" has an exponent and stays a float although it is whole. The two
    // exceptions are needed because 0x1e and 'e' contain the letter without having an exponent.
    if (n->is_float && !hex_int && !rune_int && text.find_first_of(".eEpP") != std::string::npos) {
      node->constant = Value::Float(n->float64);
    } else if (n->is_int) {
      node->constant = Value::Int(n->int64);
    } else if (n->is_uint) {
      // A value such as 9223372036854775808 fits only the unsigned type. Parsing succeeds, and the
      // node is flagged and left without a constant.
      node->overflows_int = true;
    }
    return node;
  }

  TemplateSet& set_;
  Lexer& lex_;
  std::string name_;
  Node* root_ = nullptr;
  // Names in scope, innermost last, as views into the template text. A name may occur more than
  // once when it is declared again.
  std::vector<std::string_view> vars_;
  // Three slots, the depth Backup3 needs; peek_count_ tells how many are pending.
  Token token_[3];
  int peek_count_ = 0;
  // Number of range bodies around the current position within this tree.
  int range_depth_ = 0;
  int action_line_ = 0;
  int nesting_ = 0;
};

// Prints a pipeline without delimiters or parentheses, which are up to the caller because they
// depend on where it stands.
void AppendPipe(std::string& out, const Node* p) {
  if (!p->decl.empty()) {
    for (size_t i = 0; i < p->decl.size(); ++i) {
      if (i > 0) out += ", ";
      AppendNodeString(out, p->decl[i]);
    }
    out += p->is_assign ? " = " : " := ";
  }
  for (size_t i = 0; i < p->nodes.size(); ++i) {
    if (i > 0) out += " | ";
    AppendNodeString(out, p->nodes[i]);
  }
}

// Rebuilds a control structure in source form. Since "else if" is stored as a nested `if`, it
// prints as "{{else}}{{if ...}}" with two closing ends.
void AppendControl(std::string& out, const char* name, const Node* n) {
  out += "{{";
  out += name;
  out += ' ';
  AppendPipe(out, n->pipe);
  out += "}}";
  AppendNodeString(out, n->list);
  if (n->else_list != nullptr) {
    out += "{{else}}";
    AppendNodeString(out, n->else_list);
  }
  out += "{{end}}";
}

// Resolves template invocations to the trees they name.
void Resolve(TemplateSet& set) {
  // Runs over the whole arena once parsing has finished, because a template may be invoked before
  // the text that defines it.
  set.arena.ForEach([&](Node& n) {
    if (n.type == NodeType::kTemplate) n.target = set.Lookup(n.text);
  });
}

}  // namespace

// Writes a node back as template source, mainly for error messages. Literals keep their original
// spelling, while spacing and trim markers are not reproduced.
void AppendNodeString(std::string& out, const Node* n) {
  switch (n->type) {
    case NodeType::kText:
      out += n->text;
      return;
    case NodeType::kAction:
      out += "{{";
      AppendPipe(out, n->pipe);
      out += "}}";
      return;
    case NodeType::kBool:
      out += n->truth ? "true" : "false";
      return;
    case NodeType::kChain:
      // The parentheses are not stored in the tree and must be added, or the field would appear to
      // belong to the last operand inside.
      if (n->chain->type == NodeType::kPipe) {
        out += '(';
        AppendNodeString(out, n->chain);
        out += ')';
      } else {
        AppendNodeString(out, n->chain);
      }
      for (const auto& f : n->ident) {
        out += '.';
        out += f;
      }
      return;
    case NodeType::kCommand:
      for (size_t i = 0; i < n->nodes.size(); ++i) {
        if (i > 0) out += ' ';
        if (n->nodes[i]->type == NodeType::kPipe) {
          out += '(';
          AppendNodeString(out, n->nodes[i]);
          out += ')';
        } else {
          AppendNodeString(out, n->nodes[i]);
        }
      }
      return;
    case NodeType::kDot:
      out += '.';
      return;
    case NodeType::kField:
      for (const auto& f : n->ident) {
        out += '.';
        out += f;
      }
      return;
    case NodeType::kVariable:
      for (size_t i = 0; i < n->ident.size(); ++i) {
        if (i > 0) out += '.';
        out += n->ident[i];
      }
      return;
    case NodeType::kIdentifier:
    case NodeType::kNumber:
    case NodeType::kString:
      out += n->text;
      return;
    case NodeType::kIf:
      AppendControl(out, "if", n);
      return;
    case NodeType::kRange:
      AppendControl(out, "range", n);
      return;
    case NodeType::kWith:
      AppendControl(out, "with", n);
      return;
    case NodeType::kList:
      for (const Node* c : n->nodes) AppendNodeString(out, c);
      return;
    case NodeType::kNil:
      out += "nil";
      return;
    case NodeType::kPipe:
      AppendPipe(out, n);
      return;
    case NodeType::kTemplate:
      out += "{{template ";
      // The stored name is unquoted, unlike the text of a string node, so it is quoted again.
      out += Quote(n->text);
      if (n->pipe != nullptr) {
        out += ' ';
        AppendPipe(out, n->pipe);
      }
      out += "}}";
      return;
    case NodeType::kComment:
      return;
    case NodeType::kBreak:
      out += "{{break}}";
      return;
    case NodeType::kContinue:
      out += "{{continue}}";
      return;
    case NodeType::kElse:
      out += "{{else}}";
      return;
    case NodeType::kEnd:
      out += "{{end}}";
      return;
  }
}

std::string NodeString(const Node* n) {
  std::string out;
  AppendNodeString(out, n);
  return out;
}

// Tells whether a tree would print nothing worth keeping: null, comments, and lists of white
// space. An action makes a tree non-empty even if it yields no output. Add uses this to decide
// which of two definitions wins.
bool IsEmptyTree(const Node* n) {
  if (n == nullptr) return true;
  switch (n->type) {
    case NodeType::kComment:
      return true;
    case NodeType::kList:
      for (const Node* c : n->nodes) {
        if (!IsEmptyTree(c)) return false;
      }
      return true;
    case NodeType::kText:
      for (char c : n->text) {
        if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) {
          return false;
        }
      }
      return true;
    default:
      return false;
  }
}

// Entry point: parses the text into a new set holding the root tree and its definitions. The name
// serves both as the set's name in messages and as the root tree's name.
base::Result<std::shared_ptr<TemplateSet>> ParseSet(std::string name, std::string_view text,
                                                    size_t max_nodes) {
  auto set = std::make_shared<TemplateSet>();
  set->name = std::move(name);
  set->text = std::string(text);
  set->max_nodes = max_nodes;
  // The lexer must read the set's own copy and not the `text` argument, because nodes keep views
  // into it after this function returns. For the same reason set->text must not change afterwards.
  Lexer lex(set->text);
  try {
    TreeParser root(*set, lex, set->name);
    root.ParseRoot();
  } catch (const ParseError& e) {
    // The partly built set is released here, and the caller gets only the message.
    return base::Fail(e.message);
  }
  Resolve(*set);
  return set;
}

}  // namespace gotmpl::internal
