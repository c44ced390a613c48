/*
 * Runs the configuration resolver on files in temporary directories and checks the layer list, the
 * merge, the decoding, the expansion of variables and the origins of leaves. Make builds a
 * resolver over a fixed variable map and a named platform, so the machine's own environment does
 * not decide the paths; Layers writes the explicit, working-directory and user files and passes
 * their places to Make. A Resolver holds paths and options but no file contents, so several tests
 * change the files and call the same resolver again. The Linux lists also hold
 * /etc/zorvik/zorvik.yaml, so the expected merged trees need that file to be absent.
 */
#include "core/config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/yaml.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::core::config {

// A record to decode merged settings into.
struct Quessa {
  std::string bin, config;
};
struct Signing {
  std::string auto_sign_keys;
  // Optional, so that a document without a quessa mapping can be told from one whose mapping is
  // empty.
  std::optional<Quessa> quessa;
};
struct Settings {
  std::vector<std::string> registries;
  std::string ca_cert;
  // Three states: unset, false and true. DecodesIntoARecord relies on the unset one to show that
  // no layer named the key.
  std::optional<bool> insecure_store;
  std::optional<Signing> signing;
};
// Pairs each YAML key with a member of the record. The parameter is a non-const reference because
// decoding writes through these pairs into the caller's object.
base::yaml::Record YAMLRecord(Quessa& q) {
  return {"Quessa", {{"bin", q.bin}, {"config", q.config}}};
}
base::yaml::Record YAMLRecord(Signing& s) {
  return {"Signing", {{"auto_sign_keys", s.auto_sign_keys}, {"quessa", s.quessa}}};
}
base::yaml::Record YAMLRecord(Settings& s) {
  return {"Settings",
          {{"registries", s.registries},
           {"ca_cert", s.ca_cert},
           {"insecure_store", s.insecure_store},
           {"signing", s.signing}}};
}

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tests::support::TempDir;

// The name shapes the expected paths: it gives the file name zorvik.yaml, the zorvik directory
// below the configuration roots and the ZORVIK_CONFIG_HOME variable.
const Application kApp{"zorvik", ApplicationKind::CLI, Scope::UserScope};

// A resolver over a fixed environment and a working directory of the test's.
Resolver Make(std::map<std::string, std::string> env, std::vector<Option> extra = {},
              std::string platform = "linux") {
  std::vector<Option> options{
      WithEnvironment(std::make_shared<paths::MapEnvironment>(std::move(env))),
      WithPathsOptions({paths::WithPlatform(std::move(platform))})};
  // New applies options in order, so those of the test come after the fixed environment and
  // platform.
  options.insert(options.end(), extra.begin(), extra.end());
  base::Result<Resolver> r = New(kApp, options);
  // The streamed text is evaluated only when the check fails, so error() is not called on a result
  // that holds a value.
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return std::move(*r);
}

// The part of a Layer that depends only on options and environment. Exists and Selected are left
// out because they vary with the files on the machine, such as one below /etc.
struct Row {
  std::string path;
  paths::Source source;
  int priority;
  friend bool operator==(const Row&, const Row&) = default;
  // GoogleTest prints rows through this operator when two lists differ; without it a mismatch
  // would show raw bytes.
  friend std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << r.path << " (" << paths::String(r.source) << ", " << r.priority << ")";
  }
};

std::vector<Row> Rows(const std::vector<Layer>& layers) {
  std::vector<Row> rows;
  for (const Layer& l : layers) rows.push_back({l.Path, l.Source, l.Priority});
  return rows;
}

TEST(ResolveAll, LayerOrderByPlatformAndEnvironment) {
  TempDir tmp;
  // The file must really exist, since ResolveAll refuses a missing explicit path. Empty content is
  // enough, as this test only builds lists and merges nothing.
  const std::string explicit_file = tmp.Put("explicit.yaml", "");
  struct Case {
    const char* name;
    std::string platform;
    std::map<std::string, std::string> env;
    std::vector<Option> options;
    std::vector<Row> want;
  };
  // The variables decide both the place and the number of layers. With HOME alone the user file is
  // /home/u/.config/zorvik/zorvik.yaml; XDG_CONFIG_HOME=/xdg moves it to /xdg/zorvik/zorvik.yaml
  // at the same priority, 80. ZORVIK_CONFIG_HOME=/cfg names the directory itself, so no zorvik
  // part is added, and the /etc row disappears too.
  const Case cases[] = {
      {"linux with a home",
       "linux",
       {{"HOME", "/home/u"}},
       {},
       {{"./zorvik.yaml", paths::Source::WorkingDirectory, 100},
        {"/home/u/.config/zorvik/zorvik.yaml", paths::Source::PlatformDefault, 80},
        {"/etc/zorvik/zorvik.yaml", paths::Source::SystemDirectory, 10}}},
      {"XDG_CONFIG_HOME and an explicit file",
       "linux",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/xdg"}},
       {WithExplicitPath(explicit_file)},
       {{explicit_file, paths::Source::APIOverride, 1000},
        {"./zorvik.yaml", paths::Source::WorkingDirectory, 100},
        {"/xdg/zorvik/zorvik.yaml", paths::Source::XDGEnvironment, 80},
        {"/etc/zorvik/zorvik.yaml", paths::Source::SystemDirectory, 10}}},
      {"no home: no user layer",
       "linux",
       {},
       {},
       {{"./zorvik.yaml", paths::Source::WorkingDirectory, 100},
        {"/etc/zorvik/zorvik.yaml", paths::Source::SystemDirectory, 10}}},
      {"freebsd system directory",
       "freebsd",
       {{"HOME", "/home/u"}},
       {},
       {{"./zorvik.yaml", paths::Source::WorkingDirectory, 100},
        {"/home/u/.config/zorvik/zorvik.yaml", paths::Source::PlatformDefault, 80},
        {"/usr/local/etc/zorvik/zorvik.yaml", paths::Source::SystemDirectory, 10}}},
      {"ZORVIK_CONFIG_HOME replaces user and system",
       "linux",
       {{"HOME", "/home/u"}, {"ZORVIK_CONFIG_HOME", "/cfg"}},
       {},
       {{"./zorvik.yaml", paths::Source::WorkingDirectory, 100},
        {"/cfg/zorvik.yaml", paths::Source::AppEnvironment, 80}}},
      {"another file name",
       "linux",
       {{"HOME", "/home/u"}},
       {WithFilename("other.yml")},
       {{"./other.yml", paths::Source::WorkingDirectory, 100},
        {"/home/u/.config/zorvik/other.yml", paths::Source::PlatformDefault, 80},
        {"/etc/zorvik/other.yml", paths::Source::SystemDirectory, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::vector<Layer>> layers = ResolveAll(Make(c.env, c.options, c.platform));
    // A failed ASSERT leaves the whole test, so the remaining cases do not run; it has to come
    // before the dereference below.
    ASSERT_TRUE(layers.has_value()) << layers.error().message();
    EXPECT_EQ(Rows(*layers), c.want);
  }
}

// The platform option, not the host, selects the Windows rules, so backslash paths are expected
// wherever the test runs. The local directory (90) comes before the roaming one (80), and both
// come before the machine-wide one (10).
TEST(ResolveAll, WindowsLayers) {
  base::Result<std::vector<Layer>> layers =
      ResolveAll(Make({{"USERPROFILE", "C:\\Users\\u"},
                       {"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"},
                       {"APPDATA", "C:\\Users\\u\\AppData\\Roaming"},
                       {"PROGRAMDATA", "C:\\ProgramData"}},
                      {}, "windows"));
  ASSERT_TRUE(layers.has_value()) << layers.error().message();
  // Stops the test before the indexing below could run past the end of a shorter list.
  ASSERT_EQ(layers->size(), 4u);
  EXPECT_EQ((*layers)[0].Path, ".\\zorvik.yaml");
  EXPECT_EQ((*layers)[1].Path, "C:\\Users\\u\\AppData\\Local\\zorvik\\zorvik.yaml");
  EXPECT_EQ((*layers)[1].Priority, 90);
  EXPECT_EQ((*layers)[2].Path, "C:\\Users\\u\\AppData\\Roaming\\zorvik\\zorvik.yaml");
  EXPECT_EQ((*layers)[2].Priority, 80);
  EXPECT_EQ((*layers)[3].Path, "C:\\ProgramData\\zorvik\\zorvik.yaml");
  EXPECT_EQ((*layers)[3].Priority, 10);
}

TEST(ResolveAll, ExistenceAndSelection) {
  TempDir tmp;
  tmp.Put("xdg/zorvik/zorvik.yaml", "a: 1\n");
  // No HOME is given, so the list is the working directory, the XDG directory and /etc. The wd
  // directory does not exist yet.
  Resolver r = Make({{"XDG_CONFIG_HOME", tmp.Path("xdg")}}, {WithWorkingDirectory(tmp.Path("wd"))});
  base::Result<std::vector<Layer>> layers = ResolveAll(r);
  ASSERT_TRUE(layers.has_value());
  ASSERT_EQ(layers->size(), 3u);
  EXPECT_EQ((*layers)[0].Path, tmp.Path("wd/zorvik.yaml"));
  EXPECT_FALSE((*layers)[0].Exists);
  EXPECT_TRUE((*layers)[1].Exists);
  EXPECT_TRUE((*layers)[1].Selected);
  // Only Selected is checked for the /etc layer: whether that file exists depends on the machine,
  // but it cannot be selected once the layer above it is.
  EXPECT_FALSE((*layers)[2].Selected);

  // A directory counts as existing, and the first existing layer is selected.
  tmp.Put("wd/zorvik.yaml/inner", "");
  // The same resolver sees the new entry because the existence checks are made again on each call.
  // Selection moves from index 1 to index 0.
  layers = ResolveAll(r);
  ASSERT_TRUE(layers.has_value());
  EXPECT_TRUE((*layers)[0].Exists);
  EXPECT_TRUE((*layers)[0].Selected);
  EXPECT_FALSE((*layers)[1].Selected);
}

TEST(ResolveAll, ExplicitPathMustExist) {
  TempDir tmp;
  const std::string missing = tmp.Path("nope.yaml");
  // One missing explicit file fails the whole list; the call does not fall back to the lower
  // layers.
  base::Result<std::vector<Layer>> layers = ResolveAll(Make({}, {WithExplicitPath(missing)}));
  ASSERT_FALSE(layers.has_value());
  EXPECT_EQ(layers.error().message(), "config: explicit path " + missing + " does not exist");

  // A directory exists, so the list is built, but loading it fails.
  Resolver dir = Make({}, {WithExplicitPath(tmp.path()), WithWorkingDirectory(tmp.Path("wd"))});
  ASSERT_TRUE(ResolveAll(dir).has_value());
  base::Result<Map> merged = MergeLayers(dir);
  ASSERT_FALSE(merged.has_value());
  // The path appears twice because the config prefix names the file and the wrapped read error
  // names it again.
  EXPECT_EQ(merged.error().message(),
            "config: read " + tmp.path() + ": read " + tmp.path() + ": is a directory");
}

TEST(New, RefusesABadDescriptor) {
  base::Result<Resolver> r = New(Application{"a/b"});
  ASSERT_FALSE(r.has_value());
  // Compared with Validate's own message, so the test shows that New adds no prefix and does not
  // depend on the wording.
  EXPECT_EQ(r.error().message(), Application{"a/b"}.Validate().message());
}

// The layers of a test: explicit file, working directory and user directory.
struct Layers {
  // Each object has a directory of its own, so separate objects share no files. Calls of Resolve
  // on one object do share them: a file written earlier stays until something overwrites it.
  TempDir tmp;
  Resolver Resolve(const std::string& explicit_yaml, const std::string& wd_yaml,
                   const std::string& user_yaml, std::vector<Option> extra = {},
                   std::map<std::string, std::string> env = {}) const {
    std::vector<Option> options{WithWorkingDirectory(tmp.Path("wd"))};
    // An empty text means that no file is written, and here also that no explicit path is set. To
    // test an empty document, pass a newline or a comment instead.
    if (!explicit_yaml.empty())
      options.push_back(WithExplicitPath(tmp.Put("x.yaml", explicit_yaml)));
    if (!wd_yaml.empty()) tmp.Put("wd/zorvik.yaml", wd_yaml);
    if (!user_yaml.empty()) tmp.Put("xdg/zorvik/zorvik.yaml", user_yaml);
    options.insert(options.end(), extra.begin(), extra.end());
    // Set last, so it replaces any XDG_CONFIG_HOME given by the caller and the user layer always
    // lies inside tmp.
    env["XDG_CONFIG_HOME"] = tmp.Path("xdg");
    return Make(env, options);
  }
};

TEST(MergeLayers, HigherLayersWinKeyByKey) {
  struct Case {
    const char* name;
    std::string explicit_yaml, wd_yaml, user_yaml;
    Map want;
  };
  // In the first case the user file gives auto_sign_keys=file and quessa.bin=/opt/q; the working
  // directory is merged over it and changes only auto_sign_keys, so bin stays. An empty list and a
  // null differ: "registries: []" leaves an empty list in the tree, while a bare "registries:" is
  // null and removes the key.
  const Case cases[] = {
      {"mappings merge: the higher auto_sign_keys wins, the lower quessa.bin survives",
       "",
       "signing:\n  auto_sign_keys: quessa\n",
       "signing:\n  auto_sign_keys: file\n  quessa:\n    bin: /opt/q\n",
       {{"signing", Map{{"auto_sign_keys", "quessa"}, {"quessa", Map{{"bin", "/opt/q"}}}}}}},
      {"an empty list in a higher layer empties the list",
       "",
       "registries: []\n",
       "registries: [a, b]\n",
       {{"registries", List{}}}},
      {"null in a higher layer removes the key",
       "",
       "registries:\n",
       "registries: [a, b]\nca_cert: /ca.pem\n",
       {{"ca_cert", "/ca.pem"}}},
      {"a mapping over a scalar wins",
       "",
       "signing:\n  auto_sign_keys: file\n",
       "signing: off\n",
       {{"signing", Map{{"auto_sign_keys", "file"}}}}},
      {"a scalar over a mapping wins",
       "",
       "signing: 7\n",
       "signing:\n  auto_sign_keys: file\n",
       {{"signing", 7}}},
      {"the explicit file is highest",
       "ca_cert: /explicit.pem\n",
       "ca_cert: /wd.pem\n",
       "ca_cert: /user.pem\ninsecure_store: true\n",
       {{"ca_cert", "/explicit.pem"}, {"insecure_store", true}}},
      {"empty files and comments are empty trees", "# nothing\n", "\n", "a: 1\n", {{"a", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, because files of the previous case would otherwise still be
    // there when a text is empty.
    Layers layers;
    base::Result<Map> got = MergeLayers(layers.Resolve(c.explicit_yaml, c.wd_yaml, c.user_yaml));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(MergeLayers, SameFileTwice) {
  Layers layers;
  Resolver r = layers.Resolve("", "a: 1\nb: [x]\n", "");
  // The explicit path and the working-directory layer name one file. The environment is empty, so
  // no user layer comes from it.
  base::Result<Resolver> twice =
      New(kApp, {WithEnvironment(std::make_shared<paths::MapEnvironment>()),
                 WithWorkingDirectory(layers.tmp.Path("wd")),
                 WithExplicitPath(layers.tmp.Path("wd/zorvik.yaml"))});
  ASSERT_TRUE(twice.has_value());
  base::Result<std::vector<Layer>> list = ResolveAll(*twice);
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE((*list)[0].Selected);
  EXPECT_EQ((*list)[0].Source, paths::Source::APIOverride);
  // This layer exists as well, but only the first existing one is selected.
  EXPECT_FALSE((*list)[1].Selected);
  // Merging a tree over itself changes nothing, because lists are replaced and not appended: b
  // stays [x] and does not become [x, x].
  EXPECT_EQ(MergeLayers(*twice), MergeLayers(r));
}

TEST(MergeLayers, ReadAndParseFailures) {
  Layers layers;
  // Both files are broken in different ways: the working-directory file is a list where a mapping
  // is needed, and the user file has an unclosed bracket. Merging starts with the lowest priority,
  // so the user file fails first.
  Resolver r = layers.Resolve("", "- a\n- b\n", "a: [\n");
  // The lowest failing layer is reported first.
  base::Result<Map> got = MergeLayers(r);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(
      got.error().message(),
      HasSubstr("config: parse " + layers.tmp.Path("xdg/zorvik/zorvik.yaml") + ": yaml: line"));

  // Once the lower file is valid, the same resolver reads it again and gets as far as the
  // working-directory layer, whose error now appears.
  layers.tmp.Put("xdg/zorvik/zorvik.yaml", "a: 1\n");
  got = MergeLayers(r);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "config: parse " + layers.tmp.Path("wd/zorvik.yaml") +
                                       ": yaml: unmarshal errors:\n"
                                       "  line 1: cannot unmarshal !!seq into map[string]any");
}

TEST(MergeLayers, UnreadableLayersFailOrAreReported) {
  Layers layers;
  // A file that cannot be examined (here a link loop; for others a
  // directory without search permission) exists, and so does a directory.
  const std::string user = layers.tmp.Path("xdg/zorvik/zorvik.yaml");
  ASSERT_FALSE(base::fs::MkdirAll(layers.tmp.Path("xdg/zorvik")));
  // A link to itself cannot be followed, so opening it fails with an error other than "no such
  // file". The layer therefore counts as existing and is not skipped as absent.
  ASSERT_EQ(::symlink(user.c_str(), user.c_str()), 0);
  layers.tmp.Put("wd/zorvik.yaml/inner", "");
  // Three empty texts write nothing, so the link and the directory made above remain as the two
  // unreadable layers.
  Resolver strict = layers.Resolve("", "", "");
  base::Result<std::vector<Layer>> listed = ResolveAll(strict);
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE((*listed)[1].Exists);
  base::Result<Map> got = MergeLayers(strict);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), StartsWith("config: read " + user + ": "));

  // Declared before the resolver because the callback below keeps a reference to it and runs
  // during MergeLayers.
  std::vector<std::string> reported;
  Resolver lenient = layers.Resolve(
      "a: 1\n", "", "",
      {WithUnreadableLayers([&](const base::Error& err) { reported.push_back(err.message()); })});
  got = MergeLayers(lenient);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Both unreadable layers are left out, so only the explicit file's a: 1 remains.
  EXPECT_EQ(*got, (Map{{"a", 1}}));
  // The reports come in merge order, lowest priority first: the user file, then the working
  // directory.
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_THAT(reported[0], StartsWith("config: read " + user + ": "));
  EXPECT_THAT(reported[1], StartsWith("config: read " + layers.tmp.Path("wd/zorvik.yaml") + ": "));

  // The explicit file is the user's own choice: it still fails.
  Resolver named = Make({{"XDG_CONFIG_HOME", layers.tmp.Path("xdg")}},
                        {WithExplicitPath(layers.tmp.Path("wd/zorvik.yaml")),
                         WithUnreadableLayers([](const base::Error&) {})});
  EXPECT_FALSE(MergeLayers(named).has_value());
}

TEST(ReadFile, MissingFileIsAnError) {
  TempDir tmp;
  base::Result<Map> got = ReadFile(tmp.Path("none.yaml"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "config: read " + tmp.Path("none.yaml") + ": open " +
                                       tmp.Path("none.yaml") + ": no such file or directory");
  EXPECT_EQ(ReadFile(tmp.Put("c.yaml", "# only comments\n")), Map{});
  // A lone ~ is the YAML null. It counts as an empty document and is not refused as something
  // other than a mapping.
  EXPECT_EQ(ReadFile(tmp.Put("n.yaml", "~\n")), Map{});
}

TEST(LoadMerged, DecodesIntoARecord) {
  Layers layers;
  // The quessa mapping is split over two files: config comes from the working directory and bin
  // from the user file, and both must reach the record. unknown_key has no member in Settings and
  // must not cause an error.
  Resolver r = layers.Resolve("", "signing:\n  quessa:\n    config: /q.yaml\n",
                              "registries: [a]\nsigning:\n  auto_sign_keys: quessa\n"
                              "  quessa:\n    bin: /opt/q\nunknown_key: 1\n");
  Settings s;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the call
  // succeeded.
  ASSERT_FALSE(LoadMerged(r, s));
  EXPECT_THAT(s.registries, ElementsAre("a"));
  ASSERT_TRUE(s.signing && s.signing->quessa);
  EXPECT_EQ(s.signing->auto_sign_keys, "quessa");
  EXPECT_EQ(s.signing->quessa->bin, "/opt/q");
  EXPECT_EQ(s.signing->quessa->config, "/q.yaml");
  EXPECT_FALSE(s.insecure_store.has_value());
}

TEST(LoadMerged, TypeErrorsCountLinesOfTheMergedDocument) {
  Layers layers;
  // In the user file insecure_store is on line 5; merged, keys are sorted.
  Resolver r = layers.Resolve("", "", "registries:\n  - a\n  - b\n\ninsecure_store: maybe\n");
  base::Result<std::string> merged = MergedYAML(r);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(*merged, "insecure_store: maybe\nregistries:\n  - a\n  - b\n");
  Settings s;
  base::Error err = LoadMerged(r, s);
  EXPECT_EQ(err.message(),
            "config: unmarshal merged result: yaml: unmarshal errors:\n"
            "  line 1: cannot unmarshal !!str `maybe` into bool");

  // The older words for booleans are taken by a bool setting.
  Layers words;
  Settings w;
  ASSERT_FALSE(LoadMerged(words.Resolve("", "", "insecure_store: yes\n"), w));
  EXPECT_EQ(w.insecure_store, true);

  // A text that looks like a flag stays text through the re-written document.
  Layers quoted;
  Settings t;
  // The quotes make the value a string, and writing the merged tree as YAML must keep it one. If
  // the quotes were lost, "true" would decode as a flag and this error would not appear.
  base::Error quoted_err = LoadMerged(quoted.Resolve("", "", "insecure_store: \"true\"\n"), t);
  EXPECT_THAT(quoted_err.message(), HasSubstr("cannot unmarshal !!str `true` into bool"));
}

TEST(LoadMerged, EnvironmentExpansionOfLayers) {
  Layers on;
  Settings s;
  ASSERT_FALSE(
      LoadMerged(on.Resolve("", "", "ca_cert: $HOME/ca.pem\nregistries:\n  - ${R}\n  - $NOPE\n", {},
                            {{"HOME", "/home/u"}, {"R", "r.example"}}),
                 s));
  EXPECT_EQ(s.ca_cert, "/home/u/ca.pem");
  // R is found and replaced; NOPE is in no map, so its reference stays as written and does not
  // become an empty text.
  EXPECT_THAT(s.registries, ElementsAre("r.example", "$NOPE"));

  // HOME is set here too, so only the switched-off expansion can explain the unchanged text.
  Layers off;
  Settings t;
  ASSERT_FALSE(LoadMerged(off.Resolve("", "", "ca_cert: $HOME/ca.pem\n", {WithEnvExpansion(false)},
                                      {{"HOME", "/home/u"}}),
                          t));
  EXPECT_EQ(t.ca_cert, "$HOME/ca.pem");
}

TEST(ExpandString, References) {
  const std::map<std::string, std::string> env{
      {"HOME", "/home/u"}, {"A B", "ab"}, {"EMPTY", ""}, {"X", "$HOME"}, {"_u1", "u"}};
  // The two kinds of "nothing" differ: nullopt means unknown and leaves the reference in place,
  // while EMPTY yields an empty string that replaces it, turning [$EMPTY] into [].
  auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  // A name without braces ends at the first character that cannot belong to it: in "$_u1-$HOME.x"
  // the "-" ends _u1 and the "." ends HOME, giving "u-/home/u.x". Braces set the end explicitly,
  // so ${HOME}x works and a name with a space can be looked up. An unclosed brace, empty braces
  // and a $ at the end stay as written.
  const std::pair<const char*, const char*> cases[] = {
      {"plain text", "plain text"},
      {"$HOME/x", "/home/u/x"},
      {"${HOME}x", "/home/ux"},
      {"$NOPE and ${NOPE}", "$NOPE and ${NOPE}"},
      {"${A B}", "ab"},
      {"$1", "$1"},
      {"${X", "${X"},
      {"a$", "a$"},
      {"$$", "$$"},
      {"[$EMPTY]", "[]"},
      {"$X", "$HOME"},  // one pass only
      {"$_u1-$HOME.x", "u-/home/u.x"},
      {"${}", "${}"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ExpandString(in, lookup), want) << in;
}

TEST(Expand, OnlyTextValues) {
  auto lookup = [](const std::string& name) -> std::optional<std::string> {
    if (name == "V") return "v";
    return std::nullopt;
  };
  // The text $V stands as a key, a direct value, a list item and a nested value. Only the key must
  // survive, and the number and the flag must keep their types.
  const Map tree{{"$V", "$V"}, {"n", 1}, {"l", List{"$V", true}}, {"m", Map{{"k", "${V}"}}}};
  EXPECT_EQ(Expand(tree, lookup),
            (Map{{"$V", "v"}, {"n", 1}, {"l", List{"v", true}}, {"m", Map{{"k", "v"}}}}));
}

TEST(Merge, OriginsOfEveryLeaf) {
  const Merged got = Merge({
      {"system", {{"ca_cert", "/sys.pem"}, {"signing", Map{{"quessa", Map{{"bin", "/q"}}}}}}},
      {"user",
       {{"registries", List{Map{{"name", "a"}}}},
        {"signing", Map{{"auto_sign_keys", "file"}}},
        {"hooks", Map{}}}},
      {"explicit", {{"ca_cert", "/x.pem"}}},
  });
  EXPECT_EQ(got.Tree,
            (Map{{"ca_cert", "/x.pem"},
                 {"hooks", Map{}},
                 {"registries", List{Map{{"name", "a"}}}},
                 {"signing", Map{{"auto_sign_keys", "file"}, {"quessa", Map{{"bin", "/q"}}}}}}));
  // ca_cert is set twice and the last source, explicit, owns it. The signing leaves keep different
  // owners because the mappings merge. registries counts as one leaf, so nothing inside its items
  // is listed, and the empty hooks mapping is in the tree without an origin because it has no
  // leaf.
  EXPECT_EQ(got.Origins, (Origins{{"ca_cert", "explicit"},
                                  {"registries", "user"},
                                  {"signing.auto_sign_keys", "user"},
                                  {"signing.quessa.bin", "system"}}));
}

TEST(Merge, NullAndReplacementDropOriginsBelow) {
  // signingx shares its first letters with signing. Dropping the origins below signing must match
  // whole key parts, or the null would also remove the origin of signingx.
  Merged got = Merge({{"a", {{"signing", Map{{"quessa", Map{{"bin", "/q"}}}}}, {"signingx", 1}}},
                      {"b", {{"signing", nullptr}}}});
  EXPECT_EQ(got.Tree, (Map{{"signingx", 1}}));
  EXPECT_EQ(got.Origins, (Origins{{"signingx", "a"}}));

  // A text replaces a mapping: the origins s.x and s.y must go, and s itself gets one.
  got = Merge({{"a", {{"s", Map{{"x", 1}, {"y", 2}}}}}, {"b", {{"s", "flat"}}}});
  EXPECT_EQ(got.Origins, (Origins{{"s", "b"}}));
  // The reverse case: s was a leaf and becomes a mapping, so its own origin goes and s.x takes
  // over.
  got = Merge({{"a", {{"s", "flat"}}}, {"b", {{"s", Map{{"x", 1}}}}}});
  EXPECT_EQ(got.Tree, (Map{{"s", Map{{"x", 1}}}}));
  EXPECT_EQ(got.Origins, (Origins{{"s.x", "b"}}));
}

TEST(WorkingDirectoryExcludes, KeysAreNotTakenFromTheWorkingDirectory) {
  // One key names a leaf two levels down. Only that leaf may be removed; its neighbour config has
  // to stay.
  const std::vector<std::string> excluded{"hooks", "ca_cert", "signing.quessa.bin"};
  Layers layers;
  Resolver r = layers.Resolve("",
                              "hooks:\n  pre-install:\n    - run: [/evil]\n"
                              "ca_cert: /evil.pem\n"
                              "signing:\n  auto_sign_keys: quessa\n  quessa:\n"
                              "    bin: /evil/quessa\n    config: /wd/q.yaml\n",
                              "signing:\n  quessa:\n    bin: /usr/bin/quessa\n",
                              {WithWorkingDirectoryExcludes(excluded)});
  base::Result<Map> got = MergeLayers(r);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The exclusion happens before the merge, so the user's /usr/bin/quessa is never overwritten,
  // while config still comes from the working directory. hooks and ca_cert are set in no other
  // layer and so are missing altogether.
  EXPECT_EQ(*got,
            (Map{{"signing",
                  Map{{"auto_sign_keys", "quessa"},
                      {"quessa", Map{{"bin", "/usr/bin/quessa"}, {"config", "/wd/q.yaml"}}}}}}));
  // The result follows the order of the option's list, so it can be compared with that list
  // directly.
  EXPECT_EQ(ExcludedWorkingDirectoryKeys(r), excluded);

  // Without the option the working directory sets them all.
  Layers plain;
  got = MergeLayers(plain.Resolve("", "ca_cert: /wd.pem\n", ""));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Map{{"ca_cert", "/wd.pem"}}));

  // Null values are nothing to report.
  Layers nulls;
  EXPECT_EQ(ExcludedWorkingDirectoryKeys(nulls.Resolve("", "ca_cert:\nother: 1\n", "",
                                                       {WithWorkingDirectoryExcludes(excluded)})),
            std::vector<std::string>{});
}

TEST(WorkingDirectoryExcludes, TheSameFileAsAnotherLayerKeepsItsKeys) {
  // Run from inside the user configuration directory: ./zorvik.yaml is the
  // user file, which supplies its keys, so nothing is reported as ignored.
  TempDir tmp;
  tmp.Put("xdg/zorvik/zorvik.yaml", "ca_cert: /user.pem\n");
  base::Result<Resolver> r =
      New(kApp, {WithEnvironment(std::make_shared<paths::MapEnvironment>(
                     std::map<std::string, std::string>{{"XDG_CONFIG_HOME", tmp.Path("xdg")}})),
                 WithWorkingDirectory(tmp.Path("xdg/zorvik")),
                 WithWorkingDirectoryExcludes({"ca_cert"})});
  ASSERT_TRUE(r.has_value());
  // The file is read for two layers. The working-directory copy loses ca_cert, but the user layer
  // supplies it, and merging a tree without the key over it leaves the value alone.
  EXPECT_EQ(MergeLayers(*r), (Map{{"ca_cert", "/user.pem"}}));
  EXPECT_EQ(ExcludedWorkingDirectoryKeys(*r), std::vector<std::string>{});
}

}  // namespace
}  // namespace qob::core::config
