/*
 * Checks the JSON library by feeding tables of inputs to encoding, parsing and member reading,
 * then comparing the exact text, value or error message that comes back. Most parsing and building
 * tests return to text through MustEncode, so a wrong encoder can make them fail too. The
 * streaming tests run the same input through the streamed and the plain call and require equal
 * results, which ties the two paths together without a second list of expected texts. Record
 * reading is tested through a small family of decoders defined near the end, whose nested calls
 * build the dotted paths seen in type errors.
 */
#include "core/base/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qob::base::json {
namespace {

// The two option sets differ only in HTML escaping. Both turn indentation off, so that an expected
// text fits on one line; a call without options gets the indented form.
constexpr EncodeOptions kCompact{.escape_html = true, .indent = false};
constexpr EncodeOptions kCompactNoHTML{.escape_html = false, .indent = false};

// Fails the test without stopping it, because a function that returns a value cannot use the
// ASSERT macros. The empty string returned after a failure then also fails the caller's
// comparison, since no JSON value encodes to an empty text. The message after EXPECT_TRUE is built
// only on failure, so error() is not asked of a successful result.
std::string MustEncode(const Value& v, const EncodeOptions& options = {}) {
  Result<std::string> out = Encode(v, options);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : std::string();
}

// Gives a null value when the text does not parse. The test is already marked as failed by then,
// but the caller goes on and works with that null.
Value MustParse(std::string_view text) {
  Result<Value> v = Parse(text);
  EXPECT_TRUE(v) << text << ": " << v.error().message();
  return v ? *v : Value();
}

// ---- Encode ----

TEST(Encode, StringEscaping) {
  struct Case {
    std::string_view text;
    std::string_view html;     // with escape_html
    std::string_view no_html;  // without
  };
  const Case cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")",
       R"("<a href=\"x\">&</a>")"},
      {"\u2028\u2029", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"a\xffz", R"("a\ufffdz")", R"("a\ufffdz")"},
      {"\xe6\x97", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},  // truncated: each byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {std::string_view("\x00\x01\x08\x0c\x1f\n\r\t", 8),
       R"("\u0000\u0001\u0008\u000c\u001f\n\r\t")", R"("\u0000\u0001\u0008\u000c\u001f\n\r\t")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},  // DEL is written as it is
      {"\\\"/", R"("\\\"/")", R"("\\\"/")"},
      {"é日本😀", R"("é日本😀")", R"("é日本😀")"},
      {"\ufffd", "\"\ufffd\"", "\"\ufffd\""},  // a real U+FFFD stays
  };
  for (const Case& c : cases) {
    // The copy keeps the full length of the view, which matters for the case that begins with a
    // NUL byte. That case gives its length of 8 explicitly, as a plain literal would end at the
    // first NUL and be empty.
    const Value v = std::string(c.text);
    EXPECT_EQ(MustEncode(v, kCompact), c.html) << testing::PrintToString(c.text);
    EXPECT_EQ(MustEncode(v, kCompactNoHTML), c.no_html) << testing::PrintToString(c.text);
  }
}

TEST(Encode, KeysAreEscapedAndKeepTheirOrder) {
  Value v = Value::object();
  v["z<"] = 1;
  v["a\xff"] = 2;
  v["m"] = 3;
  EXPECT_EQ(MustEncode(v, kCompact), R"({"z\u003c":1,"a\ufffd":2,"m":3})");
  EXPECT_EQ(MustEncode(v, kCompactNoHTML), R"({"z<":1,"a\ufffd":2,"m":3})");
}

TEST(Encode, Floats) {
  struct Case {
    double value;
    std::string_view text;
  };
  // The cases sit on both sides of the two switches to exponent form: 0.000001 is written plainly
  // but 1e-7 is not, and 1e20 is written with all its 21 digits but 1e21 is not. A positive
  // exponent carries a plus sign and a small one has no leading zero. Two to the 64th has the
  // shortest digits 18446744073709552, 17 of them, and three zeros fill it up to
  // 18446744073709552000. Negative zero keeps its sign.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {123456789.0, "123456789"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},  // shortest digits, zero padded
      {18446744073709551616.0, "18446744073709552000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustEncode(Value(c.value)), c.text) << c.text;
  }
}

// The extremes of both integer kinds show that integers do not pass through a double: the largest
// uint64_t would then come out as 18446744073709552000, as it does in the float cases.
TEST(Encode, Integers) {
  EXPECT_EQ(MustEncode(Value(int64_t{0})), "0");
  EXPECT_EQ(MustEncode(Value(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(MustEncode(Value(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
}

TEST(Encode, RefusesNaNAndInfinities) {
  struct Case {
    double value;
    std::string_view message;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    Value v = Value::object();
    // The bad float is the second element of an array inside an object, so the error has to travel
    // out through two containers after part of the text has been made. The message names the float
    // only, not where it was.
    v["list"] = Value::array({1, c.value});
    Result<std::string> out = Encode(v);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.message);
  }
}

// Empty containers stay on one line even with indentation on. Null, false and empty members are
// all written: leaving members out is the work of PutIfNotEmpty while a value is built, not of
// Encode.
TEST(Encode, NullAndEmptyContainers) {
  Value v = Value::object();
  v["absent"] = nullptr;
  v["empty"] = Value::array();
  v["none"] = Value::object();
  v["flag"] = false;
  EXPECT_EQ(MustEncode(v),
            "{\n"
            "  \"absent\": null,\n"
            "  \"empty\": [],\n"
            "  \"none\": {},\n"
            "  \"flag\": false\n"
            "}");
  EXPECT_EQ(MustEncode(Value(nullptr)), "null");
  EXPECT_EQ(MustEncode(Value::array()), "[]");
  EXPECT_EQ(MustEncode(Value::object()), "{}");
}

TEST(Encode, IndentsNestedValues) {
  Value file1 = Value::object();
  file1["path"] = "a";
  file1["size"] = 1;
  Value file2 = Value::object();
  file2["path"] = "b";
  file2["size"] = 2;
  Value nested = Value::object();
  // Puts a scalar, a filled array and an empty object side by side in one array, so that the
  // expected text shows a nested array opening its own level while the empty object does not.
  nested["k"] = Value::array({1, Value::array({2, 3}), Value::object()});
  Value v = Value::object();
  v["name"] = "x";
  v["files"] = Value::array({file1, file2});
  v["nested"] = nested;

  EXPECT_EQ(MustEncode(v),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"path\": \"a\",\n"
            "      \"size\": 1\n"
            "    },\n"
            "    {\n"
            "      \"path\": \"b\",\n"
            "      \"size\": 2\n"
            "    }\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"k\": [\n"
            "      1,\n"
            "      [\n"
            "        2,\n"
            "        3\n"
            "      ],\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(MustEncode(v, kCompact),
            R"({"name":"x","files":[{"path":"a","size":1},{"path":"b","size":2}],)"
            R"("nested":{"k":[1,[2,3],{}]}})");
}

// ---- Parse and Compact ----

TEST(Parse, NumbersKeepTheirKind) {
  // The kind is fixed by how the number is written: 1e3 is a float although its value is whole,
  // and so is encoded again as 1000. The largest uint64_t survives because numbers without a sign
  // are held unsigned. For -2 both checks are needed, since is_number_integer is also true of
  // unsigned numbers.
  Value v = MustParse(R"( {"a": [1, -2, 3.5, 1e3, 18446744073709551615, true, null, "x"]} )");
  const Value& a = v["a"];
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_TRUE(a[1].is_number_integer() && !a[1].is_number_unsigned());
  EXPECT_TRUE(a[2].is_number_float());
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_EQ(a[4].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(MustEncode(v, kCompact), R"({"a":[1,-2,3.5,1000,18446744073709551615,true,null,"x"]})");
}

TEST(Parse, Errors) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // An offset counts the bytes read up to and including the offending one. In "{} x" the x has
  // index 3 and is reported at offset 4. When the input ends too early the offset is its length,
  // as with 3 for "tru", and for a number that overflows it is the end of the number.
  const Case cases[] = {
      {"",
       "json: syntax error at offset 0: unexpected end of input; expected '[', '{', or a literal"},
      {"{} x", "json: syntax error at offset 4: invalid literal; expected end of input"},
      {"[1 2]", "json: syntax error at offset 4: unexpected number literal; expected ']'"},
      {"{\"a\":1,}", "json: syntax error at offset 8: unexpected '}'; expected string literal"},
      {"tru", "json: syntax error at offset 3: invalid literal"},
      {"\"\xff\"", "json: syntax error at offset 2: invalid string: ill-formed UTF-8 byte"},
      {"\xef\xbb\xbf{}", "json: syntax error at offset 1: unexpected byte order mark"},
      {"1e999", "json: number overflow parsing '1e999' at offset 5"},
  };
  for (const Case& c : cases) {
    Result<Value> v = Parse(c.text);
    ASSERT_FALSE(v) << testing::PrintToString(c.text);
    EXPECT_EQ(v.error().message(), c.message) << testing::PrintToString(c.text);
  }
}

TEST(Parse, LimitsNesting) {
  // Arrays and objects count alike, under every option.
  const auto arrays = [](std::size_t depth) {
    // The innermost array is empty, so depth is exactly the number of containers open at once. The
    // object maker instead ends in the number 0, which adds no level.
    return std::string(depth, '[') + std::string(depth, ']');
  };
  const auto objects = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    return text + "0" + std::string(depth, '}');
  };
  using Maker = std::function<std::string(std::size_t)>;
  for (const Maker& make : {Maker(arrays), Maker(objects)}) {
    // The second set of options turns on the duplicate check. The member name a recurs at each
    // level of the object text, but in a different object, so it must not be refused there.
    for (ParseOptions options : {ParseOptions{}, ParseOptions{.unique = true, .whole = false}}) {
      const auto parse = [&](std::string_view text) { return Parse(text, options); };
      const std::string ok = make(64);
      Result<Value> v = parse(ok);
      ASSERT_TRUE(v) << v.error().message();
      // The makers write no white space, so the compact text must equal the input. This shows that
      // all 64 levels were kept and not merely accepted.
      EXPECT_EQ(MustEncode(*v, kCompact), ok);
      // 30,000 levels are refused as early as 65 are, without recursion.
      for (std::size_t depth : {65, 30000}) {
        Result<Value> refused = parse(make(depth));
        ASSERT_FALSE(refused) << depth;
        EXPECT_EQ(refused.error().message(), "json: exceeded max depth");
      }
    }
  }
}

TEST(Parse, UniqueRefusesAMemberNamedTwice) {
  struct Case {
    std::string_view text;
    std::string_view message;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"token":"wrong","token":"t"})", R"(json: duplicate member "token")"},
      {R"({"token":"wrong","Token":"t"})", R"(json: duplicate member "Token")"},
      {R"({"k":1,"\u212a":2})", "json: duplicate member \"\u212a\""},  // Kelvin sign
      {R"({"a":{"b":1,"B":2}})", R"(json: duplicate member "B")"},
      {R"([{"a":1},{"a":2}])", ""},  // one name in two objects
      {R"({"a":{"a":1},"b":[{"a":2}]})", ""},
      {R"({"a":1,"ab":2})", ""},
  };
  for (const Case& c : cases) {
    // Only unique is set, so whole keeps its default of true and these texts must still hold
    // exactly one value.
    Result<Value> v = Parse(c.text, {.unique = true});
    if (c.message.empty()) {
      EXPECT_TRUE(v) << c.text << ": " << v.error().message();
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().message(), c.message) << c.text;
    }
    // Parse keeps the last value.
    EXPECT_TRUE(Parse(c.text)) << c.text;
  }
}

// With whole off, even the words that are not JSON after the first value do no harm, because they
// are not parsed. The first value itself must still be complete: the text that breaks off after
// the colon fails under the same option.
TEST(Parse, NotWholeReadsTheFirstValue) {
  Result<Value> v = Parse(R"({"a":1} {"a":2} not json)", {.whole = false});
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(MustEncode(*v, kCompact), R"({"a":1})");
  EXPECT_FALSE(Parse(R"({"a":1} {"a":2})"));
  EXPECT_FALSE(Parse(R"({"a":)", {.whole = false}));
}

// A reader of text in pieces of at most size bytes.
ReadFunc PiecesOf(std::string_view text, std::size_t size) {
  return [text, size, at = std::size_t{0}](char* buf, std::size_t room) mutable {
    // The smallest of the piece size, the room in the buffer and the bytes left is copied. Once
    // the text is used up this is 0, which tells the parser that the text has ended.
    const std::size_t n = std::min({size, room, text.size() - at});
    std::copy_n(text.data() + at, n, buf);
    at += n;
    return Result<std::size_t>(n);
  };
}

// A reader's error ends the text and is the parse's, wherever it comes.
TEST(Parse, ReaderErrorsAreReturnedAsTheyAre) {
  const std::string text = R"({"a":[1,2,3],"b":"x"})";
  const ArraySink sink{.wants = [](std::string_view) { return true; },
                       .begin = [](std::string_view) {},
                       .element = [](std::string_view, const Value&) {}};
  // The cuts fall before the first byte, just inside the first member name, after the digit 2
  // within the array the sink takes, and after the complete object. The last one still fails the
  // parse, because with whole at its default the parser has to read on to learn that nothing
  // follows.
  for (std::size_t cut : {std::size_t{0}, std::size_t{2}, std::size_t{9}, text.size()}) {
    ReadFunc read = [&, at = std::size_t{0}](char* buf,
                                             std::size_t) mutable -> Result<std::size_t> {
      // Handing out one byte per call makes the error arrive after exactly cut bytes. The position
      // is advanced within the function, so the reader is built anew for each cut.
      if (at == cut) return std::unexpected(NewError("read m.json: input/output error"));
      buf[0] = text[at++];
      return std::size_t{1};
    };
    Result<Value> v = Parse(read, {}, sink);
    ASSERT_FALSE(v) << cut;
    EXPECT_EQ(v.error().message(), "read m.json: input/output error") << cut;
  }
}

// The elements of the arrays a sink takes, put back where they were, make
// the value that Parse reads; errors are Parse's, under every option.
TEST(Parse, ArraySinkTakesTheChosenArraysElements) {
  const std::string deep = std::string(63, '[') + std::string(63, ']');
  const std::string too_deep = std::string(64, '[') + std::string(64, ']');
  // The texts cover a chosen name that occurs twice, in both orders with a non-array value, one
  // that holds an object, one below the top level, and roots that are not objects. Others fail by
  // duplicate names, depth, syntax or bad UTF-8, some of them only after elements have been handed
  // on. No expected results are listed, since the plain Parse of the same text supplies them.
  const std::string texts[] = {
      R"({"a":[1,"x",null,true,{"b":[2,{"c":3}]},[4,[5]]],"z":0})",
      R"({"A":[1],"a":[2],"b":[3]})",
      R"({"a":[1,2],"a":[3]})",
      R"({"a":[1],"a":"x"})",
      R"({"a":"x","a":[1]})",
      R"({"a":[],"b":{"a":[1]}})",
      R"({"b":{"a":[1]},"c":[{"a":[2]}]})",
      R"([{"a":[1]},[2]])",
      R"({"a":{"b":1}})",
      R"({"a":[{"k":1,"K":2}]})",
      "{\"a\":[" + deep + "]}",
      "{\"a\":[" + too_deep + "]}",
      R"({"a":[1,2,})",
      R"({"a":[1,2]} [3])",
      "{\"a\":[\"\xFF\"]}",
      "\xEF\xBB\xBF{\"a\":[]}",
      R"([1,2])",
      "7",
      "",
  };
  for (ParseOptions options : {ParseOptions{}, ParseOptions{.unique = true, .whole = false}}) {
    for (const std::string& text : texts) {
      // The transparent comparison lets the element callback look up a string_view without making
      // a string for each element.
      std::map<std::string, std::vector<Value>, std::less<>> taken;  // by member name, last array
      int begun = 0;
      const ArraySink sink{
          .wants = [](std::string_view name) { return name == "a" || name == "A"; },
          .begin =
              [&](std::string_view name) {
                ++begun;
                // Clearing does two jobs. For {"a":[1,2],"a":[3]} it drops 1 and 2, so that only
                // the last array remains, as in the tree. It also keeps the elements from piling
                // up when the same sink serves the later parses of this text.
                taken[std::string(name)].clear();
              },
          .element = [&](std::string_view name,
                         const Value& element) { taken.find(name)->second.push_back(element); },
      };
      Result<Value> streamed = Parse(text, options, sink);
      Result<Value> whole = Parse(text, options);
      ASSERT_EQ(streamed.has_value(), whole.has_value()) << text;
      // Read in pieces of any size, the text reads the same.
      for (std::size_t piece : {1, 7, 1 << 20}) {
        const Result<Value> pieces = Parse(PiecesOf(text, piece), options, sink);
        ASSERT_EQ(pieces.has_value(), whole.has_value()) << text;
        EXPECT_EQ(pieces ? MustEncode(*pieces, kCompact) : pieces.error().message(),
                  streamed ? MustEncode(*streamed, kCompact) : streamed.error().message())
            << text << " in pieces of " << piece;
      }
      if (!whole) {
        EXPECT_EQ(streamed.error().message(), whole.error().message()) << text;
        continue;
      }
      Value rebuilt = *streamed;
      if (rebuilt.is_object()) {
        for (auto& [name, member] : rebuilt.items()) {
          // A name in taken does not prove that its array is still in the tree. For
          // {"a":[1],"a":"x"} the sink received 1, but the last value is the string, which must
          // stay as it is. Where the member is an array, it has to be empty before the elements
          // are put back.
          if (auto it = taken.find(name); it != taken.end() && member.is_array()) {
            EXPECT_TRUE(member.empty()) << text;
            member = it->second;
          }
        }
      }
      EXPECT_EQ(MustEncode(rebuilt, kCompact), MustEncode(*whole, kCompact)) << text;
      if (!rebuilt.is_object()) {
        // Only members of a top-level object can be chosen, so for a root such as [{"a":[1]},[2]]
        // the sink must not be told of any array, in any of the runs.
        EXPECT_EQ(begun, 0) << text;
      }
    }
  }
}

// An array whose elements are made as they are written gives the text of
// the value that holds them, wherever it is and under every option; written
// to a writer, the same text in pieces, and the writer's first error ends it.
TEST(Encode, ArraySourceWritesTheElementsItMakes) {
  // The text varies from 0 to 6 characters < so that elements differ in length and depend on the
  // HTML option. Element 2 is {"i":2,"s":"<<","l":[2,null]} before escaping, and its inner array
  // tests the indentation below the made elements.
  const auto element = [](std::size_t i) {
    return Value{{"i", i}, {"s", std::string(i % 7, '<')}, {"l", Value::array({i, nullptr})}};
  };
  struct Case {
    std::string name;
    Value value;
    // A function and not a stored pointer, because the array must be found anew in each copy of
    // value: Encode recognizes it by its address within the value it is given.
    std::function<Value*(Value&)> array;  // the array whose elements are made
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"member", Value{{"a", 1}, {"files", Value::array()}, {"z", 2}},
       [](Value& v) { return &v["files"]; }, 3},
      {"nested", Value{{"a", Value{{"b", Value::array()}}}}, [](Value& v) { return &v["a"]["b"]; },
       2},
      {"root", Value::array(), [](Value& v) { return &v; }, 4},
      {"none", Value{{"files", Value::array()}}, [](Value& v) { return &v["files"]; }, 0},
      {"many", Value{{"files", Value::array()}}, [](Value& v) { return &v["files"]; }, 3000},
  };
  for (const Case& c : cases) {
    for (EncodeOptions options : {EncodeOptions{}, kCompact, kCompactNoHTML}) {
      Value full = c.value;
      for (std::size_t i = 0; i < c.size; ++i) c.array(full)->push_back(element(i));
      // This copy keeps its array empty, so the elements in the output can only come from the
      // source. It must not be moved or changed while source is in use, since source.array points
      // into it.
      Value without = c.value;
      const ArraySource source{.array = c.array(without), .size = c.size, .element = element};
      const std::string want = MustEncode(full, options);
      Result<std::string> made = Encode(without, options, source);
      ASSERT_TRUE(made) << c.name;
      EXPECT_EQ(*made, want) << c.name;

      // Joins the pieces again and remembers the longest one. The limit of 80 KiB checked below
      // leaves room above the nominal 64 KiB, as a piece may run somewhat past it, but would catch
      // a text written as one block in the case of 3000 elements.
      struct Pieces : Writer {
        Error Write(std::string_view data) override {
          text.append(data);
          largest = std::max(largest, data.size());
          return {};
        }
        Error Flush() override { return {}; }
        std::string text;
        std::size_t largest = 0;
      } pieces;
      EXPECT_FALSE(Encode(without, options, source, pieces)) << c.name;
      EXPECT_EQ(pieces.text, want) << c.name;
      EXPECT_LT(pieces.largest, std::size_t{80} << 10) << c.name;
    }
  }

  struct Refusing : Writer {
    Error Write(std::string_view) override {
      ++calls;
      return NewError("write out: no space left on device");
    }
    Error Flush() override { return {}; }
    int calls = 0;
  } refusing;
  Value without = Value{{"files", Value::array()}};
  // With 20000 elements the text would fill many pieces, so exactly one call to Write shows that
  // encoding stopped at the first error.
  const ArraySource source{.array = &without["files"], .size = 20000, .element = element};
  EXPECT_EQ(Encode(without, {}, source, refusing).message(), "write out: no space left on device");
  EXPECT_EQ(refusing.calls, 1);
  // A value that cannot be written fails as Encode does.
  const ArraySource nan{.array = &without["files"], .size = 1, .element = [](std::size_t) {
                          return Value(std::nan(""));
                        }};
  EXPECT_EQ(Encode(without, {}, nan).error().message(), "json: unsupported value: NaN");
}

TEST(Compact, KeepsNumbersAndStringsAsWritten) {
  struct Case {
    std::string_view raw;
    std::string_view compact;
  };
  const Case cases[] = {
      {" { \"a\" : [ 1.0 , 1e3 , -0 , 1E+2 ] ,\n\t\"b c\" : \" x \\\" y \" } \r\n",
       R"({"a":[1.0,1e3,-0,1E+2],"b c":" x \" y "})"},
      {R"([ "a\\" , "\u00e9 < &" ])", R"(["a\\","\u00e9 < &"])"},  // no re-escaping
      {R"("é")", R"("é")"},
      {" 12 ", "12"},
  };
  for (const Case& c : cases) {
    Result<std::string> out = Compact(c.raw);
    ASSERT_TRUE(out) << c.raw << ": " << out.error().message();
    EXPECT_EQ(*out, c.compact);
  }
  Result<std::string> bad = Compact("{\"a\": }");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "json: syntax error at offset 7: unexpected '}'; expected '[', '{', or a literal");
}

TEST(Raw, KeepsItsBytesInsideAnEncodedRecord) {
  Result<Value> predicate =
      Raw(" {\"n\": [2.0, 1e3, -0, {}, []], \"h\": \"<a>&\\u00e9\u2028\", \"e\": {}} ");
  ASSERT_TRUE(predicate) << predicate.error().message();
  Value statement = Value::object();
  statement["_type"] = "t";
  statement["predicate"] = *predicate;
  statement["list"] = Value::array({*predicate});

  EXPECT_EQ(
      MustEncode(statement, kCompact),
      R"({"_type":"t","predicate":{"n":[2.0,1e3,-0,{},[]],"h":"\u003ca\u003e\u0026\u00e9\u2028",)"
      R"("e":{}},"list":[{"n":[2.0,1e3,-0,{},[]],"h":"\u003ca\u003e\u0026\u00e9\u2028","e":{}}]})");
  // Without escape_html the real U+2028 stays in a raw text. An ordinary string value differs
  // here, as it has that character escaped under both options.
  EXPECT_EQ(MustEncode(statement["predicate"], kCompactNoHTML),
            "{\"n\":[2.0,1e3,-0,{},[]],\"h\":\"<a>&\\u00e9\u2028\",\"e\":{}}");
  EXPECT_EQ(MustEncode(statement),
            "{\n"
            "  \"_type\": \"t\",\n"
            "  \"predicate\": {\n"
            "    \"n\": [\n"
            "      2.0,\n"
            "      1e3,\n"
            "      -0,\n"
            "      {},\n"
            "      []\n"
            "    ],\n"
            "    \"h\": \"\\u003ca\\u003e\\u0026\\u00e9\\u2028\",\n"
            "    \"e\": {}\n"
            "  },\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"n\": [\n"
            "        2.0,\n"
            "        1e3,\n"
            "        -0,\n"
            "        {},\n"
            "        []\n"
            "      ],\n"
            "      \"h\": \"\\u003ca\\u003e\\u0026\\u00e9\\u2028\",\n"
            "      \"e\": {}\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(Raw, ScalarsAndInvalidText) {
  // These are encoded with indentation on. The string holds a comma, a colon and braces, which
  // would gain line breaks or blanks if the raw text were laid out without regard to quotes. The
  // number 1.50 keeps its last zero.
  for (std::string_view raw : {"1.50", "\"x, y: {z}\"", "null", "[]"}) {
    Result<Value> v = Raw(raw);
    ASSERT_TRUE(v) << raw;
    EXPECT_EQ(MustEncode(*v), raw);
  }
  for (std::string_view raw : {"", "{\"a\":}", "1 2"}) {
    EXPECT_FALSE(Raw(raw)) << raw;
  }
  // Other binary values have no JSON form.
  Result<std::string> binary = Encode(Value::binary({1, 2}));
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().message(), "json: unsupported type: binary");
}

// ---- Building ----

TEST(PutIfNotEmpty, LeavesOutEmptyValuesAndKeepsMemberOrder) {
  Value v = Value::object();
  v["first"] = 1;
  PutIfNotEmpty(v, "text", std::string());
  PutIfNotEmpty(v, "list", std::vector<std::string>());
  PutIfNotEmpty(v, "map", std::map<std::string, std::string>());
  PutIfNotEmpty(v, "null", Value());
  PutIfNotEmpty(v, "array", Value::array());
  PutIfNotEmpty(v, "object", Value::object());
  PutIfNotEmpty(v, "b", std::string("text"));
  PutIfNotEmpty(v, "a", std::vector<std::string>{"z", "y"});
  // The members of v keep the order in which they were put, but a std::map is sorted by its keys,
  // so its a comes out before its z whatever the order here.
  PutIfNotEmpty(v, "m", std::map<std::string, std::string>{{"z", "1"}, {"a", "2"}});
  // Scalars held in a Value are never empty: a blank text, zero and false
  // are set.
  PutIfNotEmpty(v, "blank", Value(""));
  PutIfNotEmpty(v, "zero", Value(0));
  PutIfNotEmpty(v, "no", Value(false));
  PutIfNotEmpty(v, "nested", Value{{"k", "v"}});
  // Setting a member that exists replaces its value in its place.
  PutIfNotEmpty(v, "first", std::string("again"));
  EXPECT_EQ(MustEncode(v, kCompact),
            R"({"first":"again","b":"text","a":["z","y"],"m":{"a":"2","z":"1"},)"
            R"("blank":"","zero":0,"no":false,"nested":{"k":"v"}})");

  // A null value can be the starting point of a record. Putting an empty text leaves it null, and
  // the first text that is not empty turns it into an object.
  Value null;
  PutIfNotEmpty(null, "text", std::string());
  EXPECT_TRUE(null.is_null());
  PutIfNotEmpty(null, "text", std::string("x"));
  EXPECT_EQ(MustEncode(null, kCompact), R"({"text":"x"})");
}

// ---- Reading ----

TEST(Member, ExactNameFirstThenFolded) {
  Value v =
      MustParse(R"({"Name": "folded", "name": "exact", "NAME": "late", "\u212Aey": "kelvin"})");
  ASSERT_NE(Member(v, "name"), nullptr);
  EXPECT_EQ(*Member(v, "name"), "exact");
  EXPECT_EQ(*Member(v, "nAmE"), "folded");  // the first folded match
  EXPECT_EQ(*Member(v, "KEY"), "kelvin");
  EXPECT_EQ(Member(v, "missing"), nullptr);
  // A key that looks like an index finds nothing in an array: members are looked up in objects
  // only.
  EXPECT_EQ(Member(MustParse("[1]"), "0"), nullptr);
  EXPECT_EQ(Member(Value("name"), "name"), nullptr);
}

TEST(Field, MissingOrNullLeavesFieldUnchanged) {
  Value v = MustParse(R"({"s": null, "b": null, "n": null, "l": null, "o": null, "m": null})");
  std::string s = "keep";
  bool b = true;
  int64_t n = 7;
  std::vector<std::string> l = {"keep"};
  std::optional<std::vector<std::string>> o;
  std::map<std::string, std::string> m = {{"k", "v"}};
  // The member s is null, so each overload meets both a null and a missing member. The type of the
  // field plays no part in that, as null is accepted for all of them.
  for (std::string_view key : {"s", "missing"}) {
    EXPECT_FALSE(Field(v, key, s));
    EXPECT_FALSE(Field(v, key, b));
    EXPECT_FALSE(Field(v, key, n));
    EXPECT_FALSE(Field(v, key, l));
    EXPECT_FALSE(Field(v, key, o));
    EXPECT_FALSE(Field(v, key, m));
  }
  EXPECT_FALSE(Field(v, "l", l));
  EXPECT_FALSE(Field(v, "o", o));
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(b);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(l, std::vector<std::string>{"keep"});
  EXPECT_FALSE(o.has_value());
  EXPECT_EQ(m.size(), 1u);
  // A JSON null for the whole record has no members.
  EXPECT_FALSE(Field(Value(nullptr), "s", s));
}

TEST(Field, ReadsValuesMatchingKeysWithoutCase) {
  Value v = MustParse(
      R"({"Name": "tool", "OK": true, "tags": ["a", "b"], "empty": [], "Env": {"B": "2", "A": "1"}})");
  std::string name;
  bool ok = false;
  std::vector<std::string> tags = {"old"};
  std::optional<std::vector<std::string>> empty;
  std::map<std::string, std::string> env = {{"C", "3"}};
  EXPECT_FALSE(Field(v, "name", name));
  EXPECT_FALSE(Field(v, "ok", ok));
  EXPECT_FALSE(Field(v, "tags", tags));
  EXPECT_FALSE(Field(v, "empty", empty));
  EXPECT_FALSE(Field(v, "env", env));
  EXPECT_EQ(name, "tool");
  EXPECT_TRUE(ok);
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "b"}));  // replaced, not appended
  ASSERT_TRUE(empty.has_value());                         // present and empty is not absent
  EXPECT_TRUE(empty->empty());
  // Maps are merged and not replaced: C was there before and stays, while a list loses its old
  // elements. A caller that wants only the members of the text must start from an empty map.
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}, {"C", "3"}}));
}

// Reads member "v" of the text {"v": <json>} into a field of the named type
// and returns the error text, or "=<value>" on success.
std::string ReadInto(std::string_view type, std::string_view json) {
  // Doubled braces stand for single ones in the format string, so the input 42 gives {"v": 42}.
  Value object = MustParse(fmt::format(R"({{"v": {}}})", json));
  const auto result = [](const Error& err, auto value) {
    return err ? err.message() : fmt::format("={}", value);
  };
  if (type == "int64") {
    int64_t out = 0;
    // The read is a statement of its own because result takes the field by value. In a single call
    // the copy could be made before Field has filled it, as the order in which arguments are
    // evaluated is not fixed.
    Error err = Field(object, "v", out);
    return result(err, out);
  }
  if (type == "int") {
    int out = 0;
    Error err = Field(object, "v", out);
    return result(err, out);
  }
  if (type == "uint32") {
    uint32_t out = 0;
    Error err = Field(object, "v", out);
    return result(err, out);
  }
  if (type == "uint64") {
    uint64_t out = 0;
    Error err = Field(object, "v", out);
    return result(err, out);
  }
  if (type == "string") {
    std::string out;
    Error err = Field(object, "v", out);
    return result(err, out);
  }
  if (type == "bool") {
    bool out = false;
    Error err = Field(object, "v", out);
    return result(err, out);
  }
  if (type == "[]string") {
    std::vector<std::string> out;
    Error err = Field(object, "v", out);
    std::string joined;
    // A null in the list shows up as an empty text between two commas, which tells it apart from
    // an element that was skipped.
    for (std::size_t i = 0; i < out.size(); ++i) joined += (i > 0 ? "," : "") + out[i];
    return result(err, joined);
  }
  if (type == "map[string]string") {
    std::map<std::string, std::string> out;
    Error err = Field(object, "v", out);
    return result(err, out.size());
  }
  return "unknown type";
}

TEST(Field, TypesAndRanges) {
  struct Case {
    std::string_view type;
    std::string_view json;
    std::string_view want;
  };
  // The literals sit at the edges of each range and one step beyond. A float is refused for an
  // integer field even when it is whole, so 2.0 fails and is reported as number 2.
  // 99999999999999999999 does not fit 64 bits, is therefore parsed as a float and reported as
  // 100000000000000000000. A bad list element or map value is reported with the type string, not
  // with that of the container. A number gives its value only where an integer was wanted.
  const Case cases[] = {
      {"int64", "42", "=42"},
      {"int64", "-42", "=-42"},
      {"int64", "-0", "=0"},
      {"int64", "9223372036854775807", "=9223372036854775807"},
      {"int64", "-9223372036854775808", "=-9223372036854775808"},
      {"int64", "9223372036854775808",
       "json: cannot unmarshal number 9223372036854775808 into field v of type int64"},
      {"int64", "1.5", "json: cannot unmarshal number 1.5 into field v of type int64"},
      {"int64", "2.0", "json: cannot unmarshal number 2 into field v of type int64"},
      {"int64", "1e3", "json: cannot unmarshal number 1000 into field v of type int64"},
      {"int64", "99999999999999999999",
       "json: cannot unmarshal number 100000000000000000000 into field v of type int64"},
      {"int64", "\"5\"", "json: cannot unmarshal string into field v of type int64"},
      {"int64", "true", "json: cannot unmarshal bool into field v of type int64"},
      {"int", "2147483647", "=2147483647"},
      {"int", "-2147483648", "=-2147483648"},
      {"int", "2147483648", "json: cannot unmarshal number 2147483648 into field v of type int"},
      {"int", "-2147483649", "json: cannot unmarshal number -2147483649 into field v of type int"},
      {"uint32", "4294967295", "=4294967295"},
      {"uint32", "4294967296",
       "json: cannot unmarshal number 4294967296 into field v of type uint32"},
      {"uint32", "-1", "json: cannot unmarshal number -1 into field v of type uint32"},
      {"uint64", "18446744073709551615", "=18446744073709551615"},
      {"uint64", "-1", "json: cannot unmarshal number -1 into field v of type uint64"},
      {"uint64", "18446744073709551616",
       "json: cannot unmarshal number 18446744073709552000 into field v of type uint64"},
      {"uint64", "[]", "json: cannot unmarshal array into field v of type uint64"},
      {"string", "\"x\"", "=x"},
      {"string", "1", "json: cannot unmarshal number into field v of type string"},
      {"string", "{}", "json: cannot unmarshal object into field v of type string"},
      {"bool", "false", "=false"},
      {"bool", "\"true\"", "json: cannot unmarshal string into field v of type bool"},
      {"[]string", "[\"a\", null, \"b\"]", "=a,,b"},
      {"[]string", "\"a\"", "json: cannot unmarshal string into field v of type []string"},
      {"[]string", "[\"a\", 1]", "json: cannot unmarshal number into field v of type string"},
      {"map[string]string", "{\"a\": \"1\", \"b\": null}", "=2"},
      {"map[string]string", "[]",
       "json: cannot unmarshal array into field v of type map[string]string"},
      {"map[string]string", "{\"a\": false}",
       "json: cannot unmarshal bool into field v of type string"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadInto(c.type, c.json), c.want) << c.type << " from " << c.json;
  }
}

TEST(Field, TypeErrorPayload) {
  int64_t size = 0;
  Error err = Field(MustParse(R"({"Size": 1.5})"), "size", size);
  const UnmarshalTypeError* payload = As<UnmarshalTypeError>(err);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->value, "number 1.5");
  EXPECT_EQ(payload->type, "int64");
  // The path uses the key that was asked for, size, and not the spelling Size found in the text.
  EXPECT_EQ(payload->field, "size");
}

TEST(Field, NonObjectRecord) {
  std::string s;
  // Field does not know which record it reads for, so the type is the general word object, and the
  // key is left out of the message. A decoder that wants its record's name there has to check
  // first and return TypeError itself.
  Error err = Field(Value("text"), "name", s);
  EXPECT_EQ(err.message(), "json: cannot unmarshal string into value of type object");
  EXPECT_EQ(TypeError(MustParse("[1]"), "Manifest").message(),
            "json: cannot unmarshal array into value of type Manifest");
}

// A small record family decoded the way record readers do it.
struct File {
  std::string path;
  int64_t size = 0;
};
struct Step {
  std::vector<File> files;
};
struct Recipe {
  std::string name;
  Step step;
};

const Error kErrBadPath = Sentinel("bad path");

// Null is refused here too, as only an object passes the check. A null member does not get this
// far, because Field skips it before calling a decoder.
Error FromJSON(const Value& v, File& out) {
  if (!v.is_object()) return TypeError(v, "File");
  if (Error err = Field(v, "path", out.path)) return err;
  // Two special paths produce the other kinds of error: a plain sentinel, and a type error wrapped
  // in a further message. Both return before size is read.
  if (out.path == "..") return kErrBadPath;
  if (out.path == "wrapped") {
    int64_t n = 0;
    return Errorf("file {}: {}", out.path, Field(MustParse(R"({"n": "x"})"), "n", n));
  }
  return Field(v, "size", out.size);
}

Error FromJSON(const Value& v, Step& out) {
  if (!v.is_object()) return TypeError(v, "Step");
  return Field(v, "files", [&](const Value& files) {
    return Elements(files, [&](const Value& element) {
      // A new File for each element matters because Field leaves a field alone when its member is
      // missing: a shared one would pass the size of one file on to the next.
      File f;
      if (Error err = FromJSON(element, f)) return err;
      // Files are added as they are decoded, so after an error out still holds those that came
      // before the bad element.
      out.files.push_back(f);
      return Error();
    });
  });
}

Error FromJSON(const Value& v, Recipe& out) {
  if (!v.is_object()) return TypeError(v, "Recipe");
  if (Error err = Field(v, "name", out.name)) return err;
  return Field(v, "step", [&](const Value& step) { return FromJSON(step, out.step); });
}

TEST(Field, NestedRecords) {
  Recipe r;
  // An Error that tests false means success, so ASSERT_FALSE requires the decoding to work.
  ASSERT_FALSE(FromJSON(
      MustParse(R"({"name": "x", "step": {"files": [{"path": "a", "size": 1}, {"PATH": "b"}]}})"),
      r));
  EXPECT_EQ(r.name, "x");
  ASSERT_EQ(r.step.files.size(), 2u);
  EXPECT_EQ(r.step.files[1].path, "b");
  EXPECT_EQ(r.step.files[0].size, 1);

  Recipe null_step;
  EXPECT_FALSE(FromJSON(MustParse(R"({"step": null})"), null_step));
  EXPECT_TRUE(null_step.step.files.empty());
  Recipe null_files;
  EXPECT_FALSE(FromJSON(MustParse(R"({"step": {"files": null}})"), null_files));
}

TEST(Field, NestedErrorsCarryTheirPath) {
  struct Case {
    std::string_view json;
    std::string_view message;
  };
  // A path grows from the inside out: reading size fails with size, the Field call for files makes
  // it files.size, and the one for step makes it step.files.size. The position in the list is not
  // part of it. When the element itself has the wrong kind, the path ends at files.
  const Case cases[] = {
      {R"({"step": {"files": [{"path": "a"}, {"path": "b", "size": "big"}]}})",
       "json: cannot unmarshal string into field step.files.size of type int64"},
      {R"({"step": {"files": ["a"]}})",
       "json: cannot unmarshal string into field step.files of type File"},
      {R"({"step": {"files": {}}})",
       "json: cannot unmarshal object into field step.files of type array"},
      {R"({"step": 3})", "json: cannot unmarshal number into field step of type Step"},
      {R"("x")", "json: cannot unmarshal string into value of type Recipe"},
      // A type error inside another message is not rewritten.
      {R"({"step": {"files": [{"path": "wrapped"}]}})",
       "file wrapped: json: cannot unmarshal string into field n of type int64"},
  };
  for (const Case& c : cases) {
    Recipe r;
    Error err = FromJSON(MustParse(c.json), r);
    EXPECT_EQ(err.message(), c.message) << c.json;
    // The payload must be found in the wrapped case as well, although the text of that error was
    // left alone.
    EXPECT_NE(As<UnmarshalTypeError>(err), nullptr) << c.json;
  }

  // The sentinel passes through Elements and two Field calls on its way out and must still be
  // recognized by Is.
  Recipe r;
  Error err = FromJSON(MustParse(R"({"step": {"files": [{"path": ".."}]}})"), r);
  EXPECT_TRUE(Is(err, kErrBadPath));  // other errors pass through unchanged
}

}  // namespace
}  // namespace qob::base::json
