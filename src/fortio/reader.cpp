// Input side of the formatted records: fields read by column with edit
// descriptors, list-directed reals, and the record-by-record file reader.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "fortio/descriptors.hpp"
#include "fortio/fortio.hpp"

namespace kiv::fortio {

namespace {

using detail::op;

// Only space and tab count as blank; the reader removes a carriage return before a line feed
// separately.
bool blank(char c) { return c == ' ' || c == '\t'; }

std::string trimmed(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && blank(s[a])) ++a;
  while (b > a && blank(s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

// "FILE: record N, columns A-B" with the parts that are known.
std::string where(std::string_view file, int recno, int c1, int c2) {
  std::string w;
  if (!file.empty()) w += std::string(file) + ": ";
  if (recno > 0) w += "record " + std::to_string(recno) + ", ";
  // A field of width zero has c2 one below c1; it is shown as the single column c1.
  w += "columns " + std::to_string(c1) + "-" + std::to_string(c2 < c1 ? c1 : c2);
  return w;
}

// The offending text as a message shows it: bytes that are not printable ASCII as
// \xNN (a body file of the other kind, read as text, would otherwise put raw bytes
// and terminal control codes on the screen), and at most 40 characters of it.
std::string shown(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The limit counts input bytes, not output characters, since one byte may become four. Exactly
    // 40 bytes are shown without the dots.
    if (i == 40) return out + "...";
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += char(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

[[noreturn]] void bad_field(std::string_view file, int recno, int col, std::string_view field,
                            const std::string& desc, const std::string& why = "") {
  // The last column comes from the untrimmed field, so the message names the full width even
  // though the quoted text is trimmed.
  int c2 = col + int(field.size()) - 1;
  std::string msg = where(file, recno, col, c2) + ": cannot read " + desc + " from '" +
                    shown(trimmed(field)) + "'";
  if (!why.empty()) msg += " (" + why + ")";
  throw read_error(msg);
}

// Rewrite a Fortran real field as C text "[-]digits[.digits]e<exp>" for strtod:
// blanks ignored, exponent letters E/D/Q or a signed exponent without letter, and
// d implied decimals when there is no point. Empty text means zero. On failure
// returns false with the reason (empty for plain garbage).
bool normalize_real(std::string_view field, int d, std::string& out, std::string& why) {
  // Blanks go first, inside the number too, so "1 2 3" is 123. The output is then built from
  // checked digits, signs and an own exponent, so strtod never sees a spelling such as hex, nan or
  // inf that it would accept by itself.
  std::string t;
  for (char c : field)
    if (!blank(c)) t += c;
  out.clear();
  why.clear();
  if (t.empty()) {
    out.push_back('0');
    return true;
  }
  std::size_t i = 0;
  if (t[i] == '+' || t[i] == '-') {
    if (t[i] == '-') out += '-';
    ++i;
  }
  std::string ip, fp;
  bool point = false;
  while (i < t.size() && std::isdigit((unsigned char)t[i])) ip += t[i++];
  if (i < t.size() && t[i] == '.') {
    point = true;
    ++i;
    while (i < t.size() && std::isdigit((unsigned char)t[i])) fp += t[i++];
  }
  // At least one digit is needed on either side of the point: "5." and ".5" pass, "." and "-" do
  // not. The sign is already consumed, so "-Inf" gets the specific reason too.
  if (ip.empty() && fp.empty()) {
    std::string rest = t.substr(i);
    for (char& c : rest) c = char(std::tolower((unsigned char)c));
    if (rest.rfind("nan", 0) == 0 || rest.rfind("inf", 0) == 0)
      why = "NaN and Inf are not valid numbers here";
    return false;
  }
  long ex = 0;
  if (i < t.size()) {
    char c = char(std::toupper((unsigned char)t[i]));
    // A bare sign is not consumed here; the sign test below takes it, so "1.5-3" becomes 1.5e-3
    // just as "1.5D-3" does.
    if (c == 'E' || c == 'D' || c == 'Q')
      ++i;
    else if (c != '+' && c != '-')
      return false;
    bool eneg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) eneg = t[i++] == '-';
    // An exponent letter or sign must be followed by something: "1.5E" and "1E+" are rejected.
    if (i >= t.size()) return false;
    while (i < t.size() && std::isdigit((unsigned char)t[i])) {
      // Growth stops once ex has six digits, so a long exponent cannot overflow. The remaining
      // digits are still consumed, and strtod turns the huge exponent into infinity or zero.
      if (ex < 100000) ex = ex * 10 + (t[i] - '0');
      ++i;
    }
    if (i < t.size()) return false;
    if (eneg) ex = -ex;
  }
  // With d = 3, "12345" becomes 12345e-3, that is 12.345, while "12.5" keeps its own point. An
  // explicit exponent adds to the shift: "123E2" with d = 2 is 123e0.
  if (!point) ex -= d;
  out += ip.empty() ? "0" : ip;
  if (!fp.empty()) {
    out += '.';
    out += fp;
  }
  out += 'e';
  out += std::to_string(ex);
  return true;
}

// A float is converted by strtof straight from the text, because going through double would round
// twice. Overflow shows as infinity and is refused; a value too small to represent is accepted as
// what the conversion returns.
template <class T>
T parse_real(std::string_view field, int d, std::string_view file, int recno, int col,
             const std::string& desc) {
  std::string text, why;
  if (!normalize_real(field, d, text, why)) bad_field(file, recno, col, field, desc, why);
  errno = 0;
  T v;
  if constexpr (std::is_same_v<T, float>)
    v = std::strtof(text.c_str(), nullptr);
  else
    v = std::strtod(text.c_str(), nullptr);
  if (std::isinf(v)) bad_field(file, recno, col, field, desc, "out of range");
  return v;
}

// Builds the descriptor name for the messages of the free functions, such as F20.15, or I5 when d
// is negative. read() passes the spelling from the format instead.
std::string desc_of(char code, std::size_t w, int d = -1) {
  std::string s(1, code);
  s += std::to_string(w);
  if (d >= 0) {
    s += '.';
    s += std::to_string(d);
  }
  return s;
}

// Collects the magnitude unsigned, up to 2^63, so that the smallest int64_t can be read too.
// Blanks are ignored wherever they stand, and a wholly blank field is zero.
int64_t parse_int(std::string_view field, std::string_view file, int recno, int col,
                  const std::string& desc) {
  bool neg = false, sign = false, digits = false;
  uint64_t a = 0;
  const uint64_t lim = uint64_t(std::numeric_limits<int64_t>::max());
  for (char c : field) {
    if (blank(c)) continue;
    if ((c == '+' || c == '-') && !sign && !digits) {
      sign = true;
      neg = c == '-';
    } else if (c >= '0' && c <= '9') {
      digits = true;
      // Checked before the multiply, which would wrap past 2^64 for 20 digits.
      const uint64_t d = uint64_t(c - '0');
      // Keeps a * 10 + d at or below 2^63. With a = 922337203685477580 the digit 8 gives a limit
      // equal to a and passes, reaching 2^63 exactly; the digit 9 lowers the limit to
      // 922337203685477579 and is refused.
      if (a > (lim + 1 - d) / 10) bad_field(file, recno, col, field, desc, "out of range");
      a = a * 10 + d;
    } else {
      bad_field(file, recno, col, field, desc);
    }
  }
  // A sign without digits is an error, unlike a blank field.
  if (sign && !digits) bad_field(file, recno, col, field, desc);
  // The magnitude 2^63 exists only as a negative value.
  if (a == lim + 1 && !neg) bad_field(file, recno, col, field, desc, "out of range");
  // Negating in unsigned arithmetic avoids signed overflow for 2^63, which has no positive
  // int64_t.
  return neg ? int64_t(0 - a) : int64_t(a);
}

// Only the first letter after blanks and an optional point decides, so "T", ".true." and "tx" are
// all true. A blank field throws, whereas it reads as zero in the numeric parsers.
bool parse_logical(std::string_view field, std::string_view file, int recno, int col,
                   const std::string& desc) {
  std::size_t i = 0;
  while (i < field.size() && blank(field[i])) ++i;
  if (i < field.size() && field[i] == '.') ++i;
  if (i < field.size()) {
    char c = char(std::toupper((unsigned char)field[i]));
    if (c == 'T') return true;
    if (c == 'F') return false;
  }
  bad_field(file, recno, col, field, desc);
}

} // namespace

int64_t read_I(std::string_view field, std::string_view file, int recno, int col) {
  return parse_int(field, file, recno, col, desc_of('I', field.size()));
}

double read_F(std::string_view field, int d, std::string_view file, int recno, int col) {
  return parse_real<double>(field, d, file, recno, col, desc_of('F', field.size(), d));
}

bool read_L(std::string_view field, std::string_view file, int recno, int col) {
  return parse_logical(field, file, recno, col, desc_of('L', field.size()));
}

// ---- the file reader ---------------------------------------------------------

record_reader::record_reader(std::string path) : path_(std::move(path)) {
  std::FILE* f = std::fopen(path_.c_str(), "r");
  if (!f) throw read_error(path_ + ": cannot open: " + std::strerror(errno));
  struct stat st;
  // Opening a directory for reading can succeed and fail only at the first read, so it is refused
  // here with the matching reason. The stream is closed by hand because the destructor does not
  // run when a constructor throws.
  if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(f);
    throw read_error(path_ + ": cannot open: " + std::strerror(EISDIR));
  }
  fp_ = f;
}

// Leaves fp_ null, which is how next_record() knows to take records from text_.
record_reader::record_reader(text_tag, std::string text, std::string name)
    : path_(std::move(name)), text_(std::move(text)) {}

record_reader record_reader::from_text(std::string text, std::string name) {
  // Returned as a temporary, which is built directly in the caller's object. A named local would
  // need the copy constructor, which is deleted.
  return record_reader(text_tag{}, std::move(text), std::move(name));
}

record_reader::~record_reader() {
  if (fp_) std::fclose(static_cast<std::FILE*>(fp_));
}

// Sole source of records for the other methods: first the record held back by at_end() or
// next_data_record(), then memory or file. Each record handed out raises recno_ by one.
bool record_reader::next_record(std::string& rec) {
  if (have_peek_) {
    rec = std::move(peek_);
    peek_.clear();
    have_peek_ = false;
    ++recno_;
    return true;
  }
  rec.clear();
  if (!fp_) {
    // A final line feed does not start another record: "a\nb\n" holds two, as does "a\nb".
    if (text_pos_ >= text_.size()) return false;
    std::size_t e = text_.find('\n', text_pos_);
    if (e == std::string::npos) e = text_.size();
    rec.assign(text_, text_pos_, e - text_pos_);
    text_pos_ = e + 1;
    if (!rec.empty() && rec.back() == '\r') rec.pop_back();
    ++recno_;
    return true;
  }
  std::FILE* f = static_cast<std::FILE*>(fp_);
  int c;
  // Tells an empty line, which is a record, from the end of the file. A last line without a line
  // feed counts as a record too.
  bool any = false;
  while ((c = std::getc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    rec += char(c);
  }
  // Tested before the end-of-file return, so that a failing device is not taken for a normal end.
  // The number is one ahead because the record has not been counted yet.
  if (std::ferror(f))
    throw read_error(path_ + ": record " + std::to_string(recno_ + 1) +
                     ": read error: " + std::strerror(errno));
  if (!any) return false;
  if (!rec.empty() && rec.back() == '\r') rec.pop_back();
  ++recno_;
  return true;
}

// Has to read a record to find out, and keeps it in peek_ for next_record(). The count is taken
// back, so after record 3 record_no() still says 3 and the held record becomes 4 when it is
// delivered. Repeated calls read nothing more.
bool record_reader::at_end() {
  if (have_peek_) return false;
  std::string rec;
  if (!next_record(rec)) return true;
  --recno_;
  peek_ = std::move(rec);
  have_peek_ = true;
  return false;
}

int record_reader::next_data_record() {
  std::string rec;
  while (next_record(rec)) {
    // Blank records passed over stay counted, so the numbers in later messages still match the
    // lines of the file.
    if (trimmed(rec).empty()) continue;
    // Puts the record back as at_end() does, so the next read starts with it.
    --recno_;
    peek_ = std::move(rec);
    have_peek_ = true;
    return recno_ + 1;
  }
  return 0;
}

namespace {

[[noreturn]] void end_of_file(const std::string& path, int recno) {
  throw read_error(path + ": record " + std::to_string(recno) + ": end of file");
}

// Names the descriptor as spelled in the format, so a G field is reported as G and not as the code
// it was adapted to.
[[noreturn]] void wrong_target(const std::string& path, int recno, int c1, int c2,
                               const op& o) {
  throw read_error(where(path, recno, c1, c2) + ": " + o.text +
                   " does not match the type of its variable");
}

} // namespace

// Walks the operation list as the output side does, with pos as the column in the current record.
// Every call starts on a fresh record, and whatever is left of the last one is dropped. Targets
// filled before a failure keep their new values.
void record_reader::read(std::string_view fmt, std::initializer_list<target> targets) {
  const detail::program& p = detail::parse(fmt);
  std::string rec;
  std::size_t pos = 0; // 0-based column of the next field
  auto advance = [&] {
    // A failed next_record() does not count, so the record that was wanted is one past recno_.
    if (!next_record(rec)) end_of_file(path_, recno_ + 1);
    last_ = rec;
    pos = 0;
  };
  advance();
  const target* next = targets.begin();
  std::size_t k = 0;
  for (;;) {
    if (k == p.ops.size()) {
      // Reversion starts a new record and resumes at revert, so "(i3)" with three targets reads
      // three records. If no data descriptor would follow, the read ends and the remaining targets
      // stay as they were.
      if (next == targets.end() || !p.data_after_revert) break;
      advance();
      k = p.revert;
      continue;
    }
    const op& o = p.ops[k++];
    if (o.kind == op::skip) {
      // pos may run past the end of the record; the field extraction below copes with that.
      pos += std::size_t(o.w);
      continue;
    }
    if (o.kind == op::literal) { // not an input item; passes over its columns
      pos += o.text.size();
      continue;
    }
    if (o.kind == op::slash) {
      // Handled before the check for remaining targets, so a trailing slash still consumes a
      // record: "(i3,/)" with one target reads two.
      advance();
      continue;
    }
    if (next == targets.end()) break;
    if (o.kind == op::colon) continue;

    const target& t = *next++;
    // The field's columns, padded with blanks beyond the end of the record.
    std::size_t w = std::size_t(o.w);
    // A bare A takes the rest of the record for a string, possibly nothing, and one column for a
    // char.
    if (o.code == 'A' && !o.has_w)
      w = std::holds_alternative<std::string*>(t) ? (rec.size() > pos ? rec.size() - pos : 0) : 1;
    // The test on pos is needed because substr throws when it starts beyond the end. A record "12"
    // read with I5 gives "12" and three blanks, which the number parsers ignore.
    std::string field = pos < rec.size() ? rec.substr(pos, w) : std::string();
    field.resize(w, ' ');
    int col = int(pos) + 1;
    int c2 = col + int(w) - 1;
    pos += w;

    char code = o.code;
    if (code == 'G') { // G adapts to the variable, as on output
      if (std::holds_alternative<int32_t*>(t) || std::holds_alternative<int64_t*>(t))
        code = 'I';
      else if (std::holds_alternative<bool*>(t))
        code = 'L';
      else if (std::holds_alternative<std::string*>(t) || std::holds_alternative<char*>(t))
        code = 'A';
      else
        code = 'F';
    }
    switch (code) {
    case 'I': {
      int64_t v = parse_int(field, path_, recno_, col, o.text);
      if (auto q = std::get_if<int32_t*>(&t)) {
        // The field is parsed at 64 bits and checked before narrowing, so 3000000000 is reported
        // as out of range instead of wrapping.
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
          bad_field(path_, recno_, col, field, o.text, "out of range");
        **q = int32_t(v);
      } else if (auto q = std::get_if<int64_t*>(&t)) {
        **q = v;
      } else {
        wrong_target(path_, recno_, col, c2, o);
      }
      break;
    }
    case 'F':
    case 'E':
    case 'D': {
      // Without a given d no decimals are implied, and a number without a point is read as a whole
      // number.
      int d = o.d < 0 ? 0 : o.d;
      if (auto q = std::get_if<double*>(&t))
        **q = parse_real<double>(field, d, path_, recno_, col, o.text);
      else if (auto q = std::get_if<float*>(&t))
        **q = parse_real<float>(field, d, path_, recno_, col, o.text);
      else
        wrong_target(path_, recno_, col, c2, o);
      break;
    }
    case 'L':
      if (auto q = std::get_if<bool*>(&t))
        **q = parse_logical(field, path_, recno_, col, o.text);
      else
        wrong_target(path_, recno_, col, c2, o);
      break;
    case 'A':
      if (auto q = std::get_if<std::string*>(&t))
        **q = field;
      else if (auto q = std::get_if<char*>(&t))
        **q = field.empty() ? ' ' : field[0];
      else
        wrong_target(path_, recno_, col, c2, o);
      break;
    }
  }
}

// Fills out across as many records as needed. An empty span consumes no record, and last_ is not
// updated. Values stored before an error remain in out.
void record_reader::read_list(std::span<double> out) {
  std::size_t n = 0;
  std::string rec, text, why;
  while (n < out.size()) {
    if (!next_record(rec)) end_of_file(path_, recno_ + 1);
    std::size_t i = 0;
    while (n < out.size() && i < rec.size()) {
      // Separators are skipped singly or in runs, so "1,,2" gives two values and leaves no gap for
      // a missing one.
      if (blank(rec[i]) || rec[i] == ',') {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < rec.size() && !blank(rec[j]) && rec[j] != ',') ++j;
      std::string_view tok(rec.data() + i, j - i);
      i = j;
      // r*c stands for r copies of c.
      std::size_t reps = 1;
      if (auto star = tok.find('*'); star != std::string_view::npos) {
        std::string_view r = tok.substr(0, star);
        // Fewer than ten digits and nothing else keeps atol within range.
        bool ok = !r.empty() && r.size() < 10;
        for (char c : r) ok = ok && c >= '0' && c <= '9';
        if (ok) reps = std::size_t(std::atol(std::string(r).c_str()));
        // Both parts are required: "3*0.5" gives three values, while "3*", "*5" and "0*5" are
        // errors.
        if (!ok || reps == 0 || star + 1 == tok.size())
          throw read_error(path_ + ": record " + std::to_string(recno_) +
                           ": cannot read a real from '" + shown(tok) + "'");
        tok = tok.substr(star + 1);
      }
      double v = 0;
      // tok is never empty here, so the rule that blank text means zero does not apply. v is
      // converted only if normalize_real() succeeded, and an overflow to infinity is refused like
      // garbage.
      if (!normalize_real(tok, 0, text, why) ||
          std::isinf(v = std::strtod(text.c_str(), nullptr))) {
        throw read_error(path_ + ": record " + std::to_string(recno_) +
                         ": cannot read a real from '" + shown(tok) + "'" +
                         (why.empty() ? "" : " (" + why + ")"));
      }
      // Surplus copies are dropped: "5*0" with three places left fills just those.
      for (std::size_t r = 0; r < reps && n < out.size(); ++r) out[n++] = v;
    }
  }
}

} // namespace kiv::fortio
