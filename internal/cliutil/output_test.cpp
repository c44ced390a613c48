/*
 * Checks the exact text that Table and JSON produce and what they do when the writer fails.
 * Content is compared through a StringWriter; failures come from FailingWriter, whose counters
 * show how far a call got. The table tests rely on each line being one Write and on Flush coming
 * only after the last line.
 */
#include "internal/cliutil/output.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace qob::cliutil {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Accepts a number of writes, then fails every call; counts flushes.
class FailingWriter : public base::Writer {
 public:
  // An empty flush_error makes Flush succeed, so write and flush failures can be set up
  // separately.
  FailingWriter(int good_writes, base::Error flush_error)
      : good_writes_(good_writes), flush_error_(std::move(flush_error)) {}
  // Refused calls count in writes but add nothing to text. With good_writes 1 the first call
  // passes and the later ones fail, as the counter keeps falling below zero.
  base::Error Write(std::string_view data) override {
    ++writes;
    if (good_writes_-- <= 0) return kErrWrite;
    text.append(data);
    return {};
  }
  base::Error Flush() override {
    ++flushes;
    return flush_error_;
  }
  inline static const base::Error kErrWrite = base::Sentinel("write /dev/stdout: broken pipe");
  std::string text;
  int writes = 0;
  int flushes = 0;

 private:
  int good_writes_;
  base::Error flush_error_;
};

TEST(Table, AlignsColumns) {
  struct Case {
    const char* name;
    std::vector<std::string> header;
    Rows rows;
    std::string want;
  };
  // Padding is the widest cell plus two, within a run of lines that reach the column. In the case
  // with the row "x", "y", all lines share column 0 (4 + 2 = 6), but "y" is a last cell and splits
  // column 1: 4 + 2 = 6 above it, 6 + 2 = 8 below.
  const Case cases[] = {
      {"equal rows",
       {"NAME", "VERSION", "ACTIVE"},
       {{"hello", "1.2.3", "yes"}, {"x", "10.0.0-rc.1", ""}},
       "NAME   VERSION      ACTIVE\n"
       "hello  1.2.3        yes\n"
       "x      10.0.0-rc.1  \n"},
      {"no rows", {"NAME", "VERSION"}, {}, "NAME  VERSION\n"},
      {"empty header", {}, {{"a", "b"}, {"ccc", "d"}}, "\na    b\nccc  d\n"},
      {"a row without tabs ends every column",
       {"NAME", "VERSION", "ACTIVE"},
       {{"alpha", "1.0", "yes"}, {"b"}, {"longername", "2.0.0", "no"}},
       "NAME   VERSION  ACTIVE\n"
       "alpha  1.0      yes\n"
       "b\n"
       "longername  2.0.0  no\n"},
      {"a shorter row ends only the columns it does not reach",
       {"A", "BBBB", "C"},
       {{"aaaa", "b", "c"}, {"x", "y"}, {"p", "qqqqqq", "r"}},
       "A     BBBB  C\n"
       "aaaa  b     c\n"
       "x     y\n"
       "p     qqqqqq  r\n"},
      {"a longer row adds a column of its own",
       {"A", "B"},
       {{"x", "y", "z"}},
       "A  B\n"
       "x  y  z\n"},
      {"empty cells keep their column", {"", "B", "C"}, {{"", "", "c"}}, "  B  C\n     c\n"},
      {"widths count code points", {"äöü", "N"}, {{"abcd", "1"}}, "äöü   N\nabcd  1\n"},
      {"wide runes count one", {"日本", "N"}, {{"a", "1"}}, "日本  N\na   1\n"},
      {"a tab inside a cell starts a new cell", {"A", "B"}, {{"x\ty", "z"}}, "A  B\nx  y  z\n"},
  };
  for (const Case& c : cases) {
    base::StringWriter w;
    EXPECT_FALSE(Table(w, c.header, c.rows)) << c.name;
    EXPECT_EQ(w.str(), c.want) << c.name;
  }
}

TEST(Table, StopsAtTheFirstWriteError) {
  // The one good write goes to the header; the first row is refused and the second must not be
  // tried.
  FailingWriter w(1, base::Error{});
  base::Error err = Table(w, {"A", "B"}, {{"1", "2"}, {"3", "4"}});
  EXPECT_EQ(err, FailingWriter::kErrWrite);
  EXPECT_EQ(w.text, "A  B\n");
  EXPECT_EQ(w.writes, 2);  // the failed line and nothing after it
  EXPECT_EQ(w.flushes, 0);
}

TEST(Table, ReturnsTheFlushError) {
  base::Error flush_error = base::Sentinel("flush failed");
  // More writes than the table has lines, so only the flush can fail.
  FailingWriter w(100, flush_error);
  EXPECT_EQ(Table(w, {"A"}, {{"1"}}), flush_error);
  EXPECT_EQ(w.text, "A\n1\n");
  EXPECT_EQ(w.flushes, 1);
}

TEST(JSON, WritesIndentedWithNewline) {
  base::json::Value value = base::json::Value::object();
  value["name"] = "a<b>&c";
  value["files"] = nullptr;  // an absent list
  value["tags"] = base::json::Value::array();
  value["deps"] = {"x"};
  value["size"] = 3;

  base::StringWriter w;
  EXPECT_FALSE(JSON(w, value));
  // Keys come out in the order they were set, not sorted, and null stays distinct from an empty
  // array.
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"name\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "  \"files\": null,\n"
            "  \"tags\": [],\n"
            "  \"deps\": [\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"size\": 3\n"
            "}\n");
}

TEST(JSON, WritesNothingWhenEncodingFails) {
  base::json::Value value = base::json::Value::object();
  value["ok"] = 1;
  // NaN has no JSON form. The good member before it must not reach the writer either, since the
  // text is encoded in full before the first Write.
  value["bad"] = std::nan("");
  FailingWriter w(100, base::Error{});
  base::Error err = JSON(w, value);
  ASSERT_TRUE(err);
  EXPECT_EQ(w.writes, 0);
  EXPECT_EQ(w.flushes, 0);
}

TEST(JSON, ReturnsWriteAndFlushErrors) {
  FailingWriter broken(0, base::Error{});
  EXPECT_EQ(JSON(broken, base::json::Value(1)), FailingWriter::kErrWrite);

  base::Error flush_error = base::Sentinel("flush failed");
  FailingWriter late(100, flush_error);
  EXPECT_EQ(JSON(late, base::json::Value(1)), flush_error);
  // Value and newline were delivered before the flush failed.
  EXPECT_EQ(late.text, "1\n");
}

}  // namespace
}  // namespace qob::cliutil
