/*
 * Tests FlagSet through its public interface: each test defines options, calls Parse or
 * PrintUsage, then checks the bound values, the arguments left over, the returned error and the
 * text captured in a StringWriter. Fixture supplies a set with one option of each built-in type
 * plus the appending ListValue. The table tests build a new Fixture for each row, because parsed
 * values and printed text stay in it. Expected messages and listings are compared literally, so
 * changing their wording or layout means changing them here.
 */
#include "core/base/flags.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qob::base::flags {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A repeatable option: each use appends.
class ListValue : public Value {
 public:
  // The comma goes in only once out has text, so the values "a" and "b" give "a,b" and an empty
  // list gives "".
  std::string String() const override {
    std::string out;
    for (const std::string& v : values) out += (out.empty() ? "" : ",") + v;
    return out;
  }
  Error Set(std::string_view text) override {
    values.emplace_back(text);
    return {};
  }
  std::vector<std::string> values;
};

// The options of one command, writing into a captured output.
struct Fixture {
  // The body runs after all members below are built, so Var can already read list's text for the
  // default. That text is "", which equals the ZeroString ListValue inherits, so the listing shows
  // no default for -tag.
  Fixture() : fs("cmd") {
    fs.SetOutput(out);
    fs.Var(list, "tag", "additional `TAG` (repeatable)");
  }
  // Declared before fs so that it is destroyed after it: SetOutput needs the output to outlive the
  // set.
  StringWriter out;
  FlagSet fs;
  // These references point to variables owned by fs, so fs must stay declared above them; members
  // are initialized in declaration order.
  bool& force = fs.Bool("force", false, "replace an existing install");
  std::string& name = fs.String("name", "example/package", "package name");
  int64_t& count = fs.Int("n", 0, "how many");
  base::Duration& wait = fs.Duration("wait", seconds(90), "how long to wait");
  ListValue list;
};

TEST(FlagSet, ParsesOptionForms) {
  struct Case {
    std::vector<std::string> args;
    bool force;
    std::string name;
    int64_t count;
    std::vector<std::string> rest;
  };
  // Integers take base prefixes: 0x1F is 31, a leading 0 means octal, so -010 is -8, and 0b1_01 is
  // binary 101, or 5. The lowest int64_t is included because its magnitude is one more than the
  // largest positive value.
  const Case cases[] = {
      {{}, false, "example/package", 0, {}},
      {{"-force"}, true, "example/package", 0, {}},
      {{"--force"}, true, "example/package", 0, {}},
      {{"-force=false"}, false, "example/package", 0, {}},
      {{"--force=T"}, true, "example/package", 0, {}},
      {{"-name", "a/b"}, false, "a/b", 0, {}},
      {{"--name=a/b"}, false, "a/b", 0, {}},
      {{"-name="}, false, "", 0, {}},
      {{"-name", "-force"}, false, "-force", 0, {}},  // a value may look like an option
      {{"-name=x=y"}, false, "x=y", 0, {}},
      {{"-name", "a", "-name", "b"}, false, "b", 0, {}},  // last one wins
      {{"-n", "0x1F"}, false, "example/package", 31, {}},
      {{"-n=-010"}, false, "example/package", -8, {}},
      {{"-n=0b1_01"}, false, "example/package", 5, {}},
      {{"-n=0x_1f"}, false, "example/package", 31, {}},
      {{"-n=-9223372036854775808"}, false, "example/package", INT64_MIN, {}},
      // Options end at the first positional argument, "-" or "--".
      {{"ref", "-force"}, false, "example/package", 0, {"ref", "-force"}},
      {{"-force", "--", "-name", "x"}, true, "example/package", 0, {"-name", "x"}},
      {{"-", "-force"}, false, "example/package", 0, {"-", "-force"}},
      {{"--", "--"}, false, "example/package", 0, {"--"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_FALSE(f.fs.Parse(c.args)) << testing::PrintToString(c.args);
    EXPECT_EQ(f.force, c.force) << testing::PrintToString(c.args);
    EXPECT_EQ(f.name, c.name) << testing::PrintToString(c.args);
    EXPECT_EQ(f.count, c.count) << testing::PrintToString(c.args);
    EXPECT_EQ(f.fs.Args(), c.rest) << testing::PrintToString(c.args);
    // A successful parse must print nothing.
    EXPECT_EQ(f.out.str(), "");
  }
}

TEST(FlagSet, ListValuesAppendAndDurationsParse) {
  Fixture f;
  ASSERT_FALSE(f.fs.Parse({"-tag", "a", "--tag=b", "-tag", "a", "-wait", "1.5s"}));
  EXPECT_THAT(f.list.values, ElementsAre("a", "b", "a"));
  EXPECT_EQ(f.wait, milliseconds(1500));
}

TEST(FlagSet, ErrorsPrintMessageAndListing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // An underscore is accepted only with a base prefix and singly, so 1_000 and 0x1__2 are parse
  // errors. 9223372036854775808 is well formed but one above the int64_t maximum, hence its
  // different reason. An undefined option is reported with one dash and without its value, while
  // bad syntax is quoted as typed.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--unknown=1"}, "flag provided but not defined: -unknown"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"-force=yes"}, "invalid boolean value \"yes\" for -force: parse error"},
      {{"-force="}, "invalid boolean value \"\" for -force: parse error"},
      {{"-n", "ten"}, "invalid value \"ten\" for flag -n: parse error"},
      {{"-n", "0x"}, "invalid value \"0x\" for flag -n: parse error"},
      {{"-n", "1_000"}, "invalid value \"1_000\" for flag -n: parse error"},
      {{"-n", "0x1__2"}, "invalid value \"0x1__2\" for flag -n: parse error"},
      {{"-n", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-wait", "soon"}, "invalid value \"soon\" for flag -wait: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    Fixture f;
    Error err = f.fs.Parse(c.args);
    ASSERT_TRUE(err) << testing::PrintToString(c.args);
    // A help request also comes back as an error, so callers must be able to tell the two apart
    // with Is.
    EXPECT_FALSE(Is(err, ErrHelp));
    EXPECT_EQ(err.message(), c.message);
    EXPECT_TRUE(f.out.str().starts_with(c.message + "\nUsage of cmd:\n")) << f.out.str();
  }
}

TEST(FlagSet, HelpRequests) {
  for (std::string arg : {"-h", "--h", "-help", "--help", "-help=1", "--h=no"}) {
    Fixture f;
    // The undefined -x after the help request would fail if parsing went on, so getting ErrHelp
    // shows that it stops there.
    Error err = f.fs.Parse({"-force", arg, "-x"});
    EXPECT_TRUE(Is(err, ErrHelp)) << arg;
    // -force comes first because the listing is sorted by name, ahead of n, name, tag and wait.
    EXPECT_TRUE(f.out.str().starts_with("Usage of cmd:\n  -force\n")) << arg;
  }
  // A command that defines -h gets it as an option.
  FlagSet fs("cmd");
  StringWriter out;
  fs.SetOutput(out);
  bool& h = fs.Bool("h", false, "human-readable");
  ASSERT_FALSE(fs.Parse({"-h"}));
  EXPECT_TRUE(h);
  // "-H" and "-hh" are not help requests.
  Fixture f;
  EXPECT_EQ(f.fs.Parse({"-H"}).message(), "flag provided but not defined: -H");
}

TEST(FlagSet, Listing) {
  Fixture f;
  // These are defined out of name order to show that the listing sorts them. -v keeps its help on
  // its own line as a one-letter boolean, while -o has a type word and so moves its help to the
  // next line.
  f.fs.Bool("v", false, "shorthand for --verbose");
  f.fs.Bool("yes", true, "skip the question");
  f.fs.String("file", "", "recipe file\nsecond line");
  f.fs.String("o", "out dir", "output");
  f.fs.Int("limit", 20, "at most this many");
  f.fs.Duration("timeout", {}, "time limit");
  f.fs.PrintUsage();
  EXPECT_EQ(f.out.str(),
            "Usage of cmd:\n"
            "  -file string\n"
            "    \trecipe file\n"
            "    \tsecond line\n"
            "  -force\n"
            "    \treplace an existing install\n"
            "  -limit int\n"
            "    \tat most this many (default 20)\n"
            "  -n int\n"
            "    \thow many\n"
            "  -name string\n"
            "    \tpackage name (default \"example/package\")\n"
            "  -o string\n"
            "    \toutput (default \"out dir\")\n"
            "  -tag TAG\n"
            "    \tadditional TAG (repeatable)\n"
            "  -timeout duration\n"
            "    \ttime limit\n"
            "  -v\tshorthand for --verbose\n"
            "  -wait duration\n"
            "    \thow long to wait (default 1m30s)\n"
            "  -yes\n"
            "    \tskip the question (default true)\n");
}

TEST(FlagSet, TwoNamesShareOneValue) {
  FlagSet fs("login");
  StringWriter out;
  fs.SetOutput(out);
  std::string user;
  fs.StringVar(user, "username", "env-user", "registry username");
  // StringVar assigns the default at once, so both names pass the same one; with different
  // defaults the later definition would decide the starting value.
  fs.StringVar(user, "u", "env-user", "shorthand for --username");
  ASSERT_FALSE(fs.Parse({"-u", "a", "--username", "b", "c"}));
  // Options apply from left to right, so --username overwrites what -u stored in the shared
  // variable.
  EXPECT_EQ(user, "b");
  EXPECT_THAT(fs.Args(), ElementsAre("c"));
  FlagSet none("x");
  ASSERT_FALSE(none.Parse({}));
  EXPECT_THAT(none.Args(), IsEmpty());
}

}  // namespace
}  // namespace qob::base::flags
