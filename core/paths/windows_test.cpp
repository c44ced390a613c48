// The Windows rules, computed as text on any host.

#include <gtest/gtest.h>

#include "core/paths/resolver.hpp"
#include "core/paths/test_util.hpp"

namespace qob::core::paths {
namespace {

using testutil::AllDirs;
using testutil::Env;
using testutil::kNoHome;
using testutil::kSystem;
using testutil::kUser;
using testutil::Layers;
using testutil::MustNew;
using testutil::PD;

// Differs from a command-line application in one way here: configLayersWindows leaves out the
// LOCALAPPDATA layer when the kind is Desktop. The canonical directories do not look at the kind.
const Application kDesktop{"qob", ApplicationKind::Desktop};

// Expected text for a path whose base came from a set variable; windowsBase tags it
// WindowsKnownFolder then, and PlatformDefault when it has to build the fallback.
std::string KF(const std::string& path) { return path + " (windows-known-folder)"; }

// The seven results are compared as one list, by position, so a new case must keep the order named
// at the want field. Paths and their source are both part of the text: a right path with the wrong
// source fails.
TEST(WindowsRules, CanonicalDirectories) {
  struct Case {
    std::string name;
    Application app;
    Env env;
    std::vector<std::string> want;  // config, data, state, cache, runtime, log, bin
  };
  const std::string local = "C:\\Users\\u\\AppData\\Local";
  // Sets the home directory but none of the folder variables, so windowsBase must take its
  // fallback branch.
  const Env profile{{"USERPROFILE", "C:\\Users\\u"}};
  const std::vector<std::string> profileDefaults = {
      PD("C:\\Users\\u\\AppData\\Roaming\\qob"),
      PD(local + "\\qob"),
      PD(local + "\\qob\\state"),
      PD(local + "\\qob\\cache"),
      PD(local + "\\qob\\runtime"),
      PD(local + "\\qob\\log"),
      PD(local + "\\Zorvik\\bin"),
  };
  // In system scope PROGRAMDATA replaces both per-user variables, so configuration and data, which
  // have no sub-directory, end up in the same folder.
  const std::vector<std::string> programData = {
      PD("C:\\ProgramData\\qob"),          PD("C:\\ProgramData\\qob"),
      PD("C:\\ProgramData\\qob\\state"),   PD("C:\\ProgramData\\qob\\cache"),
      PD("C:\\ProgramData\\qob\\runtime"), PD("C:\\ProgramData\\qob\\log"),
      PD("C:\\ProgramData\\Zorvik\\bin"),
  };
  // Edge cases of the join and the lookup: "E:/Roam" keeps its own slash and gets a backslash
  // before "qob", while the trailing backslash of "D:\Local\" is not doubled. An empty variable
  // counts as unset. HOME does not stand in for USERPROFILE, and APPDATA alone rescues
  // configuration but not the folders under LOCALAPPDATA. A family data or log override still gets
  // the application name added, whereas the family bin override is used as it stands.
  const Case cases[] = {
      {"user", kUser, profile, profileDefaults},
      {"desktop kind changes nothing", kDesktop, profile, profileDefaults},
      {"system needs no profile", kSystem, {}, programData},
      {"system ignores the per-user folders",
       kSystem,
       {{"APPDATA", "D:\\Roam"}, {"LOCALAPPDATA", "D:\\Local"}, {"USERPROFILE", "C:\\Users\\u"}},
       programData},
      {"known folders",
       kUser,
       {{"APPDATA", "E:/Roam"}, {"LOCALAPPDATA", "D:\\Local\\"}},
       {KF("E:/Roam\\qob"), KF("D:\\Local\\qob"), KF("D:\\Local\\qob\\state"),
        KF("D:\\Local\\qob\\cache"), KF("D:\\Local\\qob\\runtime"), KF("D:\\Local\\qob\\log"),
        KF("D:\\Local\\Zorvik\\bin")}},
      {"program data folder",
       kSystem,
       {{"PROGRAMDATA", "F:\\PD"}},
       {KF("F:\\PD\\qob"), KF("F:\\PD\\qob"), KF("F:\\PD\\qob\\state"), KF("F:\\PD\\qob\\cache"),
        KF("F:\\PD\\qob\\runtime"), KF("F:\\PD\\qob\\log"), KF("F:\\PD\\Zorvik\\bin")}},
      {"empty appdata falls back on the profile",
       kUser,
       {{"USERPROFILE", "C:\\Users\\u"}, {"APPDATA", ""}, {"LOCALAPPDATA", ""}},
       profileDefaults},
      {"home is not the profile",
       kUser,
       {{"HOME", "/home/u"}},
       {kNoHome, kNoHome, kNoHome, kNoHome, kNoHome, kNoHome, kNoHome}},
      {"only appdata without a profile",
       kUser,
       {{"APPDATA", "D:\\Roam"}},
       {KF("D:\\Roam\\qob"), kNoHome, kNoHome, kNoHome, kNoHome, kNoHome, kNoHome}},
      {"family overrides",
       kUser,
       {{"ZORVIK_DATA_HOME", "E:\\family"},
        {"ZORVIK_BIN_HOME", "E:\\bin"},
        {"ZORVIK_LOG_HOME", "E:/logs"},
        {"USERPROFILE", "C:\\Users\\u"}},
       {PD("C:\\Users\\u\\AppData\\Roaming\\qob"), "E:\\family\\qob (zorvik-environment)",
        PD(local + "\\qob\\state"), PD(local + "\\qob\\cache"), PD(local + "\\qob\\runtime"),
        "E:/logs\\qob (zorvik-environment)", "E:\\bin (zorvik-environment)"}},
  };
  for (const Case& c : cases) {
    // The platform is passed as text, so the Windows rules run on any host and see the variables
    // of the case, not those of the machine.
    Resolver r = MustNew(c.app, "windows", c.env);
    EXPECT_EQ(AllDirs(r), c.want) << c.name;
  }
}

// An entry reads path, priority, source. The lists are ordered from high to low priority: 90 for
// the machine-local user folder, 80 for the roaming one, 10 for the system one.
TEST(WindowsRules, SearchLists) {
  struct Case {
    std::string name;
    Application app;
    Env env;
    std::vector<std::string> config, data, executables;
  };
  const Env profile{{"USERPROFILE", "C:\\Users\\u"}};
  const std::string local = "C:\\Users\\u\\AppData\\Local";
  const std::string roaming = "C:\\Users\\u\\AppData\\Roaming";
  // System scope drops the user layers even with a profile set. Without a profile, userLayer turns
  // ErrNoHomeDirectory into an empty list, so a search still works: APPDATA gives "D:\Roam\qob" at
  // 80, the LOCALAPPDATA layer vanishes, and the ProgramData fallback needs no home. An
  // application override replaces the whole configuration list, system layer included, is used
  // without adding "qob", and leaves the other two lists alone.
  const Case cases[] = {
      {"cli user",
       kUser,
       profile,
       {local + "\\qob 90 platform-default", roaming + "\\qob 80 platform-default",
        "C:\\ProgramData\\qob 10 platform-default"},
       {local + "\\qob 90 platform-default", "C:\\ProgramData\\qob 10 platform-default"},
       {local + "\\Zorvik\\bin 90 platform-default",
        "C:\\ProgramData\\Zorvik\\bin 10 platform-default"}},
      {"desktop user has no local configuration layer",
       kDesktop,
       profile,
       {roaming + "\\qob 80 platform-default", "C:\\ProgramData\\qob 10 platform-default"},
       {local + "\\qob 90 platform-default", "C:\\ProgramData\\qob 10 platform-default"},
       {local + "\\Zorvik\\bin 90 platform-default",
        "C:\\ProgramData\\Zorvik\\bin 10 platform-default"}},
      {"system",
       kSystem,
       {{"PROGRAMDATA", "F:\\PD"}, {"USERPROFILE", "C:\\Users\\u"}},
       {"F:\\PD\\qob 10 windows-known-folder"},
       {"F:\\PD\\qob 10 windows-known-folder"},
       {"F:\\PD\\Zorvik\\bin 10 windows-known-folder"}},
      {"without a profile only set folders stay",
       kUser,
       {{"APPDATA", "D:\\Roam"}},
       {"D:\\Roam\\qob 80 windows-known-folder", "C:\\ProgramData\\qob 10 platform-default"},
       {"C:\\ProgramData\\qob 10 platform-default"},
       {"C:\\ProgramData\\Zorvik\\bin 10 platform-default"}},
      {"override",
       kUser,
       {{"QOB_CONFIG_HOME", "C:\\cfg"}, {"USERPROFILE", "C:\\Users\\u"}},
       {"C:\\cfg 80 app-environment"},
       {local + "\\qob 90 platform-default", "C:\\ProgramData\\qob 10 platform-default"},
       {local + "\\Zorvik\\bin 90 platform-default",
        "C:\\ProgramData\\Zorvik\\bin 10 platform-default"}},
  };
  // One resolver answers the three lists, so a case also shows that an override for one kind does
  // not leak into the others.
  for (const Case& c : cases) {
    Resolver r = MustNew(c.app, "windows", c.env);
    EXPECT_EQ(Layers(r.ConfigSearchDirs()), c.config) << c.name;
    EXPECT_EQ(Layers(r.DataSearchDirs()), c.data) << c.name;
    EXPECT_EQ(Layers(r.ExecutableSearchDirs()), c.executables) << c.name;
  }
}

}  // namespace
}  // namespace qob::core::paths
