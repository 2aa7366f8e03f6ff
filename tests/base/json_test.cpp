/*
 * Checks the JSON layer through its public calls: Encode and the Writer for output, and
 * DecodeFirst, DecodeWhole and DecodeLenient for input. A record opts in with a JsonFields
 * overload that returns a tuple of Field or Optional entries, each binding a key to a member
 * pointer. Field entries are written even when empty, while Optional ones are left out when empty.
 * The writing tests pin exact output bytes, and the reading tests pin which inputs fail, what is
 * kept after a failure and how keys match. The last test adds a new member type through free
 * JsonWrite, JsonRead and JsonIsEmpty overloads.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace ferrovane::json {
namespace {

// ---------------------------------------------------------------------------
// Test records covering every member kind.

struct Inner {
  std::string A;
  std::string B;
};
// Both keys are Optional, so an Inner with two empty strings encodes as {} and a partly filled one
// keeps only its non-empty key, as the nested, opt_nested and list expectations below show.
constexpr auto JsonFields(const Inner*) {
  return std::tuple{Optional("a", &Inner::A), Optional("b", &Inner::B)};
}

// Holds one member of each kind the field table handles: text, integers of two widths, a bool, a
// double, optionals, a nested record, vectors, the Object map, the untyped Value and times.
struct Kinds {
  std::string Text;
  std::int64_t Int = 0;
  bool Flag = false;
  std::optional<std::string> OptText;
  std::optional<std::int64_t> OptInt;
  Inner Nested;
  std::optional<Inner> OptNested;
  std::vector<Inner> List;
  std::vector<std::string> Names;
  Object Map;
  Value Any;
  base::Time When;
  std::optional<base::Time> MaybeWhen;
  std::int32_t Small = 0;
  double Ratio = 0;
};
// Every entry is a Field, so every member is written even when empty, and members appear in the
// output in the order of this tuple.
constexpr auto JsonFields(const Kinds*) {
  return std::tuple{Field("text", &Kinds::Text),         Field("int", &Kinds::Int),
                    Field("flag", &Kinds::Flag),         Field("opt_text", &Kinds::OptText),
                    Field("opt_int", &Kinds::OptInt),    Field("nested", &Kinds::Nested),
                    Field("opt_nested", &Kinds::OptNested), Field("list", &Kinds::List),
                    Field("names", &Kinds::Names),       Field("map", &Kinds::Map),
                    Field("any", &Kinds::Any),           Field("when", &Kinds::When),
                    Field("maybe_when", &Kinds::MaybeWhen), Field("small", &Kinds::Small),
                    Field("ratio", &Kinds::Ratio)};
}

// The same members, those in its table every one marked optional.
struct OmitKinds : Kinds {};
// Names, MaybeWhen, Small and Ratio have no entry here, so OmitKinds neither writes nor reads
// them; every listed member is Optional and is skipped by the writer when empty.
constexpr auto JsonFields(const OmitKinds*) {
  return std::tuple{Optional("text", &OmitKinds::Text),       Optional("int", &OmitKinds::Int),
                    Optional("flag", &OmitKinds::Flag),       Optional("opt_text", &OmitKinds::OptText),
                    Optional("opt_int", &OmitKinds::OptInt),  Optional("nested", &OmitKinds::Nested),
                    Optional("opt_nested", &OmitKinds::OptNested), Optional("list", &OmitKinds::List),
                    Optional("map", &OmitKinds::Map),         Optional("any", &OmitKinds::Any),
                    Optional("when", &OmitKinds::When)};
}

// A failed Encode is recorded as a test failure rather than an abort; the placeholder returned
// then also fails the caller's comparison, so a looping test goes on to its other cases.
std::string MustEncode(const auto& v, EncodeOptions o = {}) {
  base::Result<std::string> r = Encode(v, o);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or("<error>");
}

// The string starts empty, so the result holds only the quoted and escaped text that AppendQuoted
// appended.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

// ---------------------------------------------------------------------------
// Writing

TEST(JsonWriteTest, Escaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL is written as itself
      {"\u2028 \u2029", R"("\u2028 \u2029")"},
      {"\u00e9\u20ac\U0001F600", "\"\u00e9\u20ac\U0001F600\""},  // valid UTF-8 stays as it is
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},          // overlong: each byte replaced
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xe2\x82", R"("\ufffd\ufffd")"},          // cut short
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    // The raw input is attached to any failure so that the failing case in the loop can be
    // identified.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quoted(c.in), c.want);
  }
}

TEST(JsonWriteTest, FloatFormat) {
  struct Case {
    double in;
    const char* want;
  };
  // The cases fix the number format: whole values print without a decimal point, plain notation is
  // used from 1e-6 up to below 1e21, and exponent notation is used outside that range, with no
  // leading exponent zeros and a + on positive exponents. Digits are the shortest that identify
  // the double, and positions past them are zero-filled, so 123456789012345678901.0 prints as
  // 123456789012345680000, and 9.99e-7, below 1e-6, switches to exponent form.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1234, "1234"},
      {-1234.5, "-1234.5"},
      {12, "12"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {1.0 / 3, "0.3333333333333333"},
      {9007199254740992.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-10, "-2.5e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    // AppendDouble reports success as a bool, and Encode of an untyped Value must produce the same
    // text, so both paths share one format.
    ASSERT_TRUE(AppendDouble(out, c.in));
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(MustEncode(Value(c.in)), c.want);
  }
  // NaN and both infinities have no JSON spelling: AppendDouble returns false, and Encode fails
  // both for a bare Value and for one nested inside an Object.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    std::string out;
    EXPECT_FALSE(AppendDouble(out, bad));
    EXPECT_FALSE(Encode(Value(bad)).has_value());
    Object o{{"x", Value(bad)}};
    EXPECT_FALSE(Encode(o).has_value());
  }
}

TEST(JsonWriteTest, EveryKindInDeclarationOrder) {
  Kinds k;
  k.Text = "t";
  k.Int = -7;
  k.Flag = true;
  // Present optionals are written as their value even when it is empty or zero, instead of as
  // null.
  k.OptText = "";
  k.OptInt = 0;
  // B is empty, so only key a appears for this Inner, whose keys are both Optional.
  k.OptNested = Inner{"x", ""};
  k.List = {Inner{}, Inner{"a", "b"}};
  k.Names = {"n1", "<n2>"};
  // The keys are given here as b then a, but the expected text lists a first, since maps are
  // written in sorted key order.
  k.Map = Object{{"b", 1}, {"a", "s"}};
  k.Any = Value(1.5);
  // The half-second fraction is written with trailing zeros trimmed, as .5.
  k.When = base::Time::Date(2024, 5, 1, 12, 0, 0, 500000000);
  // A present optional holding the zero time is written as that time rather than as null.
  k.MaybeWhen = base::Time();
  k.Small = 3;
  k.Ratio = 0.25;
  EXPECT_EQ(MustEncode(k),
            R"({"text":"t","int":-7,"flag":true,"opt_text":"","opt_int":0,"nested":{},"opt_nested":{"a":"x"},)"
            R"("list":[{},{"a":"a","b":"b"}],"names":["n1","\u003cn2\u003e"],"map":{"a":"s","b":1},"any":1.5,)"
            R"("when":"2024-05-01T12:00:00.5Z","maybe_when":"0001-01-01T00:00:00Z","small":3,"ratio":0.25})");
}

TEST(JsonWriteTest, EmptyValuesAlwaysWritten) {
  // Absent optionals, empty lists and maps and a null untyped value are
  // written as null when the field is not optional; the nested record and
  // the zero time are written as themselves.
  EXPECT_EQ(MustEncode(Kinds{}),
            R"({"text":"","int":0,"flag":false,"opt_text":null,"opt_int":null,"nested":{},"opt_nested":null,)"
            R"("list":null,"names":null,"map":null,"any":null,"when":"0001-01-01T00:00:00Z","maybe_when":null,)"
            R"("small":0,"ratio":0})");
}

TEST(JsonWriteTest, OptionalFieldsLeftOutWhenEmpty) {
  // Only the nested record held by value and the time survive.
  EXPECT_EQ(MustEncode(OmitKinds{}), R"({"nested":{},"when":"0001-01-01T00:00:00Z"})");
  OmitKinds k;
  k.OptText = "";  // present: written although empty
  k.OptInt = 0;    // present zero
  k.OptNested = Inner{};
  k.Any = Value(false);  // not null: written
  // Optional drops a member only when it is empty; a present optional counts as non-empty even
  // when it holds an empty string, a zero or an empty record.
  EXPECT_EQ(MustEncode(k),
            R"({"opt_text":"","opt_int":0,"nested":{},"opt_nested":{},"any":false,"when":"0001-01-01T00:00:00Z"})");
}

TEST(JsonWriteTest, MapKeysInByteOrderAtEveryDepth) {
  // Keys compare by raw bytes: Z (0x5A) sorts before _ (0x5F), which sorts before lowercase
  // letters, and the two-byte key sorts last because its first byte is above 0x7F. In outer, the
  // empty key sorts first.
  Object inner{{"z", 1}, {"Z", 2}, {"\u00e9", 3}, {"_", 4}, {"a", Array{Object{{"y", 1}, {"x", 2}}}}};
  Object outer{{"b", inner}, {"B", true}, {"a", nullptr}, {"", "empty"}};
  EXPECT_EQ(MustEncode(outer),
            R"({"":"empty","B":true,"a":null,"b":{"Z":2,"_":4,"a":[{"x":2,"y":1}],"z":1,"é":3}})");
  // Keys are escaped like any text.
  EXPECT_EQ(MustEncode(Object{{"<&>", 1}}), R"({"\u003c\u0026\u003e":1})");
}

TEST(JsonWriteTest, TrailingNewlineAndIndent) {
  Inner in{"x", ""};
  // trailing_newline adds a single newline after the top-level value.
  EXPECT_EQ(MustEncode(in, {.trailing_newline = true}), "{\"a\":\"x\"}\n");
  Object o{{"list", Array{1, Array{}, Object{}}}, {"obj", Object{{"k", "v"}}}, {"empty", Object{}}, {"n", nullptr}};
  // With indent set, each member goes on its own line, indented by that many spaces per depth, and
  // a colon is followed by one space. Empty arrays and objects stay as [] and {} on one line.
  EXPECT_EQ(MustEncode(o, {.indent = 2}),
            "{\n"
            "  \"empty\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    [],\n"
            "    {}\n"
            "  ],\n"
            "  \"n\": null,\n"
            "  \"obj\": {\n"
            "    \"k\": \"v\"\n"
            "  }\n"
            "}");
  // Indentation also applies to records written through a field table, and omitted Optional
  // members leave no stray commas or blank lines.
  EXPECT_EQ(MustEncode(OmitKinds{}, {.indent = 2}),
            "{\n  \"nested\": {},\n  \"when\": \"0001-01-01T00:00:00Z\"\n}");
}

TEST(JsonWriteTest, HandWrittenOutputEmbedsRecords) {
  // A Writer can be driven call by call; Write places a whole record where a value is expected, so
  // records mix with scalars in one array.
  Writer w;
  w.BeginArray();
  Write(w, Inner{"1", "2"});
  // The extremes of both 64-bit integer types come out exactly; a double could not hold
  // 18446744073709551615 exactly.
  w.Int(std::numeric_limits<std::int64_t>::min());
  w.Uint(std::numeric_limits<std::uint64_t>::max());
  w.String("<");
  w.Time(base::Time::Unix(0));
  w.Null();
  w.EndArray();
  EXPECT_FALSE(w.error());
  EXPECT_EQ(w.str(),
            R"([{"a":"1","b":"2"},-9223372036854775808,18446744073709551615,"\u003c","1970-01-01T00:00:00Z",null])");
}

// Times are written as RFC 3339 text with a four-digit year, so years 10000 and -1 make Encode
// fail while 9999-12-31 still encodes.
TEST(JsonWriteTest, TimesOutsideFourDigitYearsFail) {
  EXPECT_FALSE(Encode(base::Time::Date(10000, 1, 1)).has_value());
  EXPECT_FALSE(Encode(base::Time::Date(-1, 1, 1)).has_value());
  EXPECT_EQ(MustEncode(base::Time::Date(9999, 12, 31)), R"("9999-12-31T00:00:00Z")");
}

// ---------------------------------------------------------------------------
// Reading

struct Ints {
  std::int64_t N = 0;
  std::int32_t Small = 0;
  std::uint16_t Port = 0;
};
constexpr auto JsonFields(const Ints*) {
  return std::tuple{Field("n", &Ints::N), Field("small", &Ints::Small), Field("port", &Ints::Port)};
}

TEST(JsonReadTest, StrictIntegers) {
  struct Case {
    const char* body;
    bool ok;
    std::int64_t n;
  };
  // Only plain integer syntax is accepted: a fraction or exponent fails even for whole values, as
  // with 5.0 and 5e0, and a value outside int64 fails. Null succeeds and leaves N at 0.
  const Case cases[] = {
      {R"({"n":5})", true, 5},
      {R"({"n":-5})", true, -5},
      {R"({"n":0})", true, 0},
      {R"({"n":-0})", true, 0},
      {R"({"n":9223372036854775807})", true, std::numeric_limits<std::int64_t>::max()},
      {R"({"n":-9223372036854775808})", true, std::numeric_limits<std::int64_t>::min()},
      {R"({"n":null})", true, 0},
      {R"({"n":5.0})", false, 0},
      {R"({"n":5e0})", false, 0},
      {R"({"n":5E2})", false, 0},
      {R"({"n":1.5})", false, 0},
      {R"({"n":"5"})", false, 0},
      {R"({"n":true})", false, 0},
      {R"({"n":[5]})", false, 0},
      {R"({"n":{}})", false, 0},
      {R"({"n":9223372036854775808})", false, 0},
      {R"({"n":-9223372036854775809})", false, 0},
      {R"({"n":18446744073709551615})", false, 0},
      {R"({"n":18446744073709551616})", false, 0},
      {R"({"n":100000000000000000000000})", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Ints v;
    base::Status st = DecodeFirst(c.body, v);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().Message());
    // Every failing case also expects N to remain 0, so a rejected number must not be partly
    // stored.
    EXPECT_EQ(v.N, c.n);
  }
  // Narrower integer fields check their own range.
  Ints v;
  // Each narrower field checks its own bounds: int32 takes its minimum, and uint16 takes 65535 but
  // refuses 65536 and -1. The same v is reused, so later failures start from these values.
  EXPECT_TRUE(DecodeFirst(R"({"small":-2147483648,"port":65535})", v).has_value());
  EXPECT_EQ(v.Small, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(v.Port, 65535);
  EXPECT_FALSE(DecodeFirst(R"({"small":2147483648})", v).has_value());
  EXPECT_FALSE(DecodeFirst(R"({"port":65536})", v).has_value());
  EXPECT_FALSE(DecodeFirst(R"({"port":-1})", v).has_value());
}

struct Times {
  base::Time At;
  std::optional<base::Time> Maybe;
};
constexpr auto JsonFields(const Times*) { return std::tuple{Field("at", &Times::At), Field("maybe", &Times::Maybe)}; }

TEST(JsonReadTest, TimesAcceptedAndRefused) {
  struct Case {
    const char* body;
    bool ok;
    const char* at;  // FormatRFC3339Nano of At
    bool maybe;      // Maybe present
  };
  // At stays the zero time, formatted as 0001-01-01T00:00:00Z, whenever its key is null, absent or
  // refused. A time read with an offset keeps that offset when formatted back, as with +02:00.
  const Case cases[] = {
      {R"({"at":"2024-05-01T12:00:00Z"})", true, "2024-05-01T12:00:00Z", false},
      {R"({"at":"2024-05-01T14:00:00.25+02:00"})", true, "2024-05-01T14:00:00.25+02:00", false},
      {R"({"at":null,"maybe":null})", true, "0001-01-01T00:00:00Z", false},
      {R"({"maybe":"2024-05-01T12:00:00Z"})", true, "0001-01-01T00:00:00Z", true},
      {R"({"at":"tomorrow"})", false, "0001-01-01T00:00:00Z", false},
      {R"({"at":"2024-05-01"})", false, "0001-01-01T00:00:00Z", false},
      {R"({"at":"2024-05-01 12:00:00Z"})", false, "0001-01-01T00:00:00Z", false},
      {R"({"at":""})", false, "0001-01-01T00:00:00Z", false},
      {R"({"at":1714564800})", false, "0001-01-01T00:00:00Z", false},
      {R"({"at":{}})", false, "0001-01-01T00:00:00Z", false},
      {R"({"at":true})", false, "0001-01-01T00:00:00Z", false},
      // Any value but null makes the optional present, even one that fails.
      {R"({"maybe":"garbage"})", false, "0001-01-01T00:00:00Z", true},
      {R"({"maybe":5})", false, "0001-01-01T00:00:00Z", true},
      {R"({"maybe":[]})", false, "0001-01-01T00:00:00Z", true},
      {R"({"maybe":{}})", false, "0001-01-01T00:00:00Z", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Times v;
    base::Status st = DecodeFirst(c.body, v);
    EXPECT_EQ(st.has_value(), c.ok);
    EXPECT_EQ(base::FormatRFC3339Nano(v.At), c.at);
    EXPECT_EQ(v.Maybe.has_value(), c.maybe);
  }
}

TEST(JsonReadTest, WrongKindsFailButTheRestIsRead) {
  struct Case {
    const char* body;
  };
  // Each body puts a value of the wrong kind on one key and a good flag or text on another, in
  // either order, so the check after the failure shows that decoding carries on past the bad key.
  const Case cases[] = {
      {R"({"text":5,"flag":true})"},
      {R"({"text":true,"flag":true})"},
      {R"({"text":{},"flag":true})"},
      {R"({"flag":"true","text":"kept"})"},
      {R"({"nested":[],"flag":true})"},
      {R"({"nested":"x","flag":true})"},
      {R"({"opt_nested":5,"flag":true})"},
      {R"({"list":{},"flag":true})"},
      {R"({"list":[5],"flag":true})"},
      {R"({"names":[1],"flag":true})"},
      {R"({"map":[],"flag":true})"},
      {R"({"opt_text":5,"flag":true})"},
      {R"({"ratio":"1","flag":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Kinds v;
    EXPECT_FALSE(DecodeFirst(c.body, v).has_value());
    // The remaining keys are still read.
    EXPECT_TRUE(v.Flag || v.Text == "kept");
  }
  // The error names where it happened.
  Kinds v;
  // The path in the message uses brackets for list indexes and dots for record keys: here the
  // second list element's key a got a number where text is wanted.
  base::Status st = DecodeFirst(R"({"list":[{},{"a":7}]})", v);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("list[1].a"), std::string::npos) << st.error().Message();
}

TEST(JsonReadTest, KeysMatchExactlyThenIgnoringCase) {
  struct Case {
    const char* body;
    const char* text;
    std::int64_t n;
  };
  // A key matches a field exactly or ignoring case, and when both spellings appear, the one later
  // in the input sets the value. Keys that differ by more than case, such as te xt and textt, and
  // unknown keys with nested values are skipped without error.
  const Case cases[] = {
      {R"({"TEXT":"caps","INT":3})", "caps", 3},
      {R"({"Text":"mixed"})", "mixed", 0},
      {R"({"text":"a","TEXT":"b"})", "b", 0},  // later value wins, whichever spelling
      {R"({"TEXT":"b","text":"a"})", "a", 0},
      {R"({"text":"a","text":"b","int":1,"int":2})", "b", 2},
      {R"({"text":"a","text":null})", "a", 0},  // null leaves a plain field as it is
      {R"({"te xt":"x","textt":"y","unknown":{"deep":[1,2]}})", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Kinds v;
    base::Status st = DecodeFirst(c.body, v);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(v.Text, c.text);
    EXPECT_EQ(v.Int, c.n);
  }
}

struct KindRec {
  std::string Kind;
  std::string Status;
};
constexpr auto JsonFields(const KindRec*) {
  return std::tuple{Field("kind", &KindRec::Kind), Field("status", &KindRec::Status)};
}

TEST(JsonReadTest, KeysMatchUnderUnicodeCaseFolding) {
  KindRec r;
  ASSERT_TRUE(DecodeFirst("{\"\xe2\x84\xaaIND\":\"kelvin\",\"\xc5\xbfTATU\xc5\xbf\":\"long s\"}", r).has_value());
  EXPECT_EQ(r.Kind, "kelvin");   // KELVIN SIGN folds to k
  EXPECT_EQ(r.Status, "long s");  // LONG S folds to s
  // The dotted capital I is no case variant of i under folding.
  KindRec dotted;
  // A key that does not match even under folding is skipped silently, so the decode succeeds and
  // Kind stays empty.
  ASSERT_TRUE(DecodeFirst("{\"K\xc4\xb0ND\":\"dotted\"}", dotted).has_value());
  EXPECT_EQ(dotted.Kind, "");
}

TEST(JsonReadTest, NullsAndRepeats) {
  Kinds v;
  // Here null clears an optional, a list, a map and the untyped value, and it is accepted for the
  // nested record held by value.
  ASSERT_TRUE(DecodeFirst(R"({"opt_text":"a","opt_text":null,"opt_int":5,"opt_int":null,"names":["x"],"names":null,)"
                          R"("map":{"a":1},"map":null,"any":1,"any":null,"nested":null,"maybe_when":null})",
                          v)
                  .has_value());
  EXPECT_FALSE(v.OptText);
  EXPECT_FALSE(v.OptInt);
  EXPECT_TRUE(v.Names.empty());
  EXPECT_TRUE(v.Map.empty());
  EXPECT_TRUE(v.Any.IsNull());
  // A repeated record key adds to the record read so far; a repeated map key replaces.
  Kinds w;
  // The two map occurrences combine as well: k and j come from the first and m is added by the
  // second, while the duplicate k inside the first takes its later value 2.
  ASSERT_TRUE(DecodeFirst(R"({"opt_nested":{"a":"1"},"opt_nested":{"b":"2"},"map":{"k":1,"k":2,"j":0},"map":{"m":3}})",
                          w)
                  .has_value());
  ASSERT_TRUE(w.OptNested);
  EXPECT_EQ(w.OptNested->A, "1");
  EXPECT_EQ(w.OptNested->B, "2");
  // Numbers read into an Object become doubles, hence 2.0 and 0.0 in the expected map.
  EXPECT_EQ(w.Map, (Object{{"k", 2.0}, {"j", 0.0}, {"m", 3.0}}));
  // A present empty text differs from an absent one.
  Kinds e;
  ASSERT_TRUE(DecodeFirst(R"({"opt_text":"","opt_int":0})", e).has_value());
  ASSERT_TRUE(e.OptText);
  EXPECT_EQ(*e.OptText, "");
  ASSERT_TRUE(e.OptInt);
  EXPECT_EQ(*e.OptInt, 0);
}

TEST(JsonReadTest, UntypedValues) {
  struct Case {
    const char* body;
    Value want;
  };
  // Every number read into an untyped value is a double, so even 18446744073709551616, beyond
  // uint64, succeeds. A duplicate object key keeps its later value.
  const Case cases[] = {
      {"12", Value(12.0)},
      {"-0.5", Value(-0.5)},
      {"1e3", Value(1000.0)},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {R"("12")", Value("12")},
      {"true", Value(true)},
      {"null", Value()},
      {R"([1,"a",null,[]])", Value(Array{1.0, "a", nullptr, Array{}})},
      {R"({"b":{"c":[false]},"a":1,"a":2})", Value(Object{{"a", 2.0}, {"b", Object{{"c", Array{false}}}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Starting from a non-null sentinel shows that decoding replaces the whole value, including
    // with null.
    Value v("sentinel");
    ASSERT_TRUE(DecodeFirst(c.body, v).has_value());
    EXPECT_EQ(v, c.want);
  }
  // Numbers passed through an untyped value are written back in their shortest form.
  Object data;
  // Reading into an Object and encoding again normalizes numbers: 1.50 becomes 1.5 and -12.0
  // becomes -12, and the 21-digit integer loses precision as a double, so it comes back as
  // 123456789012345680000.
  ASSERT_TRUE(DecodeFirst(R"({"n":1234,"big":1e21,"small":1e-7,"f":1.50,"neg":-12.0,"huge":123456789012345678901})",
                          data)
                  .has_value());
  EXPECT_EQ(MustEncode(data), R"({"big":1e+21,"f":1.5,"huge":123456789012345680000,"n":1234,"neg":-12,"small":1e-7})");
}

TEST(JsonReadTest, FirstValueOnlyAndEOF) {
  struct Case {
    std::string body;
    bool ok;
    std::string text;
  };
  // DecodeFirst reads one value after optional whitespace and ignores whatever follows, so
  // trailing garbage or a second value is fine. The top-level value must be an object or null for
  // a record, so an array, number or string fails, as does malformed or truncated input.
  const Case cases[] = {
      {R"({"text":"a"})", true, "a"},
      {R"(  {"text":"a"}  )", true, "a"},
      {R"({"text":"a"}garbage)", true, "a"},
      {R"({"text":"a"}{"text":"b"})", true, "a"},
      {"{\"text\":\"a\"}\n{", true, "a"},
      {"null", true, ""},
      {" null trailing", true, ""},
      {"[]", false, ""},
      {"5", false, ""},
      {R"("text")", false, ""},
      {"{", false, ""},
      {R"({"text":"a")", false, ""},
      {R"({"text":"a",})", false, ""},
      {"{'text':'a'}", false, ""},
      {"nul", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Kinds v;
    base::Status st = DecodeFirst(c.body, v);
    EXPECT_EQ(st.has_value(), c.ok);
    EXPECT_EQ(v.Text, c.text);
  }
  // Empty or all-whitespace input fails with the kEOF error, whose message is exactly EOF, and
  // base::Is matches it against kEOF.
  for (std::string empty : {"", " ", "\n\t\r "}) {
    Kinds v;
    base::Status st = DecodeFirst(empty, v);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "EOF");
    EXPECT_TRUE(base::Is(st.error(), kEOF));
  }
  // A body cut short is not "EOF".
  Kinds v;
  // Truncation inside a value gives a different error than EOF.
  base::Status st = DecodeFirst(R"({"text":)", v);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message(), "EOF");
}

TEST(JsonReadTest, WholeTextMustBeOneValue) {
  struct Case {
    const char* text;
    bool ok;
  };
  // DecodeWhole allows whitespace around the value, but any other trailing text, even a second
  // value, fails, and so does empty input.
  const Case cases[] = {
      {R"({"text":"a"})", true},
      {" \n{\"text\":\"a\"}\n\t ", true},
      {"null", true},
      {R"({"text":"a"} x)", false},
      {R"({"text":"a"}{})", false},
      {"", false},
      {"  ", false},
      {"{", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Kinds v;
    EXPECT_EQ(DecodeWhole(c.text, v).has_value(), c.ok);
  }
}

TEST(JsonReadTest, InvalidUtf8InStringsReadsAsReplacement) {
  Kinds v;
  // Invalid UTF-8 inside a string is replaced byte by byte, as on output, so the overlong two-byte
  // sequence yields two replacement characters.
  ASSERT_TRUE(DecodeFirst("{\"text\":\"a\xff" "b\xc0\x80\"}", v).has_value());
  EXPECT_EQ(v.Text, "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd");
  // An escaped surrogate pair decodes to one character, stored as UTF-8.
  ASSERT_TRUE(DecodeFirst(R"({"text":"\u00e9\ud83d\ude00<"})", v).has_value());
  EXPECT_EQ(v.Text, "\u00e9\U0001F600<");
}

// A server may send a \u escape of half a surrogate pair (text cut between
// the halves): it reads as U+FFFD rather than failing the whole answer.
TEST(JsonReadTest, LoneSurrogateEscapesReadAsReplacement) {
  const std::string kBad = "\xef\xbf\xbd";
  struct Case {
    std::string body;
    std::string want;
  };
  // A high half followed by another high half or by a non-surrogate escape becomes one
  // replacement, and the next escape is then read on its own. A doubled backslash is a literal
  // backslash followed by plain text.
  const std::vector<Case> cases = {
      {R"({"text":"a\ud800b"})", "a" + kBad + "b"},
      {R"({"text":"\udc00"})", kBad},
      {R"({"text":"x\uD83D"})", "x" + kBad},                         // cut at the end
      {R"({"text":"\ud83d\ud83d\ude00"})", kBad + "\U0001F600"},     // high, then a whole pair
      {R"({"text":"\ud83d\u0041"})", kBad + "A"},                    // high, then no low half
      {R"({"text":"\\ud800"})", "\\ud800"},                          // an escaped backslash, no escape
      {R"({"text":"\ud83d\ude00","int":1})", "\U0001F600"},
      {R"({"int":1,"\ud800":2,"text":"ok"})", "ok"},                 // in a key too
  };
  for (const Case& c : cases) {
    Kinds v;
    ASSERT_TRUE(DecodeFirst(c.body, v).has_value()) << c.body;
    EXPECT_EQ(v.Text, c.want) << c.body;
  }
  Value untyped;
  // Untyped values read by DecodeWhole get the same replacement.
  ASSERT_TRUE(DecodeWhole(R"(["\udfff"])", untyped).has_value());
  EXPECT_EQ(untyped, Value(Array{Value(kBad)}));
  // A malformed escape stays a syntax error.
  Kinds bad;
  // An escape with fewer than four hex digits still fails; only a well-formed escape of a lone
  // half is replaced.
  EXPECT_FALSE(DecodeFirst(R"({"text":"\ud8"})", bad).has_value());
}

TEST(JsonReadTest, DeepNestingIsRefusedNotACrash) {
  // One hundred thousand opening brackets must yield an error rather than a crash, while 200
  // balanced levels decode.
  std::string deep(100000, '[');
  Value v;
  EXPECT_FALSE(DecodeFirst(deep, v).has_value());
  std::string ok = std::string(200, '[') + std::string(200, ']');
  EXPECT_TRUE(DecodeFirst(ok, v).has_value());
}

TEST(JsonReadTest, LenientKeepsWhatCouldBeRead) {
  Kinds v;
  // The result of DecodeLenient is not checked, only what it leaves in the record: the good text
  // is kept, and MaybeWhen is present even though its text failed.
  DecodeLenient(R"({"text":"kept","int":"bad","maybe_when":"bad"})", v);
  EXPECT_EQ(v.Text, "kept");
  EXPECT_TRUE(v.MaybeWhen.has_value());
  Kinds w;
  // Non-JSON, empty and array bodies leave Text empty, and the test keeps running.
  DecodeLenient("<html>oops</html>", w);
  EXPECT_EQ(w.Text, "");
  DecodeLenient("", w);
  DecodeLenient("[1,2]", w);
  EXPECT_EQ(w.Text, "");
}

TEST(JsonReadTest, IgnoredAcceptsObjectsAndNull) {
  // Ignored accepts any object or null and keeps nothing from it, refuses every other top-level
  // kind, gives the EOF message on empty input and encodes as an empty object.
  Ignored ig;
  EXPECT_TRUE(DecodeFirst("{}", ig).has_value());
  EXPECT_TRUE(DecodeFirst(R"({"anything":[1,{"x":null}]})", ig).has_value());
  EXPECT_TRUE(DecodeFirst("null", ig).has_value());
  EXPECT_FALSE(DecodeFirst("[]", ig).has_value());
  EXPECT_FALSE(DecodeFirst("1", ig).has_value());
  EXPECT_FALSE(DecodeFirst(R"("x")", ig).has_value());
  EXPECT_FALSE(DecodeFirst("true", ig).has_value());
  // error() is read without a check because empty input is known to fail.
  EXPECT_EQ(DecodeFirst("", ig).error().Message(), "EOF");
  EXPECT_EQ(MustEncode(ig), "{}");
}

// ---------------------------------------------------------------------------
// The extension point: a member type of another component.

struct Percent {
  int value = 0;
};
// Free overloads for Percent plug it into field tables; writing gives the number followed by a
// percent sign, as in 50%.
void JsonWrite(Writer& w, const Percent& p) { w.String(std::to_string(p.value) + "%"); }
// Null succeeds and leaves p as it is, and anything but a non-empty string ending in % fails.
// std::stoi reads the leading digits and stops at the percent sign, so 75% gives 75.
base::Status JsonRead(const Node& n, Percent& p) {
  if (n.IsNull()) return {};
  if (n.kind != Node::Kind::kString || n.text.empty() || n.text.back() != '%') return base::Fail("want NN%");
  p.value = std::stoi(n.text);
  return {};
}
// An Optional field uses this to decide emptiness, so a Percent of 0 is left out of the output.
bool JsonIsEmpty(const Percent& p) { return p.value == 0; }

struct WithPercent {
  Percent Done;
  Percent Left;
  std::vector<Percent> History;
};
// done is a Field and is always written; left and history are Optional, so a zero Left or an empty
// History is dropped.
constexpr auto JsonFields(const WithPercent*) {
  return std::tuple{Field("done", &WithPercent::Done), Optional("left", &WithPercent::Left),
                    Optional("history", &WithPercent::History)};
}

TEST(JsonExtensionTest, CustomMemberTypes) {
  // Left is 0, so it is skipped, and each History element goes through JsonWrite.
  WithPercent w{{50}, {0}, {{1}, {2}}};
  EXPECT_EQ(MustEncode(w), R"({"done":"50%","history":["1%","2%"]})");
  WithPercent r;
  ASSERT_TRUE(DecodeFirst(R"({"done":"75%","left":"25%","history":["3%"]})", r).has_value());
  EXPECT_EQ(r.Done.value, 75);
  EXPECT_EQ(r.Left.value, 25);
  ASSERT_EQ(r.History.size(), 1u);
  // A number where JsonRead wants a string fails, and the error message carries the field's key,
  // done.
  base::Status st = DecodeFirst(R"({"done":75})", r);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("done"), std::string::npos);
}

}  // namespace
}  // namespace ferrovane::json
