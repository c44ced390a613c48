// The browse view driven through the model: levels and their items (names
// that are no repository path segment or tag left out), going in and up,
// the caches and the refresh, referrer tags, the describes with their cap
// and time limit, and the panels with outside text made harmless.

#include "internal/tui/browse.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/tui/ansi.hpp"
#include "internal/tui/model.hpp"
#include "internal/tui/views_test_support.hpp"
#include "tests/support/fake_registry.hpp"

namespace qob::tui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace viewtest;
using testing::press;
using testing::settle;

const std::string kReferrer = "sha256-" + std::string(64, 'a') + ".sig";

// The registry readers of the options, answering from tables and
// recording every call.
struct fakeReaders {
  std::map<std::string, ociclient::BrowseResult> levels;
  std::map<std::string, ociclient::TagDetails> tags;  // by "repository:tag"
  std::map<std::string, ociclient::RepositoryDetails> repos;
  bool hang = false;  // every describe waits for its context to end

  std::mutex mu;
  std::vector<std::string> calls;        // "browse <path>", "describe <repo>:<tag>", "repo <repo>"
  std::vector<base::Context> described;  // the context of every tag describe

  void record(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }

  Options options(const std::string& path) {
    Options o{.Path = path, .StartView = "browse"};
    o.Browse = [this](const base::Context& ctx,
                      std::string_view p) -> base::Result<ociclient::BrowseResult> {
      // A listing run after it was left says so, and fails as cancelled.
      record("browse " + std::string(p) + (ctx.Err() ? " (cancelled)" : ""));
      if (base::Error err = ctx.Err()) return std::unexpected(err);
      auto it = levels.find(std::string(p));
      if (it == levels.end()) return std::unexpected(base::NewError("no such level"));
      return it->second;
    };
    o.Describe = [this](const base::Context& ctx, std::string_view repo,
                        std::string_view tag) -> base::Result<ociclient::TagDetails> {
      std::string key = std::string(repo) + ":" + std::string(tag);
      record("describe " + key);
      {
        std::lock_guard lock(mu);
        described.push_back(ctx);
      }
      if (hang) {
        ctx.Wait();
        return std::unexpected(ctx.Err());
      }
      auto it = tags.find(key);
      if (it == tags.end()) return ociclient::TagDetails{.Tag = std::string(tag)};
      return it->second;
    };
    o.DescribeRepo = [this](const base::Context&,
                            std::string_view repo) -> base::Result<ociclient::RepositoryDetails> {
      record("repo " + std::string(repo));
      auto it = repos.find(std::string(repo));
      if (it == repos.end()) return std::unexpected(base::NewError("no tags"));
      return it->second;
    };
    return o;
  }
};

ociclient::RepositoryDetails repoDetails(ociclient::TagDetails preferred, int64_t tag_count) {
  ociclient::RepositoryDetails d;
  static_cast<ociclient::TagDetails&>(d) = std::move(preferred);
  d.TagCount = tag_count;
  return d;
}

ociclient::BrowseEntry ns(std::string name) { return {.Name = std::move(name)}; }
ociclient::BrowseEntry repo(std::string name, bool children = false) {
  return {.Name = std::move(name), .IsRepository = true, .HasChildren = children};
}

std::vector<std::string> names(const browseState& br) {
  std::vector<std::string> out;
  for (int index : br.list.Filtered)
    out.push_back(marker(br.items[index].kind) + br.items[index].name);
  return out;
}

class BrowseViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.levels["reg"] = {.Entries = {ns("team"), repo("solo")}};
    fake.levels["reg/team"] = {.Entries = {repo("app", true), repo("lib")}};
    fake.levels["reg/team/app"] = {.Entries = {repo("plugin")},
                                   .Tags = std::vector<std::string>{"latest", kReferrer, "1.0"}};
  }

  // A model started on path, its first listing and describes answered.
  model start(const std::string& path) {
    model m = newSizedModel(fake.options(path));
    settle(m, Init(m));
    return m;
  }

  fakeReaders fake;
};

TEST(BrowseState, PathsLoseTrailingSlashesAndKeepTheirHost) {
  struct Case {
    std::string path, want_path, want_host;
    bool loading;
  };
  for (const Case& c : std::vector<Case>{{"reg/ns//", "reg/ns", "reg", true},
                                         {"reg:5000", "reg:5000", "reg:5000", true},
                                         {"", "", "", false}}) {
    browseState b = newBrowseState(c.path);
    EXPECT_EQ(b.path, c.want_path) << c.path;
    EXPECT_EQ(b.host, c.want_host) << c.path;
    EXPECT_EQ(b.loading, c.loading) << c.path;
  }
}

TEST(BrowseState, ItemsOfALevelLeaveOutWhatIsNoPathSegmentOrTag) {
  browseState b = newBrowseState("reg/team");
  ociclient::BrowseResult listing{
      .Entries = {ns("ns"), repo("app", true), repo("lib"), ns(".."), ns("a/b"), ns("Upper"),
                  repo("x\x1b]0;t\x07"), ns("")},
      .Tags = std::vector<std::string>{"latest", "1.0", kReferrer, "../../x", "a/b", ".hidden",
                                       "-x", "t\x1b[2J", std::string(129, 'a'), "\xff"}};
  b.setItems(listing, "");
  EXPECT_THAT(names(b),
              ElementsAre("[ns]  ns", "[r+ns]app", "[repo]lib", "[tag] 1.0", "[tag] latest"));
  EXPECT_EQ(b.hiddenRefs, 1);
  EXPECT_THAT(b.allTags, ElementsAre("latest", "1.0", kReferrer));
  auto c = b.counts();
  EXPECT_EQ(c.namespaces, 1);
  EXPECT_EQ(c.repositories, 2);
  EXPECT_EQ(c.tags, 2);

  b.rebuild("  LAT ");
  EXPECT_THAT(names(b), ElementsAre("[tag] latest"));
}

TEST(BrowseState, FocusLandsOnTheEntryNotOnATagOfTheSameName) {
  browseState b = newBrowseState("reg/a");
  b.focusOnLoad = "b";
  b.setItems({.Entries = {ns("a"), repo("b")}, .Tags = std::vector<std::string>{"b"}}, "");
  EXPECT_EQ(b.list.Cursor, 1);
  EXPECT_TRUE(b.focusOnLoad.empty());
  b.focusOnLoad = "b";
  b.setItems({.Entries = {ns("a")}, .Tags = std::vector<std::string>{"b"}}, "");
  EXPECT_EQ(b.list.Cursor, 0);
}

TEST(HumanBytes, Table) {
  struct Case {
    int64_t n;
    std::string want;
  };
  for (const Case& c :
       std::vector<Case>{{0, ""},
                         {-5, ""},
                         {1023, "1023 B"},
                         {1024, "1.0 KiB (1024 bytes)"},
                         {1536, "1.5 KiB (1536 bytes)"},
                         {1048575, "1024.0 KiB (1048575 bytes)"},
                         {1048576, "1.0 MiB (1048576 bytes)"},
                         {int64_t{3} << 60, "3.0 EiB (3458764513820540928 bytes)"}}) {
    EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
  }
}

TEST_F(BrowseViewTest, LevelsInAndOutWithTheCursorOnTheLevelLeft) {
  model m = start("reg/team");
  EXPECT_THAT(names(m.br), ElementsAre("[r+ns]app", "[repo]lib"));
  fake.taken();

  press(m, "enter");
  EXPECT_EQ(m.br.path, "reg/team/app");
  EXPECT_THAT(names(m.br), ElementsAre("[repo]plugin", "[tag] 1.0", "[tag] latest"));
  EXPECT_EQ(m.br.hiddenRefs, 1);

  press(m, "G");
  press(m, "h");
  EXPECT_EQ(m.br.path, "reg/team");
  EXPECT_EQ(m.br.current()->name, "app");
  EXPECT_EQ(m.status, "Browsing reg/team");
  // Both levels were listed once; going back used the cache.
  std::vector<std::string> calls = fake.taken();
  EXPECT_EQ(std::ranges::count(calls, "browse reg/team/app"), 1);
  EXPECT_EQ(std::ranges::count(calls, "browse reg/team"), 0);

  press(m, "left");
  EXPECT_EQ(m.br.path, "reg");
  press(m, "backspace");
  EXPECT_EQ(m.br.path, "reg");
  EXPECT_EQ(m.status, "Already at the registry root.");
}

// The status line says a level loads until its listing has come, going
// in and on a refresh; a note put there meanwhile stays.
TEST_F(BrowseViewTest, TheLoadingNoteGoesWhenTheLevelIsListed) {
  struct Case {
    std::string name;
    std::vector<std::string> keys;  // from reg/team, the cursor on app
    std::string path;
  };
  for (const Case& c : std::vector<Case>{{"going in", {"enter"}, "reg/team/app"},
                                         {"a refresh", {"r"}, "reg/team"}}) {
    SCOPED_TRACE(c.name);
    model m = newSizedModel(fake.options("reg/team"));
    std::vector<term::Cmd> loads = {Init(m)};
    for (const std::string& k : c.keys) {
      settle(m, std::move(loads.back()));
      loads.push_back(Update(m, testing::key(k)));
    }
    EXPECT_EQ(m.status, "Loading " + c.path + " ...");
    settle(m, std::move(loads.back()));
    EXPECT_EQ(m.status, "Browsing " + c.path);
  }
  model m = start("reg/team");
  term::Cmd load = Update(m, testing::key("r"));
  m.status = "Something else.";
  settle(m, std::move(load));
  EXPECT_EQ(m.status, "Something else.");
}

TEST_F(BrowseViewTest, ALateListingOfALevelLeftChangesNothing) {
  model m = start("reg/team");
  term::Cmd load = Update(m, testing::key("enter"));  // asks for reg/team/app, not answered yet
  EXPECT_TRUE(m.br.loading);
  EXPECT_EQ(m.status, "Loading reg/team/app ...");
  press(m, "h");
  EXPECT_EQ(m.br.path, "reg/team");
  settle(m, std::move(load));
  EXPECT_EQ(m.br.path, "reg/team");
  EXPECT_FALSE(m.br.listings.contains("reg/team/app"));
  fake.taken();
  press(m, "enter");
  EXPECT_THAT(fake.taken(), ::testing::Contains("browse reg/team/app"));
}

TEST_F(BrowseViewTest, FailedListingShowsItsErrorSanitised) {
  fake.levels.erase("reg/team");
  model m = newSizedModel(fake.options("reg/team"));
  m.opts.Browse = [](const base::Context&,
                     std::string_view) -> base::Result<ociclient::BrowseResult> {
    return std::unexpected(base::NewError("denied \x1b]52;c;ZXZpbA==\x07 now"));
  };
  settle(m, Init(m));
  core::tui::Styles st = m.theme.Styles();
  EXPECT_THAT(plain(renderFooter(m, 92)),
              HasSubstr("Browse failed: denied \uFFFD]52;c;ZXZpbA==\uFFFD now"));
  std::string panel = renderBrowse(m, 48, st);
  EXPECT_THAT(panel, Not(HasSubstr("\x1b]")));
  EXPECT_THAT(plain(panel), HasSubstr("denied \uFFFD]52;c;ZXZpbA==\uFFFD now"));
}

TEST_F(BrowseViewTest, ReferrerTagsShownAndHiddenWithS) {
  model m = start("reg/team/app");
  press(m, "G");  // on "latest"
  press(m, "s");
  EXPECT_EQ(m.status, "Showing signature/referrer tags (sha256-...).");
  EXPECT_THAT(names(m.br),
              ElementsAre("[repo]plugin", "[tag] 1.0", "[tag] latest", "[tag] " + kReferrer));
  EXPECT_EQ(m.br.current()->name, "latest");
  EXPECT_EQ(m.br.hiddenRefs, 0);
  press(m, "G");
  core::tui::Styles st = m.theme.Styles();
  EXPECT_THAT(plain(renderBrowse(m, 48, st)),
              HasSubstr("[sig]  sha256-" + std::string(12, 'a') + "\u2026"));
  press(m, "s");
  EXPECT_EQ(m.status, "Signature/referrer tags hidden.");
  EXPECT_EQ(m.br.hiddenRefs, 1);
}

// Signature rows line up with the tag rows, with the cursor on them or not.
TEST_F(BrowseViewTest, SignatureRowsAlignWithTagRows) {
  model m = start("reg/team/app");
  press(m, "s");
  core::tui::Styles st = m.theme.Styles();
  auto column = [&](std::string_view text) {
    for (const std::string& line : core::tui::SplitLines(plain(renderBrowse(m, 48, st)))) {
      if (std::size_t at = line.find(text); at != std::string::npos) return static_cast<int>(at);
    }
    return -1;
  };
  const int tag = column("[tag]");
  ASSERT_GE(tag, 0);
  EXPECT_EQ(column("[sig]"), tag);
  press(m, "G");  // the cursor on the signature row
  EXPECT_EQ(column("[sig]"), tag);
}

TEST_F(BrowseViewTest, RefreshDropsTheCachesOfThePathOnly) {
  fake.repos["reg/team/app"] = repoDetails({}, 2);
  model m = start("reg/team");
  press(m, "enter");
  press(m, "h");
  ASSERT_TRUE(m.br.repoDetails.contains("reg/team/app"));
  ASSERT_TRUE(m.br.details.contains("reg/team/app:1.0"));
  fake.taken();
  press(m, "r");
  std::vector<std::string> calls = fake.taken();
  EXPECT_THAT(calls, ::testing::Contains("browse reg/team"));
  EXPECT_THAT(calls, ::testing::Contains("repo reg/team/app"));
  // The tags of a deeper level and its listing stay.
  EXPECT_TRUE(m.br.details.contains("reg/team/app:1.0"));
  EXPECT_TRUE(m.br.listings.contains("reg/team/app"));
  EXPECT_EQ(m.br.current()->name, "app");
}

// A tag's row and its details say what the signatures over its digest
// are: verified, only failing ones (a copy of another digest's), or none.
TEST_F(BrowseViewTest, TheThreeSignatureStatesOfATag) {
  struct Case {
    ociclient::SignatureState state;
    std::string row, detail;
  } cases[] = {
      {ociclient::SignatureState::kValid, "[tag]  1.0  \u2713 signed", "Signed: yes"},
      {ociclient::SignatureState::kInvalid, "[tag]  1.0  \u2717 invalid signature",
       "Signed: invalid"},
      {ociclient::SignatureState::kNone, "[tag]  1.0", "Signed: no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    fake.tags["reg/team/app:1.0"] = {.Tag = "1.0", .Digest = "sha256:abc", .Signature = c.state};
    model m = start("reg/team/app");
    core::tui::Styles st = m.theme.Styles();
    const std::string list = plain(renderBrowse(m, 60, st));
    EXPECT_THAT(list, HasSubstr(c.row));
    if (c.state != ociclient::SignatureState::kValid) {
      EXPECT_THAT(list, Not(HasSubstr("\u2713")));
    }
    press(m, "j");
    EXPECT_THAT(plain(renderBrowseDetails(m, 39, st)), HasSubstr(c.detail));
  }
}

TEST_F(BrowseViewTest, RowsAndDetailsOfTags) {
  fake.tags["reg/team/app:1.0"] = {.Tag = "1.0",
                                   .Digest = "sha256:abc",
                                   .MediaType = "manifest",
                                   .PayloadBytes = 1536,
                                   .Platforms = {"linux/amd64"},
                                   .Name = "app",
                                   .Version = "1.0",
                                   .Type = "binary",
                                   .Description = "The app",
                                   .License = "MIT",
                                   .Signature = ociclient::SignatureState::kValid};
  fake.tags["reg/team/app:latest"] = {.Tag = "latest", .Version = "1.0", .Type = "image"};
  model m = start("reg/team/app");
  core::tui::Styles st = m.theme.Styles();
  std::string list = plain(renderBrowse(m, 48, st));
  EXPECT_THAT(list, HasSubstr("[tag]  1.0  \u2713 signed"));  // the version equals the tag
  EXPECT_THAT(list, HasSubstr("[tag]  latest  \u2192 1.0"));
  EXPECT_THAT(list, HasSubstr("[repo] plugin"));

  press(m, "j");
  // Taller than the panel: the fields first, then J scrolls to the digest
  // and the hint, and K back up.
  std::string details = plain(renderBrowseDetails(m, 39, st));
  for (const char* want : {"Reference: reg/team/app:1.0", "The app", "Type: binary", "Name: app",
                           "License: MIT", "Media: manifest", "Platforms: linux/amd64",
                           "Size: 1.5 KiB (1536 bytes)", "Signed: yes", "\u2193 more below (J)"}) {
    EXPECT_THAT(details, HasSubstr(want));
  }
  for (int i = 0; i < 20; ++i) press(m, "J");
  details = plain(renderBrowseDetails(m, 39, st));
  for (const char* want :
       {"\u2191 more above (K)", "sha256:abc", "Enter: install / pull / print"}) {
    EXPECT_THAT(details, HasSubstr(want));
  }
  EXPECT_THAT(details, Not(HasSubstr("more below")));
  for (int i = 0; i < 20; ++i) press(m, "K");
  EXPECT_THAT(plain(renderBrowseDetails(m, 39, st)), HasSubstr("Reference: reg/team/app:1.0"));
  press(m, "j");
  EXPECT_THAT(plain(renderBrowseDetails(m, 39, st)), HasSubstr("Container image (docker/podman)."));
}

TEST_F(BrowseViewTest, OutsideTextInDetailsIsSanitisedBeforeItIsStyled) {
  const std::string hostile =
      "x\x1b]0;owned\x07y\x1b[2J\xc2\x9b"
      "31m\xff\u202e";
  fake.tags["reg/team/app:1.0"] = {.Tag = "1.0",
                                   .Digest = "sha256:abc",
                                   .Version = hostile,
                                   .Description = hostile,
                                   .License = hostile,
                                   .Tags = {hostile}};
  fake.repos["reg/team/app/plugin"] = repoDetails({.Name = hostile, .Description = hostile}, 1);
  model m = start("reg/team/app");
  core::tui::Styles st = m.theme.Styles();
  for (int row = 0; row < 2; ++row) {
    std::string frame = renderBrowse(m, 48, st) + renderBrowseDetails(m, 39, st);
    // Only the styles' own SGR sequences remain.
    std::string stripped = plain(frame);
    EXPECT_EQ(stripped.find('\x1b'), std::string::npos);
    EXPECT_THAT(frame, Not(HasSubstr("\x1b]")));
    EXPECT_THAT(frame, Not(HasSubstr("\x1b[2J")));
    EXPECT_THAT(frame, Not(HasSubstr("\xc2\x9b")));
    EXPECT_THAT(frame, Not(HasSubstr("\u202e")));
    EXPECT_THAT(stripped, HasSubstr("x\uFFFD]0;owned\uFFFDy"));
    press(m, "j");
  }
}

// Every text field of a describe's answer, tag or repository, is cleaned
// and cut once where it is filed: a frame draws it as it is, and a level
// of huge answers keeps only what the panels show.
TEST_F(BrowseViewTest, RegistryTextIsCleanedAndCutWhereItIsFiled) {
  std::string huge;
  while (huge.size() < (1u << 20)) huge += "v\x1b]0;x\x07\u202e";
  const std::vector<std::string> many(10000, huge.substr(0, 4096));
  const ociclient::TagDetails answer{.Tag = huge,
                                     .Digest = huge,
                                     .MediaType = huge,
                                     .Platforms = many,
                                     .Name = huge,
                                     .Version = huge,
                                     .Type = huge,
                                     .Description = huge,
                                     .License = huge,
                                     .Tags = many,
                                     .Created = huge};
  fake.tags["reg/team/app:1.0"] = answer;
  fake.repos["reg/team/app/plugin"] = repoDetails(answer, 1);
  fake.repos["reg/team/app/plugin"].Repository = huge;
  model m = start("reg/team/app");
  ASSERT_TRUE(m.br.details.contains("reg/team/app:1.0"));
  ASSERT_TRUE(m.br.repoDetails.contains("reg/team/app/plugin"));
  auto expectShown = [](const std::string& name, const std::string& text, int cells) {
    EXPECT_FALSE(text.empty()) << name;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << name;
    EXPECT_EQ(text.find("\u202e"), std::string::npos) << name;
    EXPECT_LE(core::tui::StringWidth(text), cells) << name;
  };
  const ociclient::TagDetails& tag = m.br.details.at("reg/team/app:1.0");
  const ociclient::RepositoryDetails& repo = m.br.repoDetails.at("reg/team/app/plugin");
  for (const ociclient::TagDetails* d : {&tag, static_cast<const ociclient::TagDetails*>(&repo)}) {
    const std::pair<std::string, const std::string*> fields[] = {
        {"tag", &d->Tag},         {"digest", &d->Digest},   {"media type", &d->MediaType},
        {"name", &d->Name},       {"version", &d->Version}, {"type", &d->Type},
        {"license", &d->License}, {"created", &d->Created},
    };
    for (const auto& [name, text] : fields) expectShown(name, *text, fieldCells);
    expectShown("description", d->Description, descriptionCells);
    for (const auto* list : {&d->Platforms, &d->Tags}) {
      EXPECT_EQ(list->size(), listEntries);
      for (const std::string& entry : *list) expectShown("list entry", entry, fieldCells);
    }
  }
  expectShown("repository", repo.Repository, fieldCells);
}

// A level of more tags than the describes it keeps: however many answers
// come, the level keeps at most detailsPerLevel, the rows nearest the
// cursor keep theirs, and the prefetch asks for none it would drop.
TEST_F(BrowseViewTest, TheDescribesKeptPerLevelAreBounded) {
  constexpr int kTags = 2000;
  std::vector<std::string> many;
  for (int i = 0; i < kTags; ++i) many.push_back(fmt::format("t{:04}", i));
  fake.levels["reg/big"] = {.Tags = many};
  model m = start("reg/big");
  // The prefetch has run to its end: half the bound ahead of the cursor.
  EXPECT_EQ(m.br.details.size(), static_cast<std::size_t>(detailsPerLevel / 2));
  EXPECT_FALSE(m.br.details.contains(m.br.tagRef(many[detailsPerLevel / 2])));
  // Answers for every row of the level, as a held key would bring them.
  for (int i = 0; i < kTags; ++i) {
    press(m, "j");
    Update(m, describeMsg{.key = m.br.tagRef(many[static_cast<std::size_t>(i)]),
                          .id = 0,
                          .details = {.Tag = many[static_cast<std::size_t>(i)]}});
    ASSERT_LE(m.br.details.size(), static_cast<std::size_t>(detailsPerLevel)) << i;
  }
  const std::string cursor = m.br.tagRef(m.br.current()->name);
  EXPECT_TRUE(m.br.details.contains(cursor));
}

TEST_F(BrowseViewTest, DescribesStayUnderTheCapWithTheCursorRowFirst) {
  std::vector<std::string> many;
  for (int i = 0; i < 2000; ++i) many.push_back(fmt::format("t{:04}", i));
  fake.levels["reg/big"] = {.Tags = many};
  model m = newSizedModel(fake.options("reg/big"));
  // The listing arrives; its describes are run but their answers held
  // back, so they stay in flight.
  std::vector<term::Msg> held;
  auto collect = [&](term::Cmd cmd) {
    for (term::Msg& msg : term::RunInline(cmd).msgs) held.push_back(std::move(msg));
  };
  for (const term::Msg& msg : term::RunInline(Init(m)).msgs) {
    if (std::any_cast<browseMsg>(&msg)) collect(Update(m, msg));
  }
  auto& running = held;
  EXPECT_EQ(running.size(), static_cast<std::size_t>(prefetchLimit));
  for (int i = 0; i < 300; ++i) {
    collect(Update(m, testing::key("j")));
    ASSERT_LE(static_cast<int>(m.br.pending.size()), describeCap) << i;
  }
  EXPECT_EQ(static_cast<int>(m.br.pending.size()), describeCap);
  // At the cap the oldest describe was cancelled for the row under the
  // cursor then, once: until its answer comes no other gives way.
  EXPECT_EQ(running.size(), static_cast<std::size_t>(describeCap) + 1);
  EXPECT_FALSE(m.br.pending.contains("reg/big:t0000"));  // the oldest, a prefetch
  // The cursor sits on t0300, not described; the first answer asks for it.
  ASSERT_EQ(m.br.current()->name, "t0300");
  fake.taken();
  term::Msg answer = running.front();
  running.erase(running.begin());
  term::RunInline(Update(m, answer));
  std::vector<std::string> calls = fake.taken();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "describe reg/big:t0300");
  EXPECT_LE(static_cast<int>(m.br.pending.size()), describeCap);
}

// A listing whose level the user left (going up, going in elsewhere, a
// refresh that asks again) is cancelled, its answer changes nothing, and
// the level is listed again when it is shown.
TEST_F(BrowseViewTest, ListingsLeftAreCancelled) {
  struct Case {
    std::string name;
    std::vector<std::string> leave;  // keys pressed while reg/team/app loads
    std::string shown;               // the level then
  };
  for (const Case& c : std::vector<Case>{
           {"going up", {"backspace"}, "reg/team"},
           {"a refresh", {"r"}, "reg/team/app"},
           {"up and into another level", {"backspace", "j", "enter"}, "reg/team/lib"},
       }) {
    SCOPED_TRACE(c.name);
    fake.levels["reg/team/lib"] = {.Tags = std::vector<std::string>{"1.0"}};
    model m = newSizedModel(fake.options("reg/team"));
    settle(m, Init(m));
    ASSERT_EQ(m.br.current()->name, "app");
    term::Cmd left = Update(m, testing::key("enter"));
    ASSERT_TRUE(m.br.loading);
    std::vector<term::Cmd> later;
    for (const std::string& k : c.leave) later.push_back(Update(m, testing::key(k)));
    fake.taken();
    const term::Inline ran = term::RunInline(left);  // a worker starts it late
    EXPECT_THAT(fake.taken(), ElementsAre("browse reg/team/app (cancelled)"));
    for (const term::Msg& msg : ran.msgs) settle(m, Update(m, msg));
    EXPECT_FALSE(m.br.loadErr) << m.br.loadErr.message();
    for (term::Cmd& cmd : later) settle(m, std::move(cmd));
    EXPECT_EQ(m.br.path, c.shown);
    EXPECT_FALSE(m.br.loading);
    EXPECT_FALSE(m.br.loadErr) << m.br.loadErr.message();
    EXPECT_FALSE(m.br.items.empty());
  }
}

// Going up leaves the tags' rows: their describes still in flight are
// cancelled, so that they hold no place the new level needs, and their
// cancelled failures are not taken for the tags' own.
TEST_F(BrowseViewTest, LeavingALevelCancelsItsDescribes) {
  model m = newSizedModel(fake.options("reg/team/app"));
  std::vector<term::Msg> held;  // answers run but not yet delivered: in flight
  for (const term::Msg& msg : term::RunInline(Init(m)).msgs) {
    if (!std::any_cast<browseMsg>(&msg)) continue;
    for (term::Msg& d : term::RunInline(Update(m, msg)).msgs) held.push_back(std::move(d));
  }
  ASSERT_TRUE(m.br.pending.contains("reg/team/app:1.0"));
  ASSERT_FALSE(fake.described.empty());
  press(m, "backspace");
  ASSERT_EQ(m.br.path, "reg/team");
  for (const base::Context& ctx : fake.described) EXPECT_TRUE(ctx.Done());
  EXPECT_THAT(m.br.pending, Not(::testing::Contains(::testing::Key("reg/team/app:1.0"))));
  for (term::Msg& msg : held) {
    if (auto* d = std::any_cast<describeMsg>(&msg)) {
      d->details = {};
      d->err = base::ErrCanceled;
    }
    term::RunInline(Update(m, msg));
  }
  EXPECT_FALSE(m.br.detailErr.contains("reg/team/app:1.0"));
  // Back at the level, the tag is asked for again.
  fake.taken();
  press(m, "enter");
  ASSERT_EQ(m.br.path, "reg/team/app");
  EXPECT_THAT(fake.taken(), ::testing::Contains("describe reg/team/app:1.0"));
}

TEST_F(BrowseViewTest, ARegistryThatNeverAnswersFailsTheDescribeAfterTheLimit) {
  fake.hang = true;
  Options o = fake.options("reg/team/app");
  o.CallTimeout = std::chrono::milliseconds(50);
  model m = newSizedModel(o);
  settle(m, Init(m));
  // Every describe ended by its limit, as an ordinary failure.
  EXPECT_TRUE(m.br.pending.empty());
  press(m, "j");
  ASSERT_EQ(m.br.current()->name, "1.0");
  ASSERT_TRUE(m.br.detailErr.contains("reg/team/app:1.0"));
  core::tui::Styles st = m.theme.Styles();
  EXPECT_THAT(plain(renderBrowseDetails(m, 60, st)),
              HasSubstr("Describe failed: context deadline exceeded"));
  // A refresh asks again.
  fake.taken();
  press(m, "r");
  EXPECT_THAT(fake.taken(), ::testing::Contains("describe reg/team/app:1.0"));
}

// The real registry client against a registry that accepts and never
// answers: the describe ends with its limit as an ordinary failure, and
// its key leaves pending.
TEST(BrowseRegistryCalls, ARegistryThatNeverAnswersEndsTheDescribe) {
  auto fake = tests::support::FakeRegistry::Start();
  ASSERT_TRUE(fake);
  const std::string config = fake->PutBlob("team/app", "{}");
  fake->PutManifest(
      "team/app", "1.0", "application/vnd.oci.image.manifest.v1+json",
      R"({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",)"
      R"( "config": {"mediaType": "application/vnd.oci.empty.v1+json", "digest": ")" +
          config + R"(", "size": 2}, "layers": []})");
  fake->Inject(
      {.fault = tests::support::FakeRegistry::Fault::kHang, .path = "/manifests/", .count = 1000});
  Options o{.Path = fake->host() + "/team/app", .StartView = "browse"};
  // Room for the listing on a busy machine; the describe waits it out.
  o.CallTimeout = std::chrono::seconds(2);
  o.Browse = [](const base::Context& ctx, std::string_view path) {
    return ociclient::Browse(ctx, path, nullptr);
  };
  o.Describe = [](const base::Context& ctx, std::string_view repo, std::string_view tag) {
    return ociclient::Describe(ctx, repo, tag, nullptr);
  };
  model m = newSizedModel(o);
  settle(m, Init(m));
  ASSERT_THAT(names(m.br), ElementsAre("[tag] 1.0"));
  const std::string key = m.br.tagRef("1.0");
  ASSERT_TRUE(m.br.detailErr.contains(key));
  EXPECT_TRUE(m.br.pending.empty());
  EXPECT_THAT(m.br.detailErr[key].message(), HasSubstr("context deadline exceeded"));
  core::tui::Styles st = m.theme.Styles();
  EXPECT_THAT(plain(renderBrowseDetails(m, 80, st)), HasSubstr("Describe failed: "));
}

// A registry where nothing listens (a default context that this machine
// never uses): the packages view's status line stays its own, and the
// browse view says that the registry is unreachable rather than that a
// browse failed.
TEST(BrowseRegistryCalls, AnUnreachableRegistryIsReportedAsSuchInTheBrowseViewOnly) {
  const std::string host = "127.0.0.1:1";
  for (const std::string start : {"packages", "browse"}) {
    SCOPED_TRACE(start);
    Options o{.Path = host, .StartView = start};
    o.Actions.ListPackages = [] { return base::Result<std::vector<Package>>{}; };
    o.Browse = [](const base::Context& ctx, std::string_view path) {
      return ociclient::Browse(ctx, path, nullptr);
    };
    model m = newSizedModel(o);
    const std::string hint = defaultStatus(m);
    settle(m, Init(m));
    ASSERT_TRUE(m.br.loadErr);
    if (start == "packages") {
      EXPECT_EQ(m.status, hint);
      press(m, "tab");
    } else {
      EXPECT_THAT(m.status, ::testing::StartsWith(host + " is unreachable: "));
      EXPECT_THAT(m.status, HasSubstr("connection refused"));
    }
    std::string panel = plain(renderBrowse(m, 60, m.theme.Styles()));
    EXPECT_THAT(panel, HasSubstr(host + " is unreachable"));
    EXPECT_THAT(panel, Not(HasSubstr("Browse failed")));
  }
}

// A description of many lines comes after the fields: the panel, which
// cuts at its bottom, keeps Name, Latest, License and Tags in sight.
TEST_F(BrowseViewTest, ALongDescriptionPushesNoFieldOut) {
  std::string longText;
  for (int i = 0; i < 300; ++i) longText += "word ";
  fake.repos["reg/team/app"] =
      repoDetails({.Name = "app", .Version = "2.0", .Description = longText, .License = "MIT"}, 3);
  fake.tags["reg/team/app:1.0"] = {.Name = "app", .Version = "1.0", .Description = longText};
  core::tui::Styles st;
  // The line of the panel that begins with prefix, or the number of lines.
  auto lineOf = [&](const model& m, const std::string& prefix) {
    std::vector<std::string> lines = core::tui::SplitLines(plain(renderBrowseDetails(m, 39, st)));
    auto it =
        std::ranges::find_if(lines, [&](const std::string& l) { return l.starts_with(prefix); });
    return static_cast<int>(it - lines.begin());
  };
  model level = start("reg/team");
  st = level.theme.Styles();
  for (const char* field : {"Name: ", "Latest: ", "License: ", "Tags: "}) {
    EXPECT_LT(lineOf(level, field), 12) << field;
  }
  model tags = start("reg/team/app");
  press(tags, "j");  // 1.0
  ASSERT_EQ(tags.br.current()->name, "1.0");
  EXPECT_LT(lineOf(tags, "Version: "), 12);
}

TEST_F(BrowseViewTest, RepositoryDetailsAndTheEmptyPanels) {
  fake.repos["reg/team/app"] = repoDetails(
      {.Tag = "latest", .Version = "2.0", .Description = "An app", .License = "MIT"}, 3);
  fake.repos["reg/team/lib"] = repoDetails({.Tag = "edge"}, 1);
  model m = start("reg/team");
  core::tui::Styles st = m.theme.Styles();
  EXPECT_THAT(plain(renderBrowse(m, 48, st)), HasSubstr("[r+ns] app/  \u2014 An app"));
  std::string details = plain(renderBrowseDetails(m, 39, st));
  for (const char* want :
       {"Kind: repository+namespace", "Path: reg/team/app", "An app", "Latest: 2.0 (latest)",
        "License: MIT", "Tags: 3", "Enter or \u2192 opens it."}) {
    EXPECT_THAT(details, HasSubstr(want));
  }
  press(m, "j");
  EXPECT_THAT(plain(renderBrowseDetails(m, 39, st)), HasSubstr("Latest: (edge)"));

  model none = newSizedModel(fake.options(""));
  EXPECT_THAT(plain(renderBrowse(none, 48, st)), HasSubstr("No registry selected."));
  EXPECT_THAT(plain(renderBrowseDetails(none, 39, st)),
              HasSubstr("Select an entry to see details."));
  press(m, "/");
  for (const char* key : {"z", "z", "z"}) press(m, key);
  EXPECT_THAT(plain(renderBrowse(m, 48, st)), HasSubstr("No entries match the current filter."));
}

}  // namespace
}  // namespace qob::tui
