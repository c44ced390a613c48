/*
 * Tests the manual from the topic table up to the command that prints it. The table, the embedded
 * pages and the core manual are compared with each other, then the command is run in memory for
 * its listing, its JSON forms and its errors. A new topic changes the count of 21 in several
 * places here.
 */
#include "qobmanual/qobmanual.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qob::qobmanual {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the manual command and returns what it wrote. Without err, an error fails the test; with
// err, the error is handed to the caller, who has to check it.
std::string RunManual(std::vector<std::string> args, base::Error* err = nullptr) {
  base::StringWriter w;
  base::Error e = CoreManual().Run(args, w);
  if (err != nullptr) *err = e;
  EXPECT_TRUE(err != nullptr || !e) << e.message();
  return w.str();
}

TEST(ManualTopics, TableOrderAndPages) {
  const std::vector<ManualTopic>& topics = ManualTopics();
  ASSERT_EQ(topics.size(), 21u);
  EXPECT_EQ(topics.front().Slug, "readme");
  EXPECT_EQ(topics.front().Title, "Overview");
  EXPECT_EQ(topics.front().path, "README.md");
  EXPECT_EQ(topics[9].Slug, "setup");
  EXPECT_EQ(topics[9].path, "docs/setup.md");
  EXPECT_EQ(topics.back().Slug, "serve");
  EXPECT_EQ(topics.back().Title, "Web UI and API (qob serve)");
  // Starts at 1 because the first topic is the one whose path does not follow the docs/ pattern.
  for (std::size_t i = 1; i < topics.size(); ++i) {
    EXPECT_EQ(topics[i].path, "docs/" + topics[i].Slug + ".md");
  }
  const core::manual::Manual& m = CoreManual();
  EXPECT_EQ(m.Name, "qob");
  ASSERT_EQ(m.Topics.size(), topics.size());
  for (std::size_t i = 0; i < topics.size(); ++i) {
    // The core manual must carry the same topics in the same order, since its listing is printed
    // from them.
    EXPECT_EQ(m.Topics[i], (core::manual::Topic{topics[i].Slug, topics[i].Title, topics[i].path}));
  }
}

TEST(Embedded, EveryPageIsPrintableAndOpensWithAHeading) {
  for (const ManualTopic& t : ManualTopics()) {
    SCOPED_TRACE(t.Slug);
    std::optional<std::string_view> page = Manual(t.Slug);
    ASSERT_TRUE(page.has_value());
    EXPECT_THAT(std::string(*page), StartsWith("# "));
    EXPECT_EQ(manualFS().ReadFile(t.path), std::string(*page));
    const std::string printed = RunManual({t.Slug});
    // Compares only the first page->size() characters, as the command may add a final newline
    // after the page.
    EXPECT_EQ(printed.substr(0, page->size()), *page);
    EXPECT_EQ(printed.back(), '\n');
  }
  // Slugs are matched exactly: neither another case nor the empty string finds a page.
  EXPECT_FALSE(Manual("README").has_value());
  EXPECT_FALSE(Manual("").has_value());
  EXPECT_FALSE(manualFS().ReadFile("docs/missing.md").has_value());
}

TEST(Embedded, TheTerminalUIPage) {
  std::optional<std::string_view> tui = Manual("tui");
  ASSERT_TRUE(tui.has_value());
  EXPECT_THAT(std::string(*tui), StartsWith("# Interactive Terminal UI\n"));
}

TEST(Run, ListsTheTopics) {
  const std::string list = RunManual({});
  EXPECT_THAT(list, StartsWith("qob manual topics:\n"
                               "  readme                       Overview\n"
                               "  architecture                 Architecture\n"));
  EXPECT_THAT(list, HasSubstr("  install-store-and-profiles   Store, Profiles & Installation\n"));
  EXPECT_THAT(list, HasSubstr("  serve                        Web UI and API (qob serve)\n"
                              "\n"
                              "run \"qob manual <topic>\" to read one\n"));
  // One heading, 21 topics, one blank line and the closing hint make 24 lines.
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1 + 21 + 2);
}

TEST(Run, JSONForms) {
  nlohmann::json list = nlohmann::json::parse(RunManual({"--json"}));
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 21u);
  EXPECT_EQ(list[0],
            nlohmann::json({{"slug", "readme"}, {"title", "Overview"}, {"path", "README.md"}}));
  // The listing leaves the page text out; only a request for one topic carries markdown.
  for (const auto& t : list) EXPECT_FALSE(t.contains("markdown"));

  nlohmann::json setup = nlohmann::json::parse(RunManual({"--json", "setup"}));
  EXPECT_EQ(setup["path"], "docs/setup.md");
  EXPECT_EQ(setup["markdown"], std::string(*Manual("setup")));
}

TEST(Run, UnknownTopicsAndUsage) {
  base::Error err;
  // The slug is case-sensitive here as well, and nothing is written before the error.
  EXPECT_EQ(RunManual({"README"}, &err), "");
  EXPECT_EQ(err.message(), "unknown manual topic \"README\" (run \"qob manual\" for the list)");
  RunManual({"readme", "setup"}, &err);
  EXPECT_EQ(err.message(), "usage: manual [--json] [topic]");
  // Help is no error: RunManual gets no err here and would fail the test on one.
  EXPECT_EQ(RunManual({"--help"}), "usage: qob manual [--json] [topic]\n");
}

}  // namespace
}  // namespace qob::qobmanual
