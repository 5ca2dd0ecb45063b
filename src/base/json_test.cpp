/*
 * Exercises the JSON writer, reader, look-up, getters and builders, partly with tables of exact
 * texts and partly with random input. The random string tests compare against ReferenceQuote, a
 * separate encoder that leaves UTF-8 decisions to utf8proc, so a mistake in the shared decoder
 * cannot hide on both sides. Generators have fixed seeds, which makes a failure repeatable. Tests
 * share helpers but no state, so they can run in any order.
 */
#include "base/json.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kest {
namespace {

std::string Quote(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

std::string Dbl(double v) {
  std::string out;
  AppendJsonDouble(out, v);
  return out;
}

// A parse failure is recorded but does not stop the test: the caller goes on with a null value.
// Tests that need to look at the failure itself call ParseJson directly.
JsonValue MustParse(std::string_view text) {
  auto v = ParseJson(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().message());
  return v ? std::move(*v) : JsonValue();
}

// ---- Writer byte format ----------------------------------------------------

TEST(JsonWriteTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x01\x1a\x1f", R"("\u0001\u001a\u001f")"},
      {"del\x7f", "\"del\x7f\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays as it is
      // One \ufffd per invalid byte.
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\x80", R"("\ufffd")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},                     // cut short
      {"\xE2\x82" "x", R"("\ufffd\ufffdx")"},                // cut short before ASCII
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                     // overlong '/'
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},           // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},           // surrogate D800
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"}, // above U+10FFFF
      {"\xF5\x80", R"("\ufffd\ufffd")"},
      // Past the 16-byte blocks of the fast scan.
      {std::string(20, 'x') + "<" + std::string(20, 'y') + "\n", "\"" + std::string(20, 'x') + "\\u003c" +
                                                                     std::string(20, 'y') + "\\n\""},
      {std::string(15, 'x') + "\xE2\x80\xA8" + std::string(15, 'y'),
       "\"" + std::string(15, 'x') + "\\u2028" + std::string(15, 'y') + "\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input: " << c.in;
  }
}

// An independent, byte-at-a-time encoder with utf8proc as the UTF-8 oracle.
std::string ReferenceQuote(std::string_view s) {
  // Deliberately plain: one character per round and no block scan. It must stay free of the
  // helpers in json_internal.h, or the comparison would prove nothing.
  std::string out = "\"";
  const char* hex = "0123456789abcdef";
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      utf8proc_int32_t cp = 0;
      auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()) + i,
                                static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
      if (n <= 0) {
        out += "\\ufffd";
        ++i;
      } else if (cp == 0x2028 || cp == 0x2029) {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        i += static_cast<size_t>(n);
      } else {
        out.append(s.substr(i, static_cast<size_t>(n)));
        i += static_cast<size_t>(n);
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out += "\"";
  return out;
}

// Random strings built from pieces that hit every branch at every offset of the
// block scan: plain runs, specials, valid and broken multi-byte sequences.
std::string RandomText(std::mt19937& rng) {
  // The 29-byte piece fills a whole 16-byte block by itself, and the short ones shift what follows
  // to varying offsets. Neighbours can also join up: E2 82 followed by 80 is the valid character
  // U+2080. The expected output therefore has to come from the finished string and not from the
  // single pieces. The NUL is built with a count, since "\0" would become an empty string.
  static const std::vector<std::string> pieces = {
      "a", "bcdefghijklmnopqrstuvwxyz0123", " ", "\"", "\\", "<", ">", "&", "\n", "\x01", "\x7f",
      "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xFF", "\x80",
      "\xE2\x82", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD", std::string(1, '\0'),
  };
  // From no pieces, which gives the empty string, up to 40.
  std::uniform_int_distribution<size_t> len(0, 40), pick(0, pieces.size() - 1);
  std::string s;
  for (size_t n = len(rng); n > 0; --n) s += pieces[pick(rng)];
  return s;
}

TEST(JsonWriteTest, StringMatchesReferenceEncoder) {
  std::mt19937 rng(12345);
  for (int k = 0; k < 3000; ++k) {
    std::string s = RandomText(rng);
    // ASSERT stops at the first mismatch, so one bug does not print thousands of strings.
    ASSERT_EQ(Quote(s), ReferenceQuote(s)) << "input bytes: " << s;
  }
}

// The writer functions append. Clearing the string first would lose "prefix:".
TEST(JsonWriteTest, StringAppendsToExistingText) {
  std::string out = "prefix:";
  AppendJsonString(out, "x<y");
  EXPECT_EQ(out, R"(prefix:"x\u003cy")");
}

TEST(JsonWriteTest, Doubles) {
  struct Case {
    double in;
    std::string want;
  };
  // The cases sit on both sides of the changes in notation: 1e20 is written out while 1e21 takes
  // an exponent, and 1e-6 is written out while 1e-7 takes one. Exponents have a plus sign when
  // positive and no padding zeros. Negative zero keeps its sign. NaN and the infinities have no
  // JSON form and become null. 1152921504606846976 is 2 to the 60th: the shortest digits that read
  // back as the same double are 1152921504606847, and zeros fill the rest.
  const std::vector<Case> cases = {
      {1.0, "1"},
      {0.0, "0"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {1.25e-6, "0.00000125"},
      {1e-7, "1e-7"},
      {-3.5e-9, "-3.5e-9"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      // Shortest digits, not the exact binary value.
      {1152921504606846976.0, "1152921504606847000"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dbl(c.in), c.want) << c.in;
  }
}

TEST(JsonWriteTest, DoublesReadBack) {
  std::mt19937_64 rng(7);
  for (int k = 0; k < 2000; ++k) {
    // Random bit patterns spread over the whole exponent range, including subnormals, which evenly
    // drawn values would hardly reach.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // NaN and infinity are written as null, so they cannot read back.
    if (!std::isfinite(d)) continue;
    std::string text = Dbl(d);
    ASSERT_TRUE(IsJsonNumber(text)) << text;
    auto back = JsonValue::RawNumber(text).AsDouble();
    ASSERT_TRUE(back.has_value()) << text;
    // Compares bits because == would accept 0.0 for -0.0.
    ASSERT_EQ(std::memcmp(&*back, &d, sizeof d), 0) << text;
  }
}

// One call sequence for both layouts, so that a difference in the output can come from the layout
// alone. It has empty and nested containers, a key that needs escaping, the largest 64-bit
// unsigned value and a raw number whose trailing zero must survive. Inside an object, Key comes
// before the value it names.
void WriteSample(JsonWriter& w) {
  w.BeginObject();
  w.Key("a");
  w.Int(-1);
  w.Key("b");
  w.BeginArray();
  w.EndArray();
  w.Key("c");
  w.BeginObject();
  w.EndObject();
  w.Key("d");
  w.BeginArray();
  w.Bool(true);
  w.Null();
  w.Double(2.5);
  w.Uint(18446744073709551615ull);
  w.EndArray();
  w.Key("e<");
  w.BeginObject();
  w.Key("x");
  w.String("y");
  w.Key("n");
  w.RawNumber("1.50");
  w.EndObject();
  w.EndObject();
}

// Both layouts must agree on everything but white space. Empty containers stay on one line even
// when indented, and the space after the colon appears only there.
TEST(JsonWriteTest, CompactAndIndentedLayout) {
  std::string compact;
  JsonWriter c(compact);
  WriteSample(c);
  EXPECT_EQ(compact,
            R"({"a":-1,"b":[],"c":{},"d":[true,null,2.5,18446744073709551615],"e\u003c":{"x":"y","n":1.50}})");

  std::string indented;
  JsonWriter w(indented, true);
  WriteSample(w);
  EXPECT_EQ(indented, R"({
  "a": -1,
  "b": [],
  "c": {},
  "d": [
    true,
    null,
    2.5,
    18446744073709551615
  ],
  "e\u003c": {
    "x": "y",
    "n": 1.50
  }
})");
  // Back at zero once the Begin and End calls balance.
  EXPECT_EQ(w.Depth(), 0u);
}

TEST(JsonWriteTest, RawValueFollowsLayout) {
  const std::string raw = R"( { "k" : [1, "a<b", {}], "e": [ ], "s":"x\"y\u2028" } )";
  std::string compact;
  JsonWriter c(compact);
  c.BeginArray();
  c.RawValue(raw);
  // A second raw value checks that the comma is placed between raw values too.
  c.RawValue("null");
  c.EndArray();
  EXPECT_EQ(compact, R"([{"k":[1,"a\u003cb",{}],"e":[],"s":"x\"y\u2028"},null])");

  std::string indented;
  JsonWriter w(indented, true);
  w.BeginObject();
  w.Key("raw");
  w.RawValue(raw);
  w.EndObject();
  EXPECT_EQ(indented, R"({
  "raw": {
    "k": [
      1,
      "a\u003cb",
      {}
    ],
    "e": [],
    "s": "x\"y\u2028"
  }
})");
}

// ---- Reader ----------------------------------------------------------------

TEST(JsonReadTest, RoundTripsCompactText) {
  const std::vector<std::string> texts = {
      "null",
      "true",
      R"("x")",
      "-0",
      "[]",
      "{}",
      R"([1,2.5,-3e+7,1E-2,0.000001,10000000000000000000000,1.50])",
      R"({"a":{"b":[{"c":null}],"d":"e\u0026\"\\\n"},"a":2,"":false})",
      "\"\xE2\x82\xAC\xF0\x9F\x98\x80\"",
  };
  for (const auto& t : texts) {
    EXPECT_EQ(WriteJson(MustParse(t)), t);
  }
}

TEST(JsonReadTest, DecodesEscapesAndWhiteSpace) {
  // After C++ unescaping the parser sees the eight short escapes, hex digits in both cases, and a
  // surrogate pair. White space of all four kinds surrounds the value.
  JsonValue v = MustParse(" \t\r\n{ \"s\" : \"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\u20AC\\ud83d\\ude00\" } \n");
  EXPECT_EQ(v.GetString("s"), "\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(JsonReadTest, BadTextBecomesReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"\"a\xFF" "b\"", "a" + fffd + "b"},
      {"\"\xE2\x82\"", fffd + fffd},
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},
      {"\"\xC0\xAF\"", fffd + fffd},
      {R"("\ud800")", fffd},
      {R"("\ud800x")", fffd + "x"},
      {R"("\udc00")", fffd},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
      {R"("\udc00\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustParse(c.in).AsString(), c.want) << c.in;
  }
  // Keys are read the same way.
  JsonValue v = MustParse("{\"k\xFF\":1}");
  EXPECT_EQ(v.Members().at(0).name, "k" + fffd);
}

TEST(JsonReadTest, RandomBytesInStringsMatchReference) {
  std::mt19937 rng(99);
  for (int k = 0; k < 2000; ++k) {
    std::string s = RandomText(rng);
    // Write it with the reference encoder, then read it back: every valid
    // character comes back, every invalid byte as U+FFFD.
    std::string quoted = ReferenceQuote(s);
    auto v = ParseJson(quoted);
    ASSERT_TRUE(v.has_value()) << quoted;
    std::string want;
    // Walks the original string and not the quoted one, so the expected text does not depend on
    // how the encoder escaped it.
    for (size_t i = 0; i < s.size();) {
      utf8proc_int32_t cp = 0;
      auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()) + i,
                                static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
      if (n <= 0) {
        want += "\xEF\xBF\xBD";
        ++i;
      } else {
        want.append(s, i, static_cast<size_t>(n));
        i += static_cast<size_t>(n);
      }
    }
    ASSERT_EQ(v->AsString(), want) << quoted;
    // And raw (unescaped) invalid bytes in the input are replaced the same way.
    std::string raw = "\"";
    for (char c : s) {
      // Left unescaped, a quote would end the string early, a backslash would start an escape and
      // a control byte is an error, so these are dropped.
      if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) raw.push_back(c);
    }
    raw += "\"";
    ASSERT_TRUE(ParseJson(raw).has_value()) << raw;
  }
}

TEST(JsonReadTest, NumbersKeepTheirText) {
  // The integers sit at the edges: the largest int64 and the value after it, the smallest int64,
  // and 2 to the 64th, which is one more than uint64 can hold.
  JsonValue v = MustParse(R"([1.50, 10000000000000000000000, -0, 1E+2, 9223372036854775807,
      9223372036854775808, -9223372036854775808, 18446744073709551616, 1e400, -1e-400, 2.5])");
  const JsonArray& a = v.Items();
  // Must be an ASSERT, because the indexes below rely on the size.
  ASSERT_EQ(a.size(), 11u);
  EXPECT_EQ(a[0].Text(), "1.50");
  EXPECT_EQ(a[1].Text(), "10000000000000000000000");
  EXPECT_EQ(a[3].Text(), "1E+2");

  EXPECT_EQ(a[0].AsInt64(), std::nullopt);  // not an integer
  EXPECT_EQ(a[0].AsDouble(), 1.5);
  EXPECT_EQ(a[1].AsInt64(), std::nullopt);  // out of range
  EXPECT_EQ(a[1].AsDouble(), 1e22);
  EXPECT_EQ(a[2].AsInt64(), 0);
  // The minus sign alone rules out an unsigned reading, although the value is zero.
  EXPECT_EQ(a[2].AsUint64(), std::nullopt);
  // An exponent makes it a non-integer for AsInt64, even though 1E+2 equals 100.
  EXPECT_EQ(a[3].AsInt64(), std::nullopt);
  EXPECT_EQ(a[3].AsDouble(), 100.0);
  EXPECT_EQ(a[4].AsInt64(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(a[5].AsInt64(), std::nullopt);
  EXPECT_EQ(a[5].AsUint64(), 9223372036854775808ull);
  EXPECT_EQ(a[6].AsInt64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(a[7].AsUint64(), std::nullopt);
  EXPECT_EQ(a[8].AsDouble(), std::nullopt);  // overflow
  auto tiny = a[9].AsDouble();               // underflow reads as zero
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(*tiny, 0.0);
  // Plain equality cannot tell -0.0 from 0.0, hence signbit.
  EXPECT_TRUE(std::signbit(*tiny));
  EXPECT_EQ(a[10].AsInt64(), std::nullopt);

  // Anything but a number has no number text.
  EXPECT_EQ(MustParse(R"("12")").Text(), "");
  // A string of digits is not converted to a number.
  EXPECT_EQ(MustParse(R"("12")").AsInt64(), std::nullopt);
}

TEST(JsonReadTest, Errors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Messages are compared in full, so any change of wording shows up here. Input that ends too
  // soon gives one fixed text, whatever was being read. A stray byte is named together with what
  // was expected at that point. "01" and "truex" fail late: the 0 and the true are complete
  // values, and the next byte is one too many. The byte order mark fails on its first byte, 0xEF,
  // which the message shows as the character U+00EF, encoded as C3 AF.
  const std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[,1]", "invalid character ',' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({1:2})", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {"1 2", "invalid character '2' after top-level value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"truex", "invalid character 'x' after top-level value"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "unexpected end of JSON input"},
      {"fals3", "invalid character '3' in literal false (expecting 'e')"},
      {R"("a\qb")", "invalid character 'q' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"1e+", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto v = ParseJson(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().message(), c.want) << c.in;
  }
}

TEST(JsonReadTest, FirstValueOnly) {
  // Text behind the first value is not looked at, so the garbage here is no error.
  size_t consumed = 0;
  auto v = ParseFirstJsonValue(R"(  {"a":[1]} trailing {garbage)", &consumed);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(WriteJson(*v), R"({"a":[1]})");
  // Two leading spaces plus the nine bytes of the value; the space behind it is not counted.
  EXPECT_EQ(consumed, 11u);

  v = ParseFirstJsonValue("123abc", &consumed);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Text(), "123");
  // The number ends at the first byte that cannot continue it. No separator is required.
  EXPECT_EQ(consumed, 3u);

  v = ParseFirstJsonValue("42");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Text(), "42");

  struct Case {
    std::string in;
    std::string want;
  };
  // "EOF" is kept for input without a value, so a caller can tell a clean end from a value cut off
  // in the middle. Other errors read the same as in ParseJson.
  const std::vector<Case> cases = {
      {"", "EOF"},
      {" \n ", "EOF"},
      {"[1,", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
  };
  for (const auto& c : cases) {
    auto r = ParseFirstJsonValue(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
  }
}

// Nested(2, false) gives [[1]], and Nested(2, true) gives {"a":{"a":1}}. The innermost 1 does not
// count towards the depth.
std::string Nested(size_t depth, bool objects) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += objects ? "{\"a\":" : "[";
  s += "1";
  for (size_t i = 0; i < depth; ++i) s += objects ? "}" : "]";
  return s;
}

TEST(JsonReadTest, DepthIsCapped) {
  for (bool objects : {false, true}) {
    // At the cap: parses, and can be copied, compared, written and destroyed
    // without running out of stack.
    std::string text = Nested(kJsonMaxDepth, objects);
    auto v = ParseJson(text);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    JsonValue copy = *v;
    EXPECT_TRUE(copy == *v);
    EXPECT_EQ(WriteJson(copy), text);
    // Takes the sorting route at full depth as well. With one member per object the order cannot
    // change, so the text stays equal.
    EXPECT_EQ(WriteJson(copy, {.sort_keys = true}), text);

    auto deeper = ParseJson(Nested(kJsonMaxDepth + 1, objects));
    ASSERT_FALSE(deeper.has_value());
    EXPECT_NE(deeper.error().message().find("exceeded max depth"), std::string::npos);
  }
  // Far deeper input fails the same way, without recursion.
  auto v = ParseJson(std::string(1000000, '['));
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "invalid character '[' exceeded max depth");
}

// Indentation grows two spaces a level up to kJsonMaxIndentLevels and no further,
// whichever way the value reaches the writer; the text still reads back the same.
TEST(JsonWriteTest, IndentStopsGrowingPastTheDeepestLevel) {
  const size_t cap = kJsonMaxIndentLevels;
  // Two levels past the cap, enough to show that the indentation has stopped growing and not just
  // slowed.
  const size_t depth = cap + 2;
  std::string want;
  // Builds the expected text by hand: level 0 has no spaces, level 1 has two, and from level cap
  // on the count stays at 2 * cap.
  for (size_t level = 0; level < depth; ++level) want += std::string(2 * std::min(level, cap), ' ') + "[\n";
  want += std::string(2 * cap, ' ') + "1";
  // The test before the decrement lets the unsigned counter run from depth - 1 down to 0 without
  // wrapping.
  for (size_t level = depth; level-- > 0;) want += "\n" + std::string(2 * std::min(level, cap), ' ') + "]";

  auto v = ParseJson(Nested(depth, false));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(WriteJson(*v, {.indent = true}), want);
  std::string raw;
  JsonWriter w(raw, true);
  // The raw route must give the same layout as the parsed value above.
  w.RawValue(Nested(depth, false));
  EXPECT_EQ(raw, want);

  // As deep as the reader takes: about as large as the compact text, not
  // 2 × depth spaces on each of its lines.
  const std::string text = Nested(kJsonMaxDepth, true);
  auto deep = ParseJson(text);
  ASSERT_TRUE(deep.has_value());
  const std::string indented = WriteJson(*deep, {.indent = true, .sort_keys = true});
  // There are about two lines per level, an opening and a closing one, and a line has at most 2 *
  // cap spaces and fewer than 8 other bytes. Without the cap the size would grow with the square
  // of the depth.
  EXPECT_LT(indented.size(), 2 * (2 * cap + 8) * kJsonMaxDepth);
  auto back = ParseJson(indented);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == *deep);
}

// ---- Look-up and getters ---------------------------------------------------

TEST(JsonLookupTest, ExactThenCaseInsensitiveLastWins) {
  // Four spellings of one key with different values, so the result shows which member was picked.
  // An exact match wins over a folded one wherever it stands, and among equals the last one wins:
  // "Name" finds "a" although later keys fold to it.
  JsonValue v = MustParse(R"({"Name":"a","name":"b","NAME":"c","name":"d","Other":1,"other":2})");
  EXPECT_EQ(v.Find("name")->AsString(), "d");  // last exact
  EXPECT_EQ(v.Find("nAmE")->AsString(), "d");  // no exact: last folded match
  EXPECT_EQ(v.Find("Name")->AsString(), "a");
  EXPECT_EQ(v.FindExact("nAmE"), nullptr);
  EXPECT_EQ(v.FindExact("NAME")->AsString(), "c");
  EXPECT_EQ(v.Find("OTHER")->Text(), "2");
  EXPECT_EQ(v.Find("missing"), nullptr);
  // A prefix of a key is not a match.
  EXPECT_EQ(v.Find("nam"), nullptr);
  // Letters only: '@' and '`' differ from 'a' by the case bit but do not match it.
  EXPECT_EQ(MustParse(R"({"@":1})").Find("`"), nullptr);
  // Not an object: nothing to find.
  EXPECT_EQ(MustParse("[1]").Find("0"), nullptr);
}

TEST(JsonLookupTest, UnicodeSimpleFolding) {
  // Simple folding maps one character to one character. That joins the Kelvin sign with k and the
  // two sigmas, but turning the sharp s into "ss" would change the length and is not done, so
  // "strasse" gets the fallback.
  JsonValue v = MustParse(R"({"Stra\u00dfe":1,"\u00c4rger":2,"\u212a":3,"\u03a3":4})");
  EXPECT_EQ(v.GetInt("STRA\xC3\x9F" "E"), 1);  // ß has no simple upper case; the rest folds
  EXPECT_EQ(v.GetInt("\xC3\xA4RGER"), 2);      // ä / Ä
  EXPECT_EQ(v.GetInt("k"), 3);                 // Kelvin sign folds with k
  EXPECT_EQ(v.GetInt("\xCF\x83"), 4);          // σ / Σ
  EXPECT_EQ(v.GetInt("strasse", -1), -1);      // no full folding
}

TEST(JsonLookupTest, GettersTreatNullAsAbsent) {
  // Covers a usable member of each kind, a null member for each kind of getter, and values that
  // exist but do not fit the type asked for.
  JsonValue v = MustParse(R"({
    "s": "text", "n": 42, "neg": -5, "f": 2.5, "big": 1e400, "b": true,
    "arr": [1, 2], "obj": {"inner": "x"},
    "ns": null, "nn": null, "nb": null, "na": null, "no": null
  })");
  EXPECT_EQ(v.GetString("s"), "text");
  EXPECT_EQ(v.GetString("S"), "text");
  EXPECT_EQ(v.GetInt("n"), 42);
  EXPECT_EQ(v.GetUint("n"), 42u);
  EXPECT_EQ(v.GetDouble("f"), 2.5);
  EXPECT_EQ(v.GetDouble("n"), 42.0);
  EXPECT_TRUE(v.GetBool("b"));
  EXPECT_EQ(v.GetArray("arr").size(), 2u);
  EXPECT_EQ(v.GetObject("obj").GetString("inner"), "x");

  // null members: absent.
  EXPECT_NE(v.Find("ns"), nullptr);
  EXPECT_EQ(v.Get("ns"), nullptr);
  EXPECT_EQ(v.GetString("ns"), "");
  EXPECT_EQ(v.GetInt("nn", 7), 7);
  EXPECT_TRUE(v.GetBool("nb", true));
  EXPECT_TRUE(v.GetArray("na").empty());
  EXPECT_EQ(v.GetObject("no").Size(), 0u);
  EXPECT_TRUE(v.GetObject("no").IsObject());

  // Members of another kind give the fallback.
  EXPECT_EQ(v.GetString("n"), "");
  // Besides wrong kinds, numbers that do not fit also give the fallback: 2.5 is no integer, -5 is
  // not unsigned, and 1e400 overflows a double.
  EXPECT_EQ(v.GetInt("s", -1), -1);
  EXPECT_EQ(v.GetInt("f", -1), -1);
  EXPECT_EQ(v.GetUint("neg", 9), 9u);
  EXPECT_EQ(v.GetDouble("big", -1), -1);
  EXPECT_FALSE(v.GetBool("s"));
  EXPECT_TRUE(v.GetArray("obj").empty());
  EXPECT_EQ(v.GetObject("arr").GetString("x"), "");
  // Two missing levels in a row still end in the fallback.
  EXPECT_EQ(v.GetObject("missing").GetObject("deeper").GetInt("x", 3), 3);
}

TEST(JsonLookupTest, StrictReadersRefuseOtherKinds) {
  // Unlike the getters, these readers report a wrong kind as an error. A missing or null member is
  // a success that leaves the output alone, so a caller can fill in defaults beforehand.
  const JsonValue v = MustParse(R"({"s": "text", "b": true, "n": 42, "f": 2.5, "big": 1e30, "a": ["x", 1],
                                    "o": {}, "null": null})");
  // What each reader makes of each member: its value, or the error (and out kept).
  struct Case {
    std::string name, want;
  };
  const Case strings[] = {{"s", "text"},
                          {"S", "text"},
                          {"missing", "kept"},
                          {"null", "kept"},
                          {"n", "n: expected string, got number"},
                          {"o", "o: expected string, got object"}};
  for (const Case& c : strings) {
    SCOPED_TRACE(c.name);
    std::string out = "kept";
    Status s = ReadJsonMember(v, c.name, &out);
    EXPECT_EQ(s ? out : s.error().message(), c.want);
    // A failed read must not have changed the output either.
    if (!s) EXPECT_EQ(out, "kept");
  }
  const Case bools[] = {{"b", "true"}, {"null", "kept"}, {"s", "s: expected bool, got string"}};
  for (const Case& c : bools) {
    SCOPED_TRACE(c.name);
    // Starts as false, so "kept" here stands for a value that is still false; the one readable
    // member is true.
    bool out = false;
    Status s = ReadJsonMember(v, c.name, &out);
    EXPECT_EQ(s ? (out ? "true" : "kept") : s.error().message(), c.want);
  }
  const Case integers[] = {{"n", "42"},
                           {"null", "kept"},
                           {"f", "f: expected integer, got number"},
                           {"big", "big: expected integer, got number"},
                           {"s", "s: expected integer, got string"}};
  for (const Case& c : integers) {
    SCOPED_TRACE(c.name);
    // -1 marks an untouched output, which works because no member holds that value.
    int64_t out = -1;
    Status s = ReadJsonMember(v, c.name, &out);
    EXPECT_EQ(s ? (out == -1 ? "kept" : std::to_string(out)) : s.error().message(), c.want);
  }
  const Case arrays[] = {{"a", "2 items"}, {"null", "kept"}, {"b", "b: expected array, got bool"}};
  for (const Case& c : arrays) {
    SCOPED_TRACE(c.name);
    // The reader hands out a pointer to the array. Null shows that nothing was stored.
    const JsonArray* out = nullptr;
    Status s = ReadJsonMember(v, c.name, &out);
    EXPECT_EQ(s ? (out ? std::to_string(out->size()) + " items" : "kept") : s.error().message(), c.want);
  }
}

// ---- Writing values back ---------------------------------------------------

TEST(JsonValueWriteTest, SortedIndentedKeepsNumberText) {
  // The input has "b" twice. Sorted output keeps the last one, 2, and the object under the first
  // disappears. Sorting reaches the object inside the array, but array elements themselves stay in
  // order. The empty key sorts first.
  JsonValue v = MustParse(
      R"({"z":1.50,"b":{"y":10000000000000000000000,"x":null,"Y":[]},"a":[{"d":1,"c":2}],"b":2,"":"<>"})");
  EXPECT_EQ(WriteJson(v, {.indent = true, .sort_keys = true}), R"({
  "": "\u003c\u003e",
  "a": [
    {
      "c": 2,
      "d": 1
    }
  ],
  "b": 2,
  "z": 1.50
})");
  // Without sorting: input order, duplicates included.
  EXPECT_EQ(WriteJson(v),
            R"({"z":1.50,"b":{"y":10000000000000000000000,"x":null,"Y":[]},"a":[{"d":1,"c":2}],"b":2,"":"\u003c\u003e"})");
}

TEST(JsonValueWriteTest, StreamingWriterEmbedsValues) {
  JsonValue args = MustParse(R"({"q":"x","k":[3,1]})");
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("args");
  // The second argument asks for sorted keys, so k comes before q here. The outer object keeps the
  // order of the calls, and the comma before "n" shows that the writer counts the embedded value
  // as a member.
  w.Value(args, true);
  w.Key("n");
  w.Int(1);
  w.EndObject();
  EXPECT_EQ(out, R"({"args":{"k":[3,1],"q":"x"},"n":1})");
}

// ---- Building --------------------------------------------------------------

TEST(JsonBuildTest, ObjectsAndArrays) {
  JsonValue result = JsonValue::Object().Set("ok", true).Set("items", JsonValue::Array().Push(1).Push("two"));
  // One member per kind of source value. The string literal has to arrive as a string and not as a
  // bool, nullptr becomes null, NaN is written as null, and the raw number keeps its "1.0".
  JsonValue msg = JsonValue::Object()
                      .Set("jsonrpc", "2.0")
                      .Set("id", int64_t{7})
                      .Set("result", std::move(result))
                      .Set("ratio", 0.25)
                      .Set("big", std::numeric_limits<uint64_t>::max())
                      .Set("nan", std::nan(""))
                      .Set("raw", JsonValue::RawNumber("1.0"))
                      .Set("none", nullptr);
  EXPECT_EQ(WriteJson(msg),
            R"({"jsonrpc":"2.0","id":7,"result":{"ok":true,"items":[1,"two"]},"ratio":0.25,)"
            R"("big":18446744073709551615,"nan":null,"raw":1.0,"none":null})");

  // Set replaces the last exact match in place; Erase removes all.
  msg.Set("id", 8);
  EXPECT_EQ(msg.GetInt("id"), 8);
  // Still at index 1, behind "jsonrpc": replacing a value must not move the member to the end.
  EXPECT_EQ(msg.Members()[1].name, "id");
  EXPECT_EQ(msg.Erase("none"), 1u);
  EXPECT_EQ(msg.Erase("none"), 0u);
  EXPECT_EQ(msg.Find("none"), nullptr);

  // Set and Push turn other kinds into an object or array.
  JsonValue s = "text";
  // The old text is discarded, since a string cannot hold members.
  s.Set("k", 1);
  EXPECT_EQ(WriteJson(s), R"({"k":1})");
  // A default value is null and turns into an array on the first Push.
  JsonValue n;
  n.Push(nullptr);
  EXPECT_EQ(WriteJson(n), "[null]");

  // Mutable look-up edits in place.
  JsonValue cfg = MustParse(R"({"mcpServers":{"other":{}}})");
  // On a non-const value the look-up returns a pointer that can be written through. The new key
  // goes behind the existing ones.
  cfg.FindExact("mcpServers")->Set("kest", JsonValue::Object().Set("command", "/bin/kest"));
  EXPECT_EQ(WriteJson(cfg), R"({"mcpServers":{"other":{},"kest":{"command":"/bin/kest"}}})");
}

// C++ converts pointers to bool implicitly, so passing the result of Find by mistake, without the
// star, could otherwise compile and store true.
static_assert(!std::is_constructible_v<JsonValue, const JsonValue*>,
              "a pointer must not turn into a bool value");

TEST(JsonBuildTest, CopiesAreIndependent) {
  JsonValue a = MustParse(R"({"x":[1,{"y":2}]})");
  JsonValue b = a;
  EXPECT_TRUE(a == b);
  // Edits two levels down, where a copy that shared its children would change the original too.
  b.Find("x")->MutableItems()->at(1).Set("y", 3);
  EXPECT_FALSE(a == b);
  EXPECT_EQ(WriteJson(a), R"({"x":[1,{"y":2}]})");
  a = b;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(MustParse("1.0") == MustParse("1"));  // number text counts
  // Member order counts in a comparison, so the same pairs in another order are unequal.
  EXPECT_FALSE(MustParse(R"({"a":1,"b":2})") == MustParse(R"({"b":2,"a":1})"));
}

TEST(JsonNumberTest, Grammar) {
  // The whole text must be one number: a leading zero, a plus sign in front, a missing digit on
  // either side of the point and a trailing space are each refused.
  for (const char* ok : {"0", "-0", "1", "10", "1.5", "-1.0e10", "1E+2", "2e-3"}) {
    EXPECT_TRUE(IsJsonNumber(ok)) << ok;
  }
  for (const char* bad : {"", "-", "01", "1.", ".5", "+1", "1e", "1e+", "0x10", "NaN", "1 "}) {
    EXPECT_FALSE(IsJsonNumber(bad)) << bad;
  }
}

}  // namespace
}  // namespace kest
