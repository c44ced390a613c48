#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include "core/base/fs.hpp"
#include "core/base/quote.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/manifest/verify_known.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::manifest {
namespace {

namespace stdfs = std::filesystem;

// A digest of the right form; Validate does not look past the prefix.
const std::string kDigest = "sha256:" + std::string(64, 'a');

using tests::support::ErrorText;

Manifest Base() {
  Manifest m;
  m.SchemaVersion = 2;
  m.Name = "zorvik/hello";
  m.Version = "1.0.0";
  m.Type = "pkg";
  m.Files = {{"bin/hello", kDigest, 21, 0755}, {"share/doc/readme.txt", kDigest, 14, 0}};
  m.Entrypoints = {{"hello", "bin/hello"}};
  return m;
}

// A valid site: hovask-site.json at the payload root, nothing a site may not have.
Manifest BaseSite() {
  Manifest m = Base();
  m.Type = "site";
  m.Entrypoints.clear();
  m.Files = {{"hovask-site.json", kDigest, 10, 0}, {"index.html", kDigest, 100, 0}};
  return m;
}

Manifest BaseTheme() {
  Manifest m = BaseSite();
  m.Type = "theme";
  m.Files[0].Path = "theme.yaml";
  return m;
}

struct RuleCase {
  const char* name;
  std::function<Manifest()> make;
  std::string want;  // empty: valid
};

TEST(Validate, FirstViolationOfEachRule) {
  auto with = [](Manifest (*base)(), std::function<void(Manifest&)> change) {
    return [base, change] {
      Manifest m = base();
      change(m);
      return m;
    };
  };
  const RuleCase cases[] = {
      {"valid", Base, ""},
      {"schema 1", with(Base, [](Manifest& m) { m.SchemaVersion = 1; }),
       "unsupported schema version 1 (want 2)"},
      {"schema 3 before identity",
       with(Base,
            [](Manifest& m) {
              m.SchemaVersion = 3;
              m.Name = "Bad";
            }),
       "unsupported schema version 3 (want 2)"},
      {"identity", with(Base, [](Manifest& m) { m.Version = ".."; }), "invalid version \"..\""},
      {"identity before files",
       with(Base,
            [](Manifest& m) {
              m.Type = "Pkg";
              m.Files.clear();
            }),
       "invalid package type \"Pkg\" (want plugin, pkg, generic, site or theme)"},
      {"no files", with(Base, [](Manifest& m) { m.Files.clear(); }), "package contains no files"},
      {"unclean path", with(Base, [](Manifest& m) { m.Files[1].Path = "share//x"; }),
       "invalid package path \"share//x\": must be a clean relative slash-separated path"},
      {"duplicate path", with(Base, [](Manifest& m) { m.Files[1].Path = "bin/hello"; }),
       "duplicate package path \"bin/hello\""},
      {"digest too short", with(Base, [](Manifest& m) { m.Files[1].Digest.pop_back(); }),
       "invalid digest for \"share/doc/readme.txt\""},
      {"digest without prefix",
       with(Base, [](Manifest& m) { m.Files[0].Digest = "sha512:" + std::string(64, 'a'); }),
       "invalid digest for \"bin/hello\""},
      {"digest of any 64 characters",
       with(Base, [](Manifest& m) { m.Files[0].Digest = "sha256:" + std::string(64, 'Z'); }), ""},
      {"negative size", with(Base, [](Manifest& m) { m.Files[1].Size = -1; }),
       "invalid size -1 for \"share/doc/readme.txt\""},
      {"digest checked before size",
       with(Base,
            [](Manifest& m) {
              m.Files[1].Size = -1;
              m.Files[1].Digest = "x";
            }),
       "invalid digest for \"share/doc/readme.txt\""},
      {"empty entrypoint name", with(Base, [](Manifest& m) { m.Entrypoints[""] = "bin/hello"; }),
       "entrypoint name must not be empty"},
      {"entrypoint name that escapes the bin directory",
       with(Base, [](Manifest& m) { m.Entrypoints["../escape"] = "bin/hello"; }),
       "entrypoint: invalid command name \"../escape\""},
      {"entrypoint name with a backslash",
       with(Base, [](Manifest& m) { m.Entrypoints["a\\b"] = "bin/hello"; }),
       "entrypoint: invalid command name \"a\\\\b\""},
      {"entrypoint name ..", with(Base, [](Manifest& m) { m.Entrypoints[".."] = "bin/hello"; }),
       "entrypoint: invalid command name \"..\""},
      {"entrypoint to missing file",
       with(Base, [](Manifest& m) { m.Entrypoints["hello"] = "bin/other"; }),
       "entrypoint \"hello\" refers to missing file \"bin/other\""},
      {"reserved shared dir",
       with(Base,
            [](Manifest& m) {
              m.SharedDirs = {"fonts", "Plans"};
            }),
       "shared directory name \"Plans\" is reserved for qob's own bookkeeping"},
      {"bad depends",
       with(Base,
            [](Manifest& m) {
              m.Depends = {"ok", "Not-OK"};
            }),
       "invalid depends entry: invalid package name \"Not-OK\""},
      {"operation", with(Base, [](Manifest& m) { m.Operations = {{}}; }),
       "install operation 0: op must not be empty"},
      {"project path not in package",
       with(Base, [](Manifest& m) { m.Project = manifest::Project{.Logo = "logo.png"}; }),
       "project.logo: \"logo.png\" is not in the package"},
      {"site block on pkg", with(Base, [](Manifest& m) { m.Site = manifest::Site{}; }),
       "site is only meaningful for type \"site\", got \"pkg\""},
      {"site block on theme", with(BaseTheme, [](Manifest& m) { m.Site = manifest::Site{}; }),
       "site is only meaningful for type \"site\", got \"theme\""},

      {"valid site", BaseSite, ""},
      {"site with platform",
       with(BaseSite,
            [](Manifest& m) {
              m.Platform = platform::Platform{"linux", "amd64", ""};
            }),
       "a site is platform-neutral: it must not have a platform"},
      {"site with host", with(BaseSite, [](Manifest& m) { m.Host = "x"; }),
       "a site has no entrypoints, shared_dirs, install operations, host or capabilities"},
      {"site with operation", with(BaseSite, [](Manifest& m) { m.Operations = {{.Op = "copy"}}; }),
       "a site has no entrypoints, shared_dirs, install operations, host or capabilities"},
      {"site without root file",
       with(BaseSite, [](Manifest& m) { m.Files[0].Path = "site/hovask-site.json"; }),
       "a site needs hovask-site.json at its payload root"},
      {"site block checked",
       with(BaseSite, [](Manifest& m) { m.Site = manifest::Site{.Channel = "Stable"}; }),
       "site.channel: want one of stable, beta, nightly, got \"Stable\""},
      {"site file far over the limit",
       with(BaseSite, [](Manifest& m) { m.Files[1].Size = std::numeric_limits<int64_t>::max(); }),
       "site file \"index.html\": 9223372036854775807 bytes, at most 52428800"},

      {"valid theme", BaseTheme, ""},
      {"theme with capabilities", with(BaseTheme, [](Manifest& m) { m.Capabilities = {"x"}; }),
       "a theme has no entrypoints, shared_dirs, install operations, host or capabilities"},
      {"theme without root file",
       with(BaseTheme, [](Manifest& m) { m.Files[0].Path = "theme.yml"; }),
       "a theme needs theme.yaml at its payload root"},
      {"theme file too large",
       with(BaseTheme, [](Manifest& m) { m.Files[1].Size = ThemeMaxFileSize + 1; }),
       "theme file \"index.html\": 20971521 bytes, at most 20971520"},
  };
  for (const RuleCase& c : cases) {
    EXPECT_EQ(ErrorText(c.make().Validate()), c.want) << c.name;
  }
}

// A site or theme of count files whose sizes are given by size(i); the root
// file comes first.
Manifest Content(Manifest (*base)(), size_t count, const std::function<int64_t(size_t)>& size) {
  Manifest m = base();
  std::string root = m.Files[0].Path;
  m.Files.clear();
  m.Files.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    m.Files.push_back({i == 0 ? root : fmt::format("f/{:05}", i), kDigest, size(i), 0});
  }
  return m;
}

// The fewest files of at most each bytes that add up to total.
Manifest Totalling(Manifest (*base)(), int64_t total, int64_t each) {
  size_t count = static_cast<size_t>((total + each - 1) / each);
  return Content(base, count,
                 [=](size_t i) { return std::min<int64_t>(each, total - int64_t(i) * each); });
}

// Every field that becomes a file name, a line of output or a link, with
// every kind of value the one-line rule refuses: the refusal names the
// field and shows the value escaped, so a line feed never reaches a
// terminal or a directory name.
TEST(Validate, OneLineFieldsRefuseEveryControlClass) {
  struct Bad {
    const char* kind;
    std::string value;   // inserted into a valid value
    std::string quoted;  // how the refusal shows the inserted part
    std::string why;
  };
  const std::string control = "holds a control character";
  const Bad bads[] = {
      {"C0", "\x01", "\\x01", control},
      {"line feed", "\nfake: line", "\\nfake: line", control},
      {"carriage return", "\r", "\\r", control},
      {"ESC", "\x1b[2J", "\\x1b[2J", control},
      {"NUL", std::string("\0evil", 5), "\\x00evil", control},
      {"DEL", "\x7f", "\\x7f", control},
      {"C1 CSI", "\xc2\x9b", "\\u009b", control},
      {"C1 NEL", "\xc2\x85", "\\u0085", control},
      {"invalid UTF-8", "\xff", "\\xff", "is not valid UTF-8"},
      {"cut UTF-8", "\xc3", "\\xc3", "is not valid UTF-8"},
      {"bidi override", "\u202e", "\\u202e", "holds a direction override"},
      {"bidi isolate", "\u2066", "\\u2066", "holds a direction override"},
      {"line separator", "\u2028", "\\u2028", control},
      {"paragraph separator", "\u2029", "\\u2029", control},
      {"left-to-right mark", "\u200e", "\\u200e", "holds a direction override"},
      {"right-to-left mark", "\u200f", "\\u200f", "holds a direction override"},
      {"Arabic letter mark", "\u061c", "\\u061c", "holds a direction override"},
      {"zero-width space", "\u200b", "\\u200b", "holds an invisible character"},
      {"zero-width joiner", "\u200d", "\\u200d", "holds an invisible character"},
      {"word joiner", "\u2060", "\\u2060", "holds an invisible character"},
      {"byte order mark", "\ufeff", "\\ufeff", "holds an invisible character"},
  };
  // Each field: where its value sits in a valid manifest, and the message
  // text before the quoted value.
  struct Field {
    const char* name;
    std::string good;
    std::function<void(Manifest&, const std::string&)> set;
    std::function<std::string(const std::string& quoted, const std::string& why)> want;
  };
  auto relative = [](const std::string& what) {
    return [what](const std::string& q, const std::string& why) {
      return what + " " + q + ": " + why;
    };
  };
  const Field fields[] = {
      {"version", "1.0", [](Manifest& m, const std::string& v) { m.Version = v; },
       [](const std::string& q, const std::string& why) {
         return "invalid version " + q + ": " + why;
       }},
      {"file path", "share/a",
       [](Manifest& m, const std::string& v) {
         m.Files.push_back({v, kDigest, 1, 0});
       },
       [](const std::string& q, const std::string& why) {
         return "invalid package path " + q + ": " + why;
       }},
      {"entry point name", "tool",
       [](Manifest& m, const std::string& v) {
         m.Entrypoints = {{v, "bin/hello"}};
       },
       relative("entrypoint: invalid command name")},
      {"shared directory", "fonts", [](Manifest& m, const std::string& v) { m.SharedDirs = {v}; },
       relative("invalid shared directory name")},
      {"license", "MIT", [](Manifest& m, const std::string& v) { m.License = v; },
       relative("invalid license")},
      {"host", "editor", [](Manifest& m, const std::string& v) { m.Host = v; },
       relative("invalid host")},
      {"tag", "cli",
       [](Manifest& m, const std::string& v) {
         m.Tags = {"ok", v};
       },
       relative("invalid tag")},
      {"capability", "net", [](Manifest& m, const std::string& v) { m.Capabilities = {v}; },
       relative("invalid capability")},
  };
  for (const Field& f : fields) {
    Manifest good = Base();
    f.set(good, f.good);
    EXPECT_EQ(ErrorText(good.Validate()), "") << f.name;
    auto refused = [&](const std::string& value, const std::string& quoted,
                       const std::string& why) {
      Manifest m = Base();
      f.set(m, value);
      EXPECT_EQ(ErrorText(m.Validate()), f.want("\"" + quoted + "\"", why))
          << f.name << " " << base::Quote(value);
    };
    for (const Bad& bad : bads) {
      SCOPED_TRACE(bad.kind);
      // In the middle, at the end, and as the whole value after a letter.
      const std::string head = f.good.substr(0, 1), tail = f.good.substr(1);
      refused(head + bad.value + tail, head + bad.quoted + tail, bad.why);
      refused(f.good + bad.value, f.good + bad.quoted, bad.why);
    }
    for (const std::string& space : {std::string(" "), std::string("\xc2\xa0")}) {
      const std::string shown = space == " " ? " " : "\\u00a0";
      refused(space + f.good, shown + f.good, "has white space at an end");
      refused(f.good + space, f.good + shown, "has white space at an end");
    }
  }
}

// Blanks inside a field are text, not a second line; an entry point that
// a shell would take for an option is refused.
TEST(Validate, OneLineFieldsKeepInnerBlanksAndRefuseOptionLikeCommands) {
  Manifest m = Base();
  m.Version = "1.0 beta";
  m.Files.push_back({"share/a b/é.txt", kDigest, 1, 0});
  m.Entrypoints = {{"hello world", "bin/hello"}, {"a-b", "bin/hello"}};
  EXPECT_EQ(ErrorText(m.Validate()), "");
  for (const char* name : {"-rf", "--help", "-"}) {
    m.Entrypoints = {{name, "bin/hello"}};
    EXPECT_EQ(ErrorText(m.Validate()),
              "entrypoint: invalid command name " + base::Quote(name) + ": begins with \"-\"");
  }
}

TEST(Validate, SiteAndThemeLimitsAreInclusive) {
  auto small = [](size_t) -> int64_t { return 1; };
  struct Case {
    const char* name;
    Manifest m;
    std::string want;
  };
  const Case cases[] = {
      {"site count at limit", Content(BaseSite, SiteMaxFiles, small), ""},
      {"site count over", Content(BaseSite, SiteMaxFiles + 1, small),
       "a site has at most 20000 files, this one 20001"},
      {"site file at limit", Content(BaseSite, 2, [](size_t) { return SiteMaxFileSize; }), ""},
      {"site file over",
       Content(BaseSite, 2, [](size_t i) { return SiteMaxFileSize + int64_t(i); }),
       "site file \"f/00001\": 52428801 bytes, at most 52428800"},
      {"site total at limit", Totalling(BaseSite, SiteMaxTotalSize, SiteMaxFileSize), ""},
      {"site total over", Totalling(BaseSite, SiteMaxTotalSize + 1, SiteMaxFileSize),
       "a site has at most 2147483648 bytes, this one 2147483649"},
      {"theme count at limit", Content(BaseTheme, ThemeMaxFiles, small), ""},
      {"theme count over", Content(BaseTheme, ThemeMaxFiles + 1, small),
       "a theme has at most 5000 files, this one 5001"},
      {"theme total at limit", Totalling(BaseTheme, ThemeMaxTotalSize, ThemeMaxFileSize), ""},
      {"theme total over", Totalling(BaseTheme, ThemeMaxTotalSize + 1, ThemeMaxFileSize),
       "a theme has at most 268435456 bytes, this one 268435457"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorText(c.m.Validate()), c.want) << c.name;
  }
}

class TempDir : public ::testing::Test {
 protected:
  std::string Put(const std::string& name, const std::string& content) {
    return tmp_.Put(name, content);
  }

  tests::support::TempDir tmp_;
  const std::string& dir_ = tmp_.path();
};

using ReadTest = TempDir;

TEST_F(ReadTest, ErrorsOfTheFileTheDecoderAndTheRules) {
  std::string missing = dir_ + "/none.json";
  auto got = Read(missing);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::fs::IsNotExist(got.error()));
  EXPECT_EQ(got.error().message(), "open " + missing + ": no such file or directory");

  struct Case {
    const char* content;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"{", "parse package manifest: "},
      {"[]", "parse package manifest: "},
      {R"({"schema_version": "2"})", "parse package manifest: "},
      {R"({"schema_version": 2, "files": [{"path": "a", "size": "1"}]})",
       "parse package manifest: "},
      {R"({"schema_version": 1})", "unsupported schema version 1 (want 2)"},
      {R"({"name": "x"})", "unsupported schema version 0 (want 2)"},
      {R"({"schema_version": 2, "name": "x", "version": "1", "type": "pkg"})",
       "package contains no files"},
  };
  for (const Case& c : cases) {
    auto m = Read(Put("m.json", c.content));
    ASSERT_FALSE(m) << c.content;
    EXPECT_TRUE(m.error().message().starts_with(c.want_prefix))
        << c.content << " gave " << m.error().message();
  }
}

TEST_F(ReadTest, MatchesKeysWithoutCaseAndIgnoresUnknownOnes) {
  auto m = Read(Put("m.json", R"({
    "Schema_Version": 2, "NAME": "x", "version": "1", "type": "pkg", "extra": {"a": [1]},
    "files": [{"Path": "a", "digest": ")" +
                                  kDigest + R"(", "size": 3}],
    "platform": null, "site": null
  })"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Name, "x");
  ASSERT_EQ(m->Files.size(), 1u);
  EXPECT_EQ(m->Files[0], (File{"a", kDigest, 3, 0}));
  EXPECT_FALSE(m->Platform);
  EXPECT_FALSE(m->Site);
}

TEST(Unmarshal, NullInPlaceOfARecordIsTheZeroRecord) {
  auto m = Unmarshal(R"({"name": "x", "files": [null, {"path": "a"}], "operations": [null],
                         "project": null})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Files, (std::vector<File>{File{}, File{"a", "", 0, 0}}));
  EXPECT_EQ(m->Operations, std::vector<Operation>{Operation{}});
  EXPECT_FALSE(m->Project);

  auto top = Unmarshal("null");
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_EQ(*top, Manifest{});
  // Any other kind in place of a record stays a type error.
  auto wrong = Unmarshal(R"({"files": [5]})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "json: cannot unmarshal number into field files of type manifest.File");
}

using VerifyBundleTest = TempDir;

const char kGoodBundle[] = "testdata/bundle";

TEST_F(VerifyBundleTest, AcceptsTheGoodBundle) {
  auto m = VerifyBundle(kGoodBundle);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Name, "zorvik/hello");
  ASSERT_EQ(m->Files.size(), 3u);  // payload/unlisted.txt is not looked at
  EXPECT_EQ(m->Files[2].Size, 0);  // an empty file with the digest of no content
}

TEST_F(VerifyBundleTest, RefusesEveryDifferenceFromTheManifest) {
  struct Case {
    const char* name;
    std::function<void(const std::string& bundle)> spoil;
    std::string want;
  };
  auto edit_manifest = [](std::function<void(Manifest&)> change) {
    return [change](const std::string& bundle) {
      auto m = Read(bundle + "/zorvik-package.json");
      ASSERT_TRUE(m);
      change(*m);
      ASSERT_FALSE(m->Write(bundle));
    };
  };
  auto write_payload = [](const char* path, const char* content) {
    return [=](const std::string& bundle) {
      std::ofstream(bundle + "/payload/" + path, std::ios::binary | std::ios::trunc) << content;
    };
  };
  const Case cases[] = {
      {"changed byte, same size", write_payload("share/doc/readme.txt", "Hello, World.\n"),
       "integrity check failed for share/doc/readme.txt"},
      {"wrong recorded size", edit_manifest([](Manifest& m) { m.Files[0].Size = 22; }),
       "integrity check failed for bin/hello"},
      {"missing file",
       [](const std::string& bundle) { stdfs::remove(bundle + "/payload/bin/hello"); },
       "verify bin/hello: open {bundle}/payload/bin/hello: no such file or directory"},
      {"malformed digest", edit_manifest([](Manifest& m) { m.Files[1].Digest.resize(70); }),
       "invalid digest for \"share/doc/readme.txt\""},
      {"upper-case digest", edit_manifest([](Manifest& m) {
         for (char& c : m.Files[0].Digest) c = static_cast<char>(std::toupper(c));
         m.Files[0].Digest.replace(0, 7, "sha256:");
       }),
       "integrity check failed for bin/hello"},
      {"only the first bad file",
       [&](const std::string& bundle) {
         write_payload("bin/hello", "x")(bundle);
         write_payload("share/doc/readme.txt", "y")(bundle);
       },
       "integrity check failed for bin/hello"},
      {"manifest missing",
       [](const std::string& bundle) { stdfs::remove(bundle + "/zorvik-package.json"); },
       "open {bundle}/zorvik-package.json: no such file or directory"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string bundle = fmt::format("{}/b{}", dir_, n++);
    stdfs::copy(kGoodBundle, bundle, stdfs::copy_options::recursive);
    c.spoil(bundle);
    std::string want = c.want;
    if (size_t at = want.find("{bundle}"); at != std::string::npos) want.replace(at, 8, bundle);
    auto got = VerifyBundle(bundle);
    EXPECT_EQ(got ? "" : got.error().message(), want) << c.name;
  }
}

// What the caller found a file to hold as it wrote it stands for the file,
// which is not read again: neither a missing file nor changed bytes are
// seen, and a known digest other than the manifest's fails as bytes would.
TEST_F(VerifyBundleTest, KnownDigestsStandForTheFiles) {
  std::string bundle = dir_ + "/b";
  stdfs::copy(kGoodBundle, bundle, stdfs::copy_options::recursive);
  auto m = Read(bundle + "/zorvik-package.json");
  ASSERT_TRUE(m);
  const File& hello = m->Files[0];
  stdfs::remove(bundle + "/payload/" + hello.Path);
  std::map<std::string, base::FileDigest> known = {{hello.Path, {hello.Digest, hello.Size}}};
  auto got = VerifyBundle(bundle, known);
  EXPECT_TRUE(got) << got.error().message();

  known[hello.Path].digest = base::SHA256Digest("other bytes");
  got = VerifyBundle(bundle, known);
  EXPECT_EQ(got ? "" : got.error().message(), "integrity check failed for " + hello.Path);
  known[hello.Path] = {hello.Digest, hello.Size + 1};
  got = VerifyBundle(bundle, known);
  EXPECT_EQ(got ? "" : got.error().message(), "integrity check failed for " + hello.Path);
}

TEST_F(VerifyBundleTest, DirectoryInPlaceOfAFileIsAReadError) {
  std::string bundle = dir_ + "/b";
  stdfs::copy(kGoodBundle, bundle, stdfs::copy_options::recursive);
  stdfs::remove(bundle + "/payload/share/empty");
  stdfs::create_directory(bundle + "/payload/share/empty");
  auto got = VerifyBundle(bundle);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("verify share/empty: ")) << got.error().message();
}

TEST_F(TempDir, DigestFileStreamsContentAndCountsBytes) {
  auto got = DigestFile(Put("abc", "abc"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->digest, "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(got->size, 3);
  EXPECT_TRUE(base::fs::IsNotExist(DigestFile(dir_ + "/none").error()));
}

}  // namespace
}  // namespace qob::manifest
