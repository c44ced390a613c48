// The registry contexts command, run as a user runs it (no registry is
// contacted).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "tests/e2e/qob_runner.hpp"

namespace qob::tests::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test drives its own Qob through argument lists and checks the exit code, standard output
// and standard error of the runs. The runs of one test share that Qob's data directory, so
// contexts written by one command are what the next one reads, and the order of the calls matters.
// Usage errors and refusals are held in tables whose loop prints the argument list on a failure.
// Exit code 2 stands for wrong usage or input, 3 for a name that is not found.
TEST(RegistryContexts, UsageAndUnknownWords) {
  Qob qob;
  // The bare command, help and -h must be answered alike: usage on standard output with code 0,
  // since the user asked for nothing wrong.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"registry"}, {"registry", "help"}, {"registry", "-h"}}) {
    RunResult r = qob(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(r.out, StartsWith("usage: qob registry <command> ...\n\n"));
    EXPECT_THAT(r.out, HasSubstr("\n  qob registry init                    configure the hosted "
                                 "\"zorvik\" registry ("));
  }
  // An unknown word is an error, not a request for help, so the same usage text goes to standard
  // error behind the message and the code is 2.
  RunResult frob = qob({"registry", "frob"});
  EXPECT_EQ(frob.code, 2);
  EXPECT_THAT(frob.err,
              StartsWith("error: unknown registry command \"frob\"\n\nusage: qob registry"));
  // The rows with code 2 have a wrong number of words; those with code 3 are well formed but name
  // nothing that exists. "use --nope" belongs to the second kind: the word with dashes is looked
  // up as a name, not refused as an unknown flag.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"init", "x"}, 2, "error: usage: qob registry init\n"},
      {{"add", "a"},
       2,
       "error: usage: qob registry add [--default] [--prefix path] <name> <registry>\n"},
      {{"remove"}, 2, "error: usage: qob registry remove <name>\n"},
      {{"rename", "a"}, 2, "error: usage: qob registry rename <old-name> <new-name>\n"},
      {{"use"}, 2, "error: usage: qob registry use <name>\n"},
      {{"sync", "x"}, 2, "error: usage: qob registry sync\n"},
      {{"use", "--nope"}, 3, "error: no source named \"--nope\"\n"},
      {{"rename", "a", "b"},
       3,
       "error: no registry named \"a\" (checked both contexts and zorvik.yaml)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"registry"};
    // The rows leave out the leading word: {"add", "a"} runs as "registry add a", which is one
    // word short of a name and a registry.
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = qob(args);
    EXPECT_EQ(r.code, c.code) << testing::PrintToString(args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(args);
  }
}

TEST(RegistryContexts, AddListUseRemoveAndInit) {
  Qob qob;
  // The test must begin without a contexts file. The result is not looked at, so it does not
  // matter whether one was there.
  std::remove(qob.tmp.Path("data/sources.json").c_str());
  // With no contexts file the JSON form is null, not an empty array.
  EXPECT_EQ(qob({"registry", "list", "--json"}).out, "null\n");
  // The first init both adds the context and makes it current; the second finds the name and only
  // reports it.
  RunResult init = qob({"registry", "init"});
  ASSERT_EQ(init.code, 0) << init.err;
  EXPECT_THAT(init.out, StartsWith("added registry zorvik ("));
  EXPECT_THAT(init.out, HasSubstr(") as the current context\n"));
  EXPECT_THAT(qob({"registry", "init"}).out,
              StartsWith("registry \"zorvik\" is already configured ("));

  // The prefix is given with a slash at each end and must be listed without them, as
  // packages/team. The host keeps its capitals in the message. Adding does not make the context
  // current, which is why "use" follows.
  RunResult add =
      qob({"registry", "add", "--prefix", "/packages/team/", "team", "Reg.Example:5000"});
  ASSERT_EQ(add.code, 0) << add.err;
  EXPECT_EQ(add.out, "added registry team (Reg.Example:5000)\n");
  ASSERT_EQ(qob({"registry", "use", "team"}).out, "using registry team as the current context\n");
  nlohmann::json list = nlohmann::json::parse(qob({"registry", "ls", "--json"}).out);
  // The indexes below rely on the listing order: team comes first although zorvik was added before
  // it.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "team");
  EXPECT_EQ(list[0]["prefix"], "packages/team");
  EXPECT_EQ(list[0]["default"], true);
  // "use" moved the mark from zorvik to team. A context that is not the default, or has no prefix,
  // lacks the key altogether instead of holding false or an empty string.
  EXPECT_FALSE(list[1].contains("default"));
  EXPECT_FALSE(list[1].contains("prefix"));
  EXPECT_THAT(qob({"registry", "list"}).out, StartsWith("NAME"));

  // The context is current when it is renamed and then removed under its new name, which sets up
  // the check on what remains.
  RunResult rename = qob({"registry", "rename", "team", "crew"});
  ASSERT_EQ(rename.code, 0) << rename.err;
  EXPECT_EQ(rename.out, "renamed context team to crew\n");
  EXPECT_EQ(qob({"registry", "rm", "crew"}).out, "removed registry crew\n");
  nlohmann::json left = nlohmann::json::parse(qob({"registry", "list", "--json"}).out);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_FALSE(left[0].contains("default"));  // nothing is promoted
}

TEST(RegistryContexts, SyncFromTheSettings) {
  Qob qob;
  // Two entries share a name but differ in registry. The first must win: the list below holds
  // reg.example once and other.example not at all.
  std::string settings = qob.tmp.Put("settings.yaml",
                                     "registries:\n"
                                     "  - name: work\n    registry: reg.example\n"
                                     "  - name: work\n    registry: other.example\n");
  RunResult sync = qob({"--config", settings, "registry", "sync"});
  ASSERT_EQ(sync.code, 0) << sync.err;
  EXPECT_EQ(sync.out, "added registry work\n");
  nlohmann::json list = nlohmann::json::parse(qob({"registry", "list", "--json"}).out);
  // Sync into an empty list also sets the default mark, without a "use". The extra parentheses
  // keep the commas of the braced value from splitting the macro's arguments.
  EXPECT_EQ(list,
            (nlohmann::json{{{"name", "work"}, {"registry", "reg.example"}, {"default", true}}}));
  // The name is now known, so a repeated sync adds nothing, even though the second entry still
  // names a different registry.
  EXPECT_THAT(qob({"--config", settings, "registry", "sync"}).out,
              StartsWith("no new registries to add"));
}

// Without a default context every command that expands a short name
// refuses it and names the missing default, instead of reading its first
// element as a registry host ("lookup demo: no such host").
TEST(RegistryContexts, AShortNameWithoutADefaultNamesTheMissingDefault) {
  Qob qob;
  const std::string ref = "demo/ed:1.0";
  // The part of the message that the commands share. The rows put "error: " before it, or the
  // position in the plan for apply.
  const std::string said =
      "\"" + ref +
      "\" has no registry host: no default source configured (see \"qob registry use\")";
  // A reference with its own host needs no context. Paired with the short name in cp and mv, it
  // leaves the short one as the only thing to refuse, whether it is the source or the target.
  const std::string full = "127.0.0.1:1/demo/ed:1.0";
  // Only a path: no bundle is put there, so push has to refuse the reference before it needs the
  // bundle.
  const std::string dir = qob.tmp.Path("bundle");
  const std::string file = qob.tmp.Put("file.json", "{}");
  const std::string plan =
      qob.tmp.Put("plan.yaml", "schema_version: 1\ninstall:\n  - ref: " + ref + "\n");
  struct Case {
    std::vector<std::string> args;
    int code = 1;
    std::string err;  // in standard error
  } cases[] = {
      {{"install", ref}, 1, "error: " + said},
      {{"pull", "--output", qob.tmp.Path("out"), ref}, 1, "error: " + said},
      {{"deploy", "--target", qob.tmp.Path("site"), ref}, 1, "error: " + said},
      {{"push", ref, dir}, 1, "error: " + said},
      {{"release", "--descriptor", file, ref}, 1, "error: " + said},
      {{"publish", "--file", qob.tmp.Path("Duzerazuvi"), ref}, 1, "error: " + said},
      {{"available", ref}, 1, "error: " + said},
      {{"tag", ref, "2.0"}, 1, "error: " + said},
      {{"cp", ref, full}, 1, "error: " + said},
      {{"cp", full, ref}, 1, "error: " + said},
      {{"mv", ref, full}, 1, "error: " + said},
      {{"trust", "sign", "--key", qob.tmp.Path("key"), ref}, 1, "error: " + said},
      {{"trust", "verify", ref}, 1, "error: " + said},
      {{"trust", "known-keys", "forget", ref}, 1, "error: " + said},
      {{"attest", "add", "--type", "spdx", "--file", file, "--no-sign", ref}, 1, "error: " + said},
      {{"attest", "list", ref}, 1, "error: " + said},
      {{"attest", "show", "--type", "spdx", ref}, 1, "error: " + said},
      {{"attest", "verify", ref}, 1, "error: " + said},
      {{"attest", "rm", "--yes", ref, "sha256:" + std::string(64, 'a')}, 1, "error: " + said},
      // A plan's expansion errors are invalid input of the plan file.
      {{"apply", "--dry-run", plan}, 2, "error: install[0]: " + said},
      {{"browse", "demo/ed"},
       1,
       "error: \"demo/ed\" has no registry host: no default source configured"},
  };
  // The message is matched as a part of standard error, while the exit code must be exact: 1 for a
  // reference given on the command line, 2 for one inside a plan file.
  for (const Case& c : cases) {
    RunResult r = qob(c.args);
    EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args) << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace qob::tests::e2e
