// Parser of edit-descriptor formats into flat operation lists.
#include "fortio/descriptors.hpp"

#include <cctype>
#include <climits>
#include <map>
#include <stdexcept>

namespace kiv::fortio::detail {

namespace {

// Repeat counts and widths beyond this are certainly mistakes; they would only
// make the flattened list explode.
constexpr long max_count = 100000;
// The cap on single counts does not bound nested groups: 1000(1000(1000(x))) passes it at every
// level yet would expand to 10^9 operations. The total is therefore checked as well, in append().
constexpr std::size_t max_ops = 1000000;

// Recursive-descent parser over f with the cursor i. The helpers that look ahead also move i past
// blanks, so blanks vanish everywhere except inside literals. f only views the caller's text;
// whole is an owned copy for messages.
struct parser {
  std::string_view f;
  std::size_t i = 0;
  std::string whole;

  [[noreturn]] void fail(const std::string& why) const {
    throw std::invalid_argument("bad format '" + whole + "': " + why);
  }

  void skip_blanks() {
    while (i < f.size() && (f[i] == ' ' || f[i] == '\t')) ++i;
  }
  bool at_end() {
    skip_blanks();
    return i >= f.size();
  }
  // Returns the next character in upper case without consuming it. On return i stands on that
  // character, so callers can step over it with a plain ++i.
  char peek() {
    skip_blanks();
    return i < f.size() ? char(std::toupper((unsigned char)f[i])) : '\0';
  }
  bool digit_next() {
    skip_blanks();
    return i < f.size() && std::isdigit((unsigned char)f[i]);
  }
  // Because digit_next() skips blanks, "1 2" reads as 12. Checking after each digit keeps v small
  // enough that the multiplication cannot overflow. Without a digit the result is 0, so callers
  // test digit_next() first.
  int number() {
    long v = 0;
    while (digit_next()) {
      v = v * 10 + (f[i++] - '0');
      if (v > max_count) fail("number too large");
    }
    return int(v);
  }

  // A quoted literal starting at f[i]; a doubled quote stands for one quote.
  std::string literal() {
    // Reads f[i] directly rather than through peek(), which would drop blanks and change case. The
    // text 'it''s' yields it's.
    char q = f[i++];
    std::string t;
    for (;;) {
      if (i >= f.size()) fail("unterminated literal");
      if (f[i] == q) {
        if (i + 1 < f.size() && f[i + 1] == q) {
          t += q;
          i += 2;
          continue;
        }
        ++i;
        return t;
      }
      t += f[i++];
    }
  }

  void append(std::vector<op>& out, const std::vector<op>& part, int times) const {
    // Tested before anything is inserted, so an oversized repeat fails without first allocating
    // the memory.
    if (out.size() + part.size() * std::size_t(times) > max_ops) fail("format too long");
    for (int r = 0; r < times; ++r) out.insert(out.end(), part.begin(), part.end());
  }

  // A list of items up to ')' (depth > 0) or the end of the text (depth 0).
  // At depth 1 the start of the last group is recorded for reversion.
  std::vector<op> items(int depth, std::size_t* revert) {
    std::vector<op> out;
    for (;;) {
      if (at_end()) {
        if (depth > 0) fail("missing ')'");
        return out;
      }
      char c = peek();
      // Commas are merely skipped, so "a i3" and "a,,i3" give the same list as "a,i3".
      if (c == ',') {
        ++i;
        continue;
      }
      if (c == ')') {
        if (depth == 0) fail("unbalanced ')'");
        ++i;
        return out;
      }
      bool has_count = digit_next();
      int count = has_count ? number() : 1;
      c = peek();
      // Only X may have a zero count, because there the count is a number of columns and 0X simply
      // moves nowhere.
      if (has_count && count == 0 && c != 'X') fail("zero repeat count");
      if (c == '(') {
        ++i;
        std::vector<op> inner = items(depth + 1, nullptr);
        // Taken before the copies are appended, so it points at the first copy; a later group
        // overwrites it. For "(a,2(i3,x))" the list is a, i3, x, i3, x and revert is 1. Inner
        // groups get a null pointer and leave it alone.
        if (revert) *revert = out.size();
        append(out, inner, count);
      } else if (c == '\'' || c == '"') {
        op o;
        o.kind = op::literal;
        o.text = literal();
        append(out, {o}, count);
      } else if (c == '/') {
        ++i;
        op o;
        o.kind = op::slash;
        append(out, {o}, count);
      } else if (c == ':') {
        ++i;
        op o;
        o.kind = op::colon;
        out.push_back(o);
      } else if (c == 'X') {
        ++i;
        op o;
        o.kind = op::skip;
        // For X the count becomes the width of one operation: 3X is a single skip of 3 columns.
        o.w = count;
        out.push_back(o);
      } else if (c == 'A' || c == 'I' || c == 'F' || c == 'E' || c == 'D' || c == 'G' ||
                 c == 'L') {
        ++i;
        op o;
        o.kind = op::data;
        o.code = c;
        o.text = std::string(1, c);
        if (digit_next()) {
          o.has_w = true;
          o.w = number();
          o.text += std::to_string(o.w);
        } else if (c != 'A' && c != 'L') {
          fail(std::string("descriptor ") + c + " needs a width");
        }
        if (peek() == '.') {
          if (c == 'A' || c == 'L') fail(std::string("descriptor ") + c + " takes no '.'");
          ++i;
          if (!digit_next()) fail("digits expected after '.'");
          int v = number();
          if (c == 'I')
            o.m = v;
          else
            o.d = v;
          o.text += '.';
          o.text += std::to_string(v);
        } else if (c == 'F' || c == 'E' || c == 'D' || c == 'G') {
          // G0 is the only real descriptor accepted without decimals.
          if (!(c == 'G' && o.w == 0)) fail(std::string("descriptor ") + c + " needs w.d");
        }
        // E12.4E3 sets m to 3. If no digit follows, the E is handed back and the next round of the
        // loop takes it as a descriptor of its own.
        if ((c == 'E' || c == 'G') && o.d >= 0 && peek() == 'E') {
          std::size_t save = i;
          ++i;
          if (digit_next()) {
            o.m = number();
            o.text += 'E';
            o.text += std::to_string(o.m);
          } else {
            i = save;
          }
        }
        append(out, {o}, count);
      } else {
        fail(std::string("unknown descriptor '") + (c ? c : '?') + "'");
      }
    }
  }
};

bool has_data(const std::vector<op>& ops, std::size_t from) {
  for (std::size_t k = from; k < ops.size(); ++k)
    if (ops[k].kind == op::data) return true;
  return false;
}

} // namespace

// The reference points into the cache of the calling thread. It stays valid until a later call on
// that thread clears the cache, so it must not be kept across further calls.
const program& parse(std::string_view fmt) {
  thread_local std::map<std::string, program, std::less<>> cache;
  if (auto it = cache.find(fmt); it != cache.end()) return it->second;

  parser p{fmt, 0, std::string(fmt)};
  // The format proper is one parenthesised list; text after it is ignored as
  // Fortran does. A bare list without parentheses is accepted too.
  program prog;
  if (p.peek() == '(') {
    ++p.i;
    prog.ops = p.items(1, &prog.revert);
  } else {
    prog.ops = p.items(0, nullptr);
  }
  // For "(i3,(x))" revert is 1 and only a skip follows, so this is false and the callers stop
  // instead of reverting forever.
  prog.data_after_revert = has_data(prog.ops, prog.revert);
  // Cleared before the insertion, so the entry about to be returned survives. A malformed format
  // has thrown by now and is never cached.
  if (cache.size() > 512) cache.clear();
  return cache.emplace(std::string(fmt), std::move(prog)).first->second;
}

} // namespace kiv::fortio::detail
