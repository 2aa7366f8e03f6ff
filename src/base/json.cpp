#include "base/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace ferrovane::json {
namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value of four hex digits at s[i], or -1.
int Hex4(std::string_view s, std::size_t i) {
  // Fewer than four bytes left is treated like a bad digit, so the caller takes it as some other
  // escape.
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    // Example: "00e9" gives ((0*16+0)*16+14)*16+9 = 0xE9.
    v = v * 16 + d;
  }
  return v;
}

// Rewrites every \u escape of a lone UTF-16 surrogate (one that is not the
// high half of a valid pair, or a low half on its own) as \ufffd, so that a
// string holding one reads as U+FFFD, as the wire's other readers do, instead
// of failing the whole document. The rewrite keeps every length.
std::string_view FixLoneSurrogates(std::string_view s, std::string& storage) {
  // The input is copied only at the first replacement, so text without lone surrogates comes back
  // as the same view and nothing is allocated.
  bool copied = false;
  auto replace = [&](std::size_t at) {
    if (!copied) {
      storage.assign(s);
      copied = true;
    }
    // A six-byte escape is replaced by a six-byte escape, so offsets in s and storage stay equal
    // and the loop can keep scanning s while it edits storage.
    storage.replace(at, 6, "\\ufffd");
  };
  // Backslashes only matter inside strings; outside them, only a quote changes state.
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    // A backslash as the last byte is left for the parser to report.
    if (i + 1 >= s.size()) break;
    const int cp = s[i + 1] == 'u' ? Hex4(s, i + 2) : -1;
    if (cp < 0) {  // another escape, or a malformed one the parser reports
      ++i;
      continue;
    }
    // The i + 7 check guarantees s[i + 7] exists; Hex4 checks the remaining bounds for the low
    // half.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
      const int low = Hex4(s, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {  // a valid pair
        i += 11;
        continue;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) replace(i);
    // With the loop's ++i this skips the six bytes of the escape.
    i += 5;
  }
  return copied ? std::string_view(storage) : s;
}

// Deep enough for any real answer, shallow enough that recursion over the
// tree stays far from the smallest thread stacks.
constexpr std::size_t kMaxDepth = 512;

// Builds a Node tree from nlohmann's SAX events, keeping object members in
// document order with repeated keys.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return Put(Node{}) != nullptr; }
  bool boolean(bool v) {
    Node n;
    n.kind = Node::Kind::kBool;
    n.boolean = v;
    return Put(std::move(n)) != nullptr;
  }
  bool number_integer(json::number_integer_t v) {
    Node n;
    n.kind = Node::Kind::kNumber;
    n.form = Node::NumberForm::kInt;
    n.int_value = v;
    // Every integer fills int_value, number and text; uint_value is 0 for negatives. Example: -5
    // gives int_value -5, uint_value 0, text "-5".
    n.uint_value = v >= 0 ? static_cast<std::uint64_t>(v) : 0;
    n.number = static_cast<double>(v);
    n.text = std::to_string(v);
    return Put(std::move(n)) != nullptr;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Node n;
    n.kind = Node::Kind::kNumber;
    // Anything that fits int64 is tagged kInt, so kUint means above INT64_MAX (e.g.
    // 18446744073709551615), and then int_value is not set.
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      n.form = Node::NumberForm::kInt;
      n.int_value = static_cast<std::int64_t>(v);
    } else {
      n.form = Node::NumberForm::kUint;
    }
    n.uint_value = v;
    n.number = static_cast<double>(v);
    n.text = std::to_string(v);
    return Put(std::move(n)) != nullptr;
  }
  bool number_float(json::number_float_t v, const std::string& raw) {
    Node n;
    n.kind = Node::Kind::kNumber;
    n.form = Node::NumberForm::kFloat;
    n.number = v;
    // The number is kept as written, e.g. "1.50", and the readers quote this text in their errors.
    n.text = raw;
    return Put(std::move(n)) != nullptr;
  }
  bool string(std::string& v) {
    Node n;
    n.kind = Node::Kind::kString;
    n.text = std::move(v);
    return Put(std::move(n)) != nullptr;
  }
  // Returning false ends the parse.
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return Open(Node::Kind::kObject); }
  bool key(std::string& k) {
    // Each key adds a member with a placeholder value, which the next value event fills through
    // Put. A repeated key adds another member.
    stack_.back()->members.push_back(Member{std::move(k), Node{}});
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return Open(Node::Kind::kArray); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // Any input that stops early is reported as "unexpected EOF", whatever the library's wording;
  // returning false ends the parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    if (what.find("unexpected end of input") != std::string::npos) {
      error_ = "unexpected EOF";
      return false;
    }
    // "[json.exception.parse_error.101] parse error at ..." without the tag.
    if (auto p = what.find("] "); p != std::string::npos) what.erase(0, p + 2);
    error_ = "json: " + what;
    return false;
  }

  Node& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  bool Open(Node::Kind kind) {
    // The depth is checked before pushing. The container that would sit at depth 513 is refused,
    // which ends the parse with this message.
    if (stack_.size() >= kMaxDepth) {
      error_ = "json: nested too deeply";
      return false;
    }
    Node n;
    n.kind = kind;
    // The pointer stays valid because only the top of the stack receives values: a parent's vector
    // does not grow while its child is still open.
    Node* p = Put(std::move(n));
    stack_.push_back(p);
    return true;
  }

  // Places a finished value (or a container being opened) where it belongs.
  Node* Put(Node&& n) {
    // With no container open, the value is the document itself.
    if (stack_.empty()) {
      root_ = std::move(n);
      return &root_;
    }
    Node* top = stack_.back();
    if (top->kind == Node::Kind::kArray) {
      top->items.push_back(std::move(n));
      return &top->items.back();
    }
    // Inside an object, the value fills the member that the preceding key created.
    top->members.back().value = std::move(n);
    return &top->members.back().value;
  }

  Node root_;
  std::vector<Node*> stack_;
  std::string error_;
};

base::Result<Node> Parse(std::string_view text, bool whole) {
  // Invalid UTF-8 reads as U+FFFD, so that the parser accepts such strings
  // as the wire's other readers do.
  std::string valid_storage;
  std::string_view valid = text;
  // The text is copied only when it holds invalid UTF-8.
  if (!base::IsValidUTF8(text)) valid = valid_storage = base::ToValidUTF8(text);
  std::string surrogate_storage;
  std::string_view input = FixLoneSurrogates(valid, surrogate_storage);
  TreeBuilder builder;
  bool ok = false;
  try {
    // With strict false the parser stops after the first value, ignoring what follows; with strict
    // true it also requires the end of the input.
    ok = nlohmann::json::sax_parse(input.begin(), input.end(), &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/whole);
  } catch (const std::exception& e) {
    // Any exception thrown during the parse becomes an error instead of escaping.
    return base::Fail(std::string("json: ") + e.what());
  }
  // TreeBuilder sets the message for syntax errors and for depth; the generic text covers a stop
  // with none set.
  if (!ok) return base::Fail(builder.error().empty() ? std::string("json: invalid JSON") : builder.error());
  return std::move(builder.root());
}

}  // namespace

// ---------------------------------------------------------------------------
// Value

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

// ---------------------------------------------------------------------------
// Writing

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  std::size_t i = 0;
  // Runs of bytes that need no escape are copied in one append, from start up to i.
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Printable ASCII passes through, except the quote, the backslash, '<', '>' and '&'.
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"':
        case '\\':
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    // A valid non-ASCII sequence stays as raw UTF-8 bytes.
    const base::Rune r = base::DecodeRune(s, i);
    const char32_t cp = r.value;
    const std::size_t n = r.size;
    if (!r.valid) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are escaped even though JSON allows them raw.
    if (cp == 0x2028 || cp == 0x2029) {
      flush();
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  flush();
  out.push_back('"');
}

bool AppendDouble(std::string& out, double d) {
  // NaN and the infinities have no JSON form. Writer::Double then records an error and writes
  // null.
  if (!std::isfinite(d)) return false;
  // The shortest digits that read back to d, from the scientific form; laid
  // out in plain decimal where the magnitude allows (1234, not 1234.0, and
  // 123456789012345680000 rather than the exact 123456789012345683968).
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return false;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const double abs = std::fabs(d);
  // Outside [1e-6, 1e21) the scientific form stays, e.g. 1e21 prints as "1e+21".
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    std::string s(sci);
    // "1e-07" -> "1e-7": no zero padding in a negative exponent.
    std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    out += s;
    return true;
  }
  if (abs == 0) {
    // Zero keeps its sign: -0.0 prints as "-0".
    out += std::signbit(d) ? "-0" : "0";
    return true;
  }
  std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // std::from_chars takes no leading '+', so it is removed first.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // The value is 0.<digits> times 10^point.
  const int point = exp10 + 1;
  const int count = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return true;
}

void Writer::Newline(std::size_t depth) {
  out_.push_back('\n');
  // Each level of depth indents by indent_ spaces.
  out_.append(depth * static_cast<std::size_t>(indent_), ' ');
}

// The value after a key gets nothing, because Key already placed it. The top level gets nothing
// either. Otherwise there is a comma before every entry but the first, and a newline at the new
// depth when indenting.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  if (f.has_items) out_.push_back(',');
  f.has_items = true;
  if (indent_ > 0) Newline(stack_.size());
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  stack_.push_back({true, false});
}

void Writer::EndObject() {
  // An empty container closes on its own line as "{}". A non-empty one gets its closing brace on a
  // new line at the parent's depth. An End call with no frame open just writes the brace.
  bool had = !stack_.empty() && stack_.back().has_items;
  if (!stack_.empty()) stack_.pop_back();
  if (had && indent_ > 0) Newline(stack_.size());
  out_.push_back('}');
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back({false, false});
}

void Writer::EndArray() {
  bool had = !stack_.empty() && stack_.back().has_items;
  if (!stack_.empty()) stack_.pop_back();
  if (had && indent_ > 0) Newline(stack_.size());
  out_.push_back(']');
}

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_.push_back(':');
  if (indent_ > 0) out_.push_back(' ');
  // BeforeValue clears this for the next value, so that value gets no comma.
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
}

void Writer::Int(std::int64_t v) {
  BeforeValue();
  // 24 bytes hold any int64 (at most 20 characters with the sign) and any uint64 (at most 20
  // digits).
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Writer::Uint(std::uint64_t v) {
  BeforeValue();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Writer::Double(double v) {
  BeforeValue();
  if (!AppendDouble(out_, v)) {
    // null keeps the output well-formed; the caller learns of the failure from the kept error.
    Fail(base::Error(fmt::format("json: unsupported value: {}", v)));
    out_ += "null";
  }
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Time(const base::Time& t) {
  base::CivilTime c = t.Civil();
  // A year outside the range records the error but still writes the text.
  if (c.year < 0 || c.year > 9999) Fail(base::Error("json: time year outside of range [0,9999]"));
  String(base::FormatRFC3339Nano(t));
}

// Only int64 and double reach the number writers here. Object members are written in the Object's
// own iteration order.
void Writer::Write(const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          Bool(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          Int(x);
        } else if constexpr (std::is_same_v<T, double>) {
          Double(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          String(x);
        } else if constexpr (std::is_same_v<T, Array>) {
          BeginArray();
          for (const Value& e : x) Write(e);
          EndArray();
        } else {
          BeginObject();
          for (const auto& [k, e] : x) {
            Key(k);
            Write(e);
          }
          EndObject();
        }
      },
      v.storage());
}

void Writer::Fail(base::Error error) {
  // Only the first error is kept; later ones are dropped.
  if (!error_) error_ = std::move(error);
}

// ---------------------------------------------------------------------------
// Reading

std::string_view Node::KindName() const {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  // Reached only for a kind value outside the enumerators.
  return "value";
}

base::Result<Node> ParseFirst(std::string_view body) {
  std::size_t i = 0;
  while (i < body.size() && IsJsonSpace(body[i])) ++i;
  // A blank body gives an error of identity kEOF, which a caller can tell apart from a syntax
  // error.
  if (i == body.size()) return base::Fail(base::Error(kEOF));
  return Parse(body, false);
}

base::Result<Node> ParseWhole(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsJsonSpace(text[i])) ++i;
  // Unlike ParseFirst, blank text here is a plain error with this message.
  if (i == text.size()) return base::Fail("unexpected end of JSON input");
  return Parse(text, true);
}

Value ToValue(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull:
      return Value();
    case Node::Kind::kBool:
      return Value(node.boolean);
    case Node::Kind::kNumber:
      // Every number becomes a double, so an integer above 2^53 rounds, e.g. 9007199254740993
      // reads as 9007199254740992.
      return Value(node.number);
    case Node::Kind::kString:
      return Value(node.text);
    case Node::Kind::kArray: {
      Array a;
      a.reserve(node.items.size());
      for (const Node& e : node.items) a.push_back(ToValue(e));
      return Value(std::move(a));
    }
    case Node::Kind::kObject: {
      Object o;
      // For repeated keys the last value wins.
      for (const Member& m : node.members) o.insert_or_assign(m.key, ToValue(m.value));
      return Value(std::move(o));
    }
  }
  return Value();
}

namespace detail {

void ReadState::Fail(std::string_view what) {
  // Only the first failure is kept, with the path as it stood at that moment.
  if (error_) return;
  std::string where = Where();
  error_ = base::Error(where.empty() ? fmt::format("json: {}", what) : fmt::format("json: {} (at {})", what, where));
}

void ReadState::Fail(const base::Error& cause) {
  if (error_) return;
  std::string where = Where();
  // The cause keeps its identity and gets the location as context.
  error_ = where.empty() ? cause : base::Error::Wrap(fmt::format("json: at {}", where), cause);
}

base::Status ReadState::Result() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

// Example: key "items", index 2, key "name" gives "items[2].name".
std::string ReadState::Where() const {
  std::string out;
  for (const Step& s : path_) {
    if (s.is_index) {
      out += fmt::format("[{}]", s.index);
    } else {
      if (!out.empty()) out.push_back('.');
      out.append(s.key);
    }
  }
  return out;
}

void ReadString(const Node& n, std::string& out, ReadState& st) {
  // null leaves out untouched, so null reads as absent. The other readers do the same.
  if (n.kind == Node::Kind::kNull) return;
  if (n.kind != Node::Kind::kString) {
    st.Fail(fmt::format("cannot read {} into a text", n.KindName()));
    return;
  }
  out = n.text;
}

void ReadBool(const Node& n, bool& out, ReadState& st) {
  if (n.kind == Node::Kind::kNull) return;
  if (n.kind != Node::Kind::kBool) {
    st.Fail(fmt::format("cannot read {} into a boolean", n.KindName()));
    return;
  }
  out = n.boolean;
}

// Returns true only when a value was stored. Both outputs are filled so the caller can take the
// signed or the unsigned one.
bool ReadWhole(const Node& n, std::int64_t min, std::uint64_t max, std::int64_t& out_signed,
               std::uint64_t& out_unsigned, ReadState& st) {
  if (n.kind == Node::Kind::kNull) return false;
  if (n.kind != Node::Kind::kNumber) {
    st.Fail(fmt::format("cannot read {} into an integer", n.KindName()));
    return false;
  }
  switch (n.form) {
    case Node::NumberForm::kFloat:
      // A number written with a fraction or an exponent is refused even when it is whole, e.g.
      // 1.0.
      st.Fail(fmt::format("cannot read number {} into an integer", n.text));
      return false;
    case Node::NumberForm::kInt:
      // Example: with min 0 and max 255, 300 and -1 both fail as "number ... out of range".
      if (n.int_value < min || (n.int_value > 0 && static_cast<std::uint64_t>(n.int_value) > max)) break;
      out_signed = n.int_value;
      out_unsigned = n.int_value >= 0 ? static_cast<std::uint64_t>(n.int_value) : 0;
      return true;
    case Node::NumberForm::kUint:
      if (n.uint_value > max) break;
      out_unsigned = n.uint_value;
      out_signed = 0;
      return true;
  }
  st.Fail(fmt::format("number {} out of range", n.text));
  return false;
}

void ReadDouble(const Node& n, double& out, ReadState& st) {
  if (n.kind == Node::Kind::kNull) return;
  if (n.kind != Node::Kind::kNumber) {
    st.Fail(fmt::format("cannot read {} into a number", n.KindName()));
    return;
  }
  out = n.number;
}

void ReadTime(const Node& n, base::Time& out, ReadState& st) {
  if (n.kind == Node::Kind::kNull) return;
  if (n.kind != Node::Kind::kString) {
    st.Fail(fmt::format("cannot read {} into a time", n.KindName()));
    return;
  }
  base::Result<base::Time> t = base::ParseRFC3339(n.text);
  if (!t) {
    // A malformed time keeps its parse error, wrapped with the path.
    st.Fail(t.error());
    return;
  }
  out = *t;
}

// An exact match wins over a case-insensitive one: with keys "id" and "ID", the key "ID" gives 1.
// If neither matches, the result is -1.
int MatchKey(std::string_view key, const std::string_view* keys, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (base::EqualFold(keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace detail
}  // namespace ferrovane::json
