#pragma once
// The JSON codec: exact bytes on write, tolerant-but-typed reading.
//
// Writing follows the rules the job server and our files expect: record
// fields in declaration order, empty optional fields left out, nested records
// held by value always written ({} when all their members are left out), map
// keys in byte order at every depth, "<" ">" "&" U+2028 U+2029 written as
// \u003c \u003e \u0026 \u2028 \u2029, control characters escaped, invalid
// UTF-8 replaced by \ufffd, numbers read from the wire (double) in the
// shortest form that reads back to the same value (1234, 1.5, 1e+21, 1e-7).
//
// Reading takes the first JSON value of a body (DecodeFirst; the rest is
// ignored, an empty body is the error "EOF") or requires the whole text to be
// one value (DecodeWhole, for files). A key matches a field exactly, or else
// without regard to letter case; unknown keys are ignored; a repeated key's
// later value wins. null leaves plain fields as they are and empties optional
// ones. Integer fields take only whole numbers in range (5, not 5.0, 5e0 or
// "5"); time fields take null or a strict RFC 3339 text. A value of the wrong
// kind records an error but the remaining keys are still read, so a caller
// that ignores the error (DecodeLenient) keeps what could be read.
//
// A record opts in once, next to its definition, with a field table found by
// argument-dependent lookup:
//
//   struct LeaseRequest {
//     std::string ClientID;
//   };
//   constexpr auto JsonFields(const LeaseRequest*) {
//     return std::tuple{json::Field("client_id", &LeaseRequest::ClientID)};
//   }
//
//   struct CompleteResult {
//     std::string Status;
//     std::string Error;
//     json::Object Data;
//   };
//   constexpr auto JsonFields(const CompleteResult*) {
//     return std::tuple{json::Field("status", &CompleteResult::Status),
//                       json::Optional("error", &CompleteResult::Error),   // left out when empty
//                       json::Optional("data", &CompleteResult::Data)};
//   }
//
//   base::Result<std::string> body = json::Encode(req, {.trailing_newline = true});
//   LeaseResponse resp;
//   base::Status st = json::DecodeFirst(http_body, resp);
//   std::string file = json::Encode(settings, {.indent = 2}).value();
//
// Member kinds: std::string, bool, any integer type (std::int64_t for wire
// integers), double, base::Time (RFC 3339 with up to nine fractional digits),
// std::optional<T> (nullopt: null, or left out when optional), std::vector<T>
// (empty: null, or left out), std::map<std::string, T> / json::Object (keys
// sorted; empty: null, or left out), json::Value (untyped), nested records,
// and any type T with these free functions found by argument-dependent lookup:
//
//   void JsonWrite(json::Writer& w, const T& v);
//   base::Status JsonRead(const json::Node& n, T& v);   // also called for null
//   bool JsonIsEmpty(const T& v);                       // optional; default: never empty
//
// "Empty" for json::Optional fields: "", false, 0, nullopt, an empty vector
// or map, a null json::Value. Records and times are never empty.
//
// For hand-written output, json::Writer writes tokens with the same rules
// (indent 0 = compact, 2 = two-space indented with "key": value) and
// json::Write(writer, value) embeds any supported value.

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace ferrovane::json {

class Value;
using Array = std::vector<Value>;
// Keys in byte order, as they are written.
using Object = std::map<std::string, Value, std::less<>>;

// An untyped JSON value. Numbers read from the wire are doubles; our own
// integers may be stored as int64 and are written exactly.
class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Array, Object>;

  Value() = default;
  Value(std::nullptr_t) {}                 // NOLINT(google-explicit-constructor)
  Value(bool b) : v_(b) {}                 // NOLINT(google-explicit-constructor)
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
      if (i > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        v_ = static_cast<double>(i);
        return;
      }
    }
    v_ = static_cast<std::int64_t>(i);
  }
  template <std::floating_point F>
  Value(F d) : v_(static_cast<double>(d)) {}  // NOLINT(google-explicit-constructor)
  Value(std::string s) : v_(std::move(s)) {}  // NOLINT(google-explicit-constructor)
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT(google-explicit-constructor)
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT(google-explicit-constructor)
  Value(Array a) : v_(std::move(a)) {}           // NOLINT(google-explicit-constructor)
  Value(Object o) : v_(std::move(o)) {}          // NOLINT(google-explicit-constructor)

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v_); }

  // The held alternative, or null when it holds another.
  const std::int64_t* AsInt() const { return std::get_if<std::int64_t>(&v_); }
  const double* AsDouble() const { return std::get_if<double>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const Array* AsArray() const { return std::get_if<Array>(&v_); }
  Array* AsArray() { return std::get_if<Array>(&v_); }
  const Object* AsObject() const { return std::get_if<Object>(&v_); }
  Object* AsObject() { return std::get_if<Object>(&v_); }

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  // Same alternative and equal contents (int64 5 and double 5 differ).
  friend bool operator==(const Value& a, const Value& b);

 private:
  Storage v_;
};

// ---------------------------------------------------------------------------
// Writing

// Appends s as a JSON string (quotes included) with the escaping rules above.
void AppendQuoted(std::string& out, std::string_view s);
// Appends d in the shortest round-trip form; false (nothing appended) for NaN
// and infinities, which JSON cannot carry.
bool AppendDouble(std::string& out, double d);

class Writer {
 public:
  // indent 0: compact, no blanks. indent n > 0: each member or element on its
  // own line indented n blanks per level, "key": value, and {} / [] when empty.
  explicit Writer(int indent = 0) : indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // Inside an object: the next member's key; the value follows.
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  // NaN and infinities record an error and write null.
  void Double(double v);
  void Bool(bool v);
  void Null();
  void Write(const Value& v);
  void Time(const base::Time& t);  // RFC 3339, nine fractional digits at most

  // Records a failure (the first one is kept); Encode returns it.
  void Fail(base::Error error);
  const std::optional<base::Error>& error() const { return error_; }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Newline(std::size_t depth);

  struct Frame {
    bool object;
    bool has_items;
  };
  std::string out_;
  int indent_;
  std::vector<Frame> stack_;
  bool after_key_ = false;
  std::optional<base::Error> error_;
};

// ---------------------------------------------------------------------------
// Reading: a parsed document, kept in document order with repeated keys.

struct Member;

struct Node {
  enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  // How a number was written: a whole number (no fraction, no exponent) that
  // fits int64 or uint64, or anything else.
  enum class NumberForm : std::uint8_t { kFloat, kInt, kUint };

  Kind kind = Kind::kNull;
  bool boolean = false;
  NumberForm form = NumberForm::kFloat;
  double number = 0;  // every number, as the nearest double
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
  std::string text;                // a string's value; a number's text
  std::vector<Node> items;         // array elements
  std::vector<Member> members;     // object members, document order, repeats kept

  bool IsNull() const { return kind == Kind::kNull; }
  // "null", "bool", "number", "string", "array", "object".
  std::string_view KindName() const;
};

struct Member {
  std::string key;
  Node value;
};

inline const base::Sentinel kEOF{"EOF"};

// The first JSON value in body; what follows is ignored. An empty or
// all-blank body is the error kEOF ("EOF"). Invalid UTF-8 inside strings
// reads as U+FFFD.
base::Result<Node> ParseFirst(std::string_view body);
// body must be one JSON value with nothing but white space around it.
base::Result<Node> ParseWhole(std::string_view text);

// The untyped value of a node (numbers become doubles).
Value ToValue(const Node& node);

// ---------------------------------------------------------------------------
// Field tables

enum class Presence : std::uint8_t { kAlways, kOmitEmpty };

template <class R, class M>
struct FieldDef {
  std::string_view key;
  M R::*member;
  Presence presence;
};

// A field that is always written.
template <class R, class M>
constexpr FieldDef<R, M> Field(std::string_view key, M R::*member) {
  return {key, member, Presence::kAlways};
}
// A field left out when empty.
template <class R, class M>
constexpr FieldDef<R, M> Optional(std::string_view key, M R::*member) {
  return {key, member, Presence::kOmitEmpty};
}

template <class T>
concept Record = requires(const T* p) { JsonFields(p); };

// A record with no fields: reads any object or null and keeps nothing.
struct Ignored {};
constexpr auto JsonFields(const Ignored*) { return std::tuple<>{}; }

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept CustomWrite = requires(Writer& w, const T& v) { JsonWrite(w, v); };
template <class T>
concept CustomRead = requires(const Node& n, T& v) {
  { JsonRead(n, v) } -> std::same_as<base::Status>;
};
template <class T>
concept CustomEmpty = requires(const T& v) {
  { JsonIsEmpty(v) } -> std::convertible_to<bool>;
};
template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

template <class>
inline constexpr bool kUnsupported = false;

// Reading state: the first error and where it happened.
class ReadState {
 public:
  void Push(std::string_view key) { path_.push_back({key, 0, false}); }
  void PushIndex(std::size_t i) { path_.push_back({{}, i, true}); }
  void Pop() { path_.pop_back(); }
  // Records what went wrong at the current path (the first failure is kept).
  void Fail(std::string_view what);
  void Fail(const base::Error& cause);
  base::Status Result() const;

 private:
  std::string Where() const;
  struct Step {
    std::string_view key;
    std::size_t index;
    bool is_index;
  };
  std::vector<Step> path_;
  std::optional<base::Error> error_;
};

void ReadString(const Node& n, std::string& out, ReadState& st);
void ReadBool(const Node& n, bool& out, ReadState& st);
// A whole number in [min, max]; anything else fails.
bool ReadWhole(const Node& n, std::int64_t min, std::uint64_t max, std::int64_t& out_signed,
               std::uint64_t& out_unsigned, ReadState& st);
void ReadDouble(const Node& n, double& out, ReadState& st);
void ReadTime(const Node& n, base::Time& out, ReadState& st);
// Index of the matching field key: exact first, then base::EqualFold; -1 if none.
int MatchKey(std::string_view key, const std::string_view* keys, std::size_t count);

template <class T>
void Read(const Node& n, T& out, ReadState& st);

template <class Tuple, std::size_t... I>
constexpr auto FieldKeys(const Tuple& fields, std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(fields).key...};
}

template <class R>
void ReadRecord(const Node& n, R& out, ReadState& st) {
  if (n.kind == Node::Kind::kNull) return;
  if (n.kind != Node::Kind::kObject) {
    st.Fail("cannot read " + std::string(n.KindName()) + " into a record");
    return;
  }
  const auto fields = JsonFields(static_cast<const R*>(nullptr));
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  if constexpr (count > 0) {
    const auto keys = FieldKeys(fields, std::make_index_sequence<count>{});
    for (const Member& m : n.members) {
      int idx = MatchKey(m.key, keys.data(), count);
      if (idx < 0) continue;
      std::apply(
          [&](const auto&... f) {
            int i = 0;
            ((i++ == idx ? (st.Push(f.key), Read(m.value, out.*(f.member), st), st.Pop(), true) : false) || ...);
          },
          fields);
    }
  }
}

template <class T>
void Read(const Node& n, T& out, ReadState& st) {
  if constexpr (CustomRead<T>) {
    if (base::Status s = JsonRead(n, out); !s) st.Fail(s.error());
  } else if constexpr (std::same_as<T, std::string>) {
    ReadString(n, out, st);
  } else if constexpr (std::same_as<T, bool>) {
    ReadBool(n, out, st);
  } else if constexpr (Integer<T>) {
    std::int64_t s = 0;
    std::uint64_t u = 0;
    std::int64_t min = static_cast<std::int64_t>(std::numeric_limits<T>::min());
    std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if (ReadWhole(n, min, max, s, u, st)) {
      if constexpr (std::is_signed_v<T>) {
        out = static_cast<T>(s);
      } else {
        out = static_cast<T>(u);
      }
    }
  } else if constexpr (std::floating_point<T>) {
    double d = 0;
    if (n.kind == Node::Kind::kNull) return;
    ReadDouble(n, d, st);
    if (n.kind == Node::Kind::kNumber) out = static_cast<T>(d);
  } else if constexpr (std::same_as<T, base::Time>) {
    ReadTime(n, out, st);
  } else if constexpr (std::same_as<T, Value>) {
    out = ToValue(n);
  } else if constexpr (IsOptional<T>::value) {
    if (n.kind == Node::Kind::kNull) {
      out.reset();
      return;
    }
    // Present for any value but null, even one that then fails to read.
    if (!out) out.emplace();
    Read(n, *out, st);
  } else if constexpr (IsVector<T>::value) {
    if (n.kind == Node::Kind::kNull) {
      out.clear();
      return;
    }
    if (n.kind != Node::Kind::kArray) {
      st.Fail("cannot read " + std::string(n.KindName()) + " into a list");
      return;
    }
    out.clear();
    out.resize(n.items.size());
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      st.PushIndex(i);
      Read(n.items[i], out[i], st);
      st.Pop();
    }
  } else if constexpr (IsStringMap<T>::value) {
    if (n.kind == Node::Kind::kNull) {
      out.clear();
      return;
    }
    if (n.kind != Node::Kind::kObject) {
      st.Fail("cannot read " + std::string(n.KindName()) + " into a map");
      return;
    }
    for (const Member& m : n.members) {
      typename T::mapped_type v{};
      st.Push(m.key);
      Read(m.value, v, st);
      st.Pop();
      out.insert_or_assign(m.key, std::move(v));
    }
  } else if constexpr (Record<T>) {
    ReadRecord(n, out, st);
  } else {
    static_assert(kUnsupported<T>, "json: unsupported member type");
  }
}

template <class T>
void WriteAny(Writer& w, const T& v);

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (CustomEmpty<T>) {
    return JsonIsEmpty(v);
  } else if constexpr (std::same_as<T, std::string>) {
    return v.empty();
  } else if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (Integer<T> || std::floating_point<T>) {
    return v == 0;
  } else if constexpr (std::same_as<T, Value>) {
    return v.IsNull();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else {
    return false;  // records, times, custom kinds without JsonIsEmpty
  }
}

template <class R>
void WriteRecord(Writer& w, const R& r) {
  w.BeginObject();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& m = r.*(f.member);
              if (f.presence == Presence::kOmitEmpty && IsEmpty(m)) return;
              w.Key(f.key);
              WriteAny(w, m);
            }(),
            ...);
      },
      JsonFields(static_cast<const R*>(nullptr)));
  w.EndObject();
}

template <class T>
void WriteAny(Writer& w, const T& v) {
  if constexpr (CustomWrite<T>) {
    JsonWrite(w, v);
  } else if constexpr (std::same_as<T, std::string>) {
    w.String(v);
  } else if constexpr (std::same_as<T, bool>) {
    w.Bool(v);
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  } else if constexpr (std::floating_point<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::same_as<T, base::Time>) {
    w.Time(v);
  } else if constexpr (std::same_as<T, Value>) {
    w.Write(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      WriteAny(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<T>::value) {
    if (v.empty()) {  // an absent list
      w.Null();
      return;
    }
    w.BeginArray();
    for (const auto& e : v) WriteAny(w, e);
    w.EndArray();
  } else if constexpr (IsStringMap<T>::value) {
    if (v.empty()) {
      w.Null();
      return;
    }
    // std::map with a non-byte-order comparator would break the key order.
    static_assert(std::is_same_v<typename T::key_compare, std::less<>> ||
                      std::is_same_v<typename T::key_compare, std::less<std::string>>,
                  "json: map keys must be in byte order");
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      WriteAny(w, e);
    }
    w.EndObject();
  } else if constexpr (Record<T>) {
    WriteRecord(w, v);
  } else {
    static_assert(kUnsupported<T>, "json: unsupported member type");
  }
}

}  // namespace detail

// Writes any supported value (record, map, list, Value, ...) into w.
template <class T>
void Write(Writer& w, const T& v) {
  detail::WriteAny(w, v);
}

// Reads a parsed node into any supported value; for use inside JsonRead.
template <class T>
base::Status Read(const Node& n, T& out) {
  detail::ReadState st;
  detail::Read(n, out, st);
  return st.Result();
}

struct EncodeOptions {
  int indent = 0;                 // 0: compact; 2: two-space indented
  bool trailing_newline = false;  // request bodies end with a line feed
};

template <class T>
base::Result<std::string> Encode(const T& v, EncodeOptions options = {}) {
  Writer w(options.indent);
  detail::WriteAny(w, v);
  if (w.error()) return std::unexpected(*w.error());
  std::string out = w.Take();
  if (options.trailing_newline) out.push_back('\n');
  return out;
}

// Reads the first JSON value of a response body into out (pass a fresh
// value): what follows the value is ignored; an empty body is "EOF"; a body
// that is null leaves out as it is. On a type error the remaining keys are
// still read and the first error is returned.
template <class T>
base::Status DecodeFirst(std::string_view body, T& out) {
  base::Result<Node> node = ParseFirst(body);
  if (!node) return std::unexpected(node.error());
  return Read(*node, out);
}

// As DecodeFirst, but the whole text must be one value (files).
template <class T>
base::Status DecodeWhole(std::string_view text, T& out) {
  base::Result<Node> node = ParseWhole(text);
  if (!node) return std::unexpected(node.error());
  return Read(*node, out);
}

// DecodeFirst with every failure ignored: keeps whatever could be read
// (nothing when the body is not JSON). For error bodies.
template <class T>
void DecodeLenient(std::string_view body, T& out) {
  (void)DecodeFirst(body, out);
}

}  // namespace ferrovane::json
