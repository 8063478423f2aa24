/*
 * Table-driven tests of the value layer: float text forms, strict integer and float parsing, the
 * loose conversions of a Value to text, bytes, numbers and booleans, number() and the text
 * predicates, Status, and SameValue. Each table row runs under SCOPED_TRACE, so a failing row
 * names its input or label. A node Value (a Graph) appears in several tables because it converts
 * in two ways. For integers it uses the node's own value. For text and floats it uses the child it
 * was given.
 */
#include <cmath>
#include <limits>
#include <type_traits>

#include <gtest/gtest.h>

#include "qarn/graph.h"

namespace qarn {
namespace {

// Plain notation holds from 1e-4 up to below 1e6 (999999 stays plain, 1000000 becomes 1e+06),
// exponent form is used outside that, and the digits are the shortest that give the value back, so
// 1/3 keeps sixteen threes.
TEST(FormatFloat, DefaultTextForm) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {.in = 1000000, .want = "1e+06"},   {123456, "123456"},      {0.0001, "0.0001"},  {0.00001, "1e-05"},
      {1.5e-05, "1.5e-05"}, {1234567, "1.234567e+06"}, {0, "0"},          {-0.0, "-0"},
      {2.5, "2.5"},         {-3.75, "-3.75"},        {100, "100"},        {0.1, "0.1"},
      {1e21, "1e+21"},      {999999, "999999"},      {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.in), c.want);
  }
  // A float32 formats from its own precision, so 0.1f gives "0.1" rather than the digits of its
  // widened double.
  EXPECT_EQ(FormatFloat32(0.1f), "0.1");
  EXPECT_EQ(FormatFloat32(1e6f), "1e+06");
  // FormatFixed always writes six decimals; the JSON view relies on this for floats.
  EXPECT_EQ(FormatFixed(0.5), "0.500000");
}

// ParseInt64 takes the whole string or nothing: one optional sign, decimal digits only, no blanks,
// and the exact int64 bounds, with one past either bound refused.
TEST(Parse, Integers) {
  struct Case {
    const char* in;
    bool ok;
    int64_t want;
  } cases[] = {
      {.in = "0", .ok = true, .want = 0},       {"42", true, 42},       {"-42", true, -42},  {"+5", true, 5},
      {"", false, 0},       {"-", false, 0},        {"+", false, 0},     {" 1", false, 0},
      {"1 ", false, 0},     {"1.0", false, 0},      {"+-1", false, 0},   {"0x10", false, 0},
      {"9223372036854775807", true, INT64_MAX},     {"9223372036854775808", false, 0},
      {"-9223372036854775808", true, INT64_MIN},    {"-9223372036854775809", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    int64_t got = 0;
    // The out value is read only on success, because a failed parse promises nothing about it.
    EXPECT_EQ(ParseInt64(c.in, &got), c.ok);
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Hex floats parse only with a binary exponent ("0x1p-2" is 0.25, "0x10" fails). Overflow (1e400)
// fails, while underflow (1e-400) succeeds as 0.
TEST(Parse, Floats) {
  struct Case {
    const char* in;
    bool ok;
    double want;
  } cases[] = {
      {.in = "1.5", .ok = true, .want = 1.5},   {"-2", true, -2},     {"+5", true, 5},       {"1e5", true, 1e5},
      {".5", true, 0.5},    {"5.", true, 5},      {"1E-2", true, 0.01},  {"0x1p-2", true, 0.25},
      {"0x10", false, 0},   {"", false, 0},       {" 1", false, 0},      {"1 ", false, 0},
      {"abc", false, 0},    {"1e", false, 0},     {"1e400", false, 0},   {"1e-400", true, 0},
      {"Inf", true, INFINITY}, {"-infinity", true, -INFINITY},           {".", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    double got = 0;
    EXPECT_EQ(ParseFloat64(c.in, &got), c.ok);
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    }
  }
  // NaN is checked apart from the table because it never compares equal, even to itself.
  double nan = 0;
  EXPECT_TRUE(ParseFloat64("NaN", &nan));
  EXPECT_TRUE(std::isnan(nan));
}

// A node's text and string both give "first", the child it was given, while its bytes give "own",
// the value it was made with. A null node gives empty text.
TEST(Conversions, TextAndBytes) {
  Graph ref = Graph::New("own");
  ref.Add("first");
  EXPECT_EQ(_string(Value()), "");
  EXPECT_EQ(_string(Value("x")), "x");
  EXPECT_EQ(_string(Value(Bytes{"b"})), "b");
  EXPECT_EQ(_string(Value(int64_t{-7})), "-7");
  EXPECT_EQ(_string(Value(uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(_string(Value(2.5)), "2.5");
  EXPECT_EQ(_string(Value(true)), "true");
  EXPECT_EQ(_string(Value(ref)), "first");
  EXPECT_EQ(_string(Value(Graph())), "");
  // A string list is written in brackets with its items separated by a blank.
  EXPECT_EQ(_string(Value(Strings{{"a", "b"}})), "[a b]");
  EXPECT_EQ(_string(Value(Error{"boom"})), "boom");
  EXPECT_EQ(_bytes(Value(ref)), "own");
  EXPECT_EQ(_bytes(Value(Graph())), "");
  EXPECT_EQ(_text(Value(ref)), "first");
}

// Integer conversion truncates floats toward zero (2.9 to 2, -2.9 to -2), refuses NaN and text
// with a fraction, and reinterprets the largest uint64 as -1.
TEST(Conversions, Numbers) {
  Graph ref = Graph::New("12");
  ref.Add("x");
  struct Case {
    const char* name;
    Value in;
    bool intOk;
    int64_t i;
    bool floatOk;
    double f;
  } cases[] = {
      {.name = "text int", .in = Value("12"), .intOk = true, .i = 12, .floatOk = true, .f = 12},
      {"text float", Value("2.5"), false, 0, true, 2.5},
      {"float", Value(2.9), true, 2, true, 2.9},
      {"negative float", Value(-2.9), true, -2, true, -2.9},
      {"nan", Value(std::nan("")), false, 0, true, std::nan("")},
      {"uint64 wraps", Value(uint64_t{18446744073709551615u}), true, -1, true, 1.8446744073709552e19},
      {"int8", Value(static_cast<signed char>(-3)), true, -3, true, -3},
      {"bool", Value(true), false, 0, false, 0},
      {"none", Value(), false, 0, false, 0},
      // a node converts by its own value for integers, by its text for floats
      {"node", Value(ref), true, 12, false, 0},
      {"null node", Value(Graph()), false, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [i, iok] = _int64f(c.in);
    EXPECT_EQ(iok, c.intOk);
    if (c.intOk) {
      EXPECT_EQ(i, c.i);
    }
    auto [f, fok] = _float64f(c.in);
    EXPECT_EQ(fok, c.floatOk);
    // A NaN row is checked only for its ok flag, since NaN never equals the expected NaN.
    if (c.floatOk && !std::isnan(c.f)) {
      EXPECT_EQ(f, c.f);
    }
  }
}

// Only the exact texts "true" and "false" count, with no other casing and no "1". Nonzero int64
// and int values are true, while the Int32, unsigned and float values in this table are refused.
TEST(Conversions, Booleans) {
  Graph t = Graph::New("true");
  struct Case {
    const char* name;
    Value in;
    bool ok;
    bool want;
  } cases[] = {
      {.name = "true", .in = Value("true"), .ok = true, .want = true},     {"false", Value("false"), true, false},
      {"True", Value("True"), false, false},   {"1", Value("1"), false, false},
      {"int64", Value(int64_t{3}), true, true}, {"int64 zero", Value(int64_t{0}), true, false},
      {"int", Value(1), true, true},           {"int32", Value::Int32(1), false, false},
      {"uint", Value(1u), false, false},       {"float", Value(1.0), false, false},
      {"bool", Value(false), true, false},     {"node own value", Value(t), true, true},
      {"null node", Value(Graph()), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [b, ok] = _boolf(c.in);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(b, c.want);
  }
}

// number() gives Int64 for integer text. Text that is not integer text, such as "1e5" or "+5",
// parses as a float.
TEST(Conversions, NumberOfText) {
  EXPECT_EQ(number(Value("12")).kind(), Kind::Int64);
  EXPECT_EQ(*number(Value("12")).get<int64_t>(), 12);
  EXPECT_EQ(*number(Value("1e5")).get<double>(), 100000);
  EXPECT_EQ(*number(Value("+5")).get<double>(), 5);
  EXPECT_TRUE(number(Value(" 12")).isNone());  // an integer with a blank: no value, no float
  EXPECT_TRUE(number(Value("   ")).isNone());
  EXPECT_TRUE(number(Value("")).isNone());
  EXPECT_TRUE(number(Value("abc")).isNone());
  // Integer text outside int64 gives no value rather than falling back to a float.
  EXPECT_TRUE(number(Value("99999999999999999999")).isNone());
  EXPECT_EQ(number(Value(2.5f)).kind(), Kind::Float64);
  EXPECT_EQ(number(Value(7)).kind(), Kind::Int64);

  // isInteger allows blanks around an optional minus but refuses a plus sign or a fraction.
  EXPECT_TRUE(isInteger(" \t-12 "));
  EXPECT_FALSE(isInteger(""));
  EXPECT_FALSE(isInteger("  "));
  EXPECT_FALSE(isInteger("+1"));
  EXPECT_FALSE(isInteger("1.0"));
  // isNumber looks only at the start: an optional minus and then a digit, so "1abc" counts.
  EXPECT_TRUE(isNumber("1abc"));
  EXPECT_TRUE(isNumber("-1"));
  EXPECT_FALSE(isNumber("-"));
  EXPECT_FALSE(isNumber("-x"));
  EXPECT_FALSE(isNumber(""));
}

// A Status is looked at through ok(): success never reads as false, nor a failure as true.
static_assert(!std::is_convertible_v<Status, bool>);
static_assert(!std::is_constructible_v<bool, Status>);

// A Status fails when it holds an error at all, even one with empty text. std::nullopt reads as
// success.
TEST(Status, OkAndErrorText) {
  struct Case {
    Status s;
    bool ok;
    std::string text;
  } cases[] = {
      {.s = Status(), .ok = true, .text = ""},
      {Status(std::nullopt), true, ""},
      {Status(Error{"disk full"}), false, "disk full"},
      {Status(std::optional<Error>(Error{""})), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // ok(), errorText() and the presence of error() must agree for each row.
    EXPECT_EQ(c.s.ok(), c.ok);
    EXPECT_EQ(c.s.errorText(), c.text);
    EXPECT_EQ(c.s.error().has_value(), !c.ok);
  }
}

// SameValue compares kind before content: text "1" differs from int 1, and int differs from int64.
// Nodes compare by identity, not by their value.
TEST(SameValue, KindsAndIdentity) {
  Graph a = Graph::New("x");
  EXPECT_TRUE(SameValue(Value("x"), Value("x")));
  EXPECT_FALSE(SameValue(Value("1"), Value(1)));
  EXPECT_FALSE(SameValue(Value(1), Value(int64_t{1})));
  EXPECT_TRUE(SameValue(Value(a), Value(a)));
  EXPECT_FALSE(SameValue(Value(a), Value(Graph::New("x"))));
  EXPECT_TRUE(SameValue(Value(Bytes{"b"}), Value(Bytes{"b"})));
}

}  // namespace
}  // namespace qarn
