// Every command that links, switches, pins or removes, against every place
// of the data home and of the bin directory that someone else could replace
// by a symbolic link: nothing is written, linked or removed where the link
// leads, and where a write would have to go through it the command refuses
// with a message naming the path.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "internal/install/install.hpp"
#include "internal/install/pins.hpp"
#include "internal/install/profiles.hpp"
#include "internal/install/test_env.hpp"

namespace qob::install {
namespace {

using fixture::Env;
using fixture::Names;
using fixture::Tool;

// The outside directory's files and bytes, which no command may change.
const std::vector<std::pair<std::string, std::string>> kOutside = {
    {"pins.json", "{\"pins\": {}}\n"}, {"tool", "#!/bin/sh\necho not qob's\n"}};

// Replaces path (whatever is there) by a symbolic link to target.
void LinkInPlace(const std::string& path, const std::string& target) {
  ASSERT_FALSE(base::fs::RemoveAll(path));
  ASSERT_FALSE(base::fs::MkdirAll(base::path::Dir(path)));
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

enum Command { kInstall, kLink, kUse, kPin, kRemove, kUpgrade, kCommands };
constexpr const char* kCommandNames[kCommands] = {"install", "link",   "use",
                                                  "pin",     "remove", "upgrade"};

// Installs what each command needs before the link is planted, and runs it.
void Prepare(Env& env, Command c) {
  if (c == kInstall) return;
  ASSERT_TRUE(env.Install(Tool("1.0.0")));
  if (c == kLink || c == kUpgrade) return;
  ASSERT_TRUE(env.Install(Tool("2.0.0")));  // active
}

template <class T>
base::Error ErrorOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

base::Error RunCommand(Env& env, Command c) {
  switch (c) {
    case kInstall:
      return ErrorOf(env.Install(Tool("1.0.0")));
    case kLink:
      return ErrorOf(Link(env.home, "acme/tool", "1.0.0", "", /*force=*/true));
    case kUse:
      return Use(env.home, "acme/tool", "1.0.0", "");
    case kPin:
      return ErrorOf(PinPackage(env.home, "acme/tool", "1.0.0"));
    case kRemove:
      return ErrorOf(Remove(env.home, "acme/tool", "2.0.0"));
    case kUpgrade:
      return ErrorOf(env.Install(Tool("2.0.0")));
    case kCommands:
      break;
  }
  return base::Errorf("no such command");
}

struct Form {
  const char* name;
  // Plants the link and returns its path, the one a refusal names.
  std::function<std::string(Env&, const std::string& outside)> plant;
  bool refused[kCommands];  // by command; the others succeed
};

TEST(LinkSafetyTest, NothingIsWrittenLinkedOrRemovedThroughALinkInTheirPlaces) {
  const std::vector<Form> forms = {
      {"the default profile's directory",
       [](Env& env, const std::string& outside) {
         const std::string dir = env.home + "/profiles/default";
         LinkInPlace(dir, outside);
         return dir;
       },
       // link reads no pointer, and a removal finds none there to drop.
       {true, false, true, true, false, true}},
      {"the profiles directory",
       [](Env& env, const std::string& outside) {
         const std::string dir = env.home + "/profiles";
         LinkInPlace(dir, outside);
         return dir;
       },
       {true, false, true, true, false, true}},
      {"a shared-file directory",
       [](Env& env, const std::string& outside) {
         const std::string dir = env.home + "/share";
         LinkInPlace(dir, outside);
         return dir;
       },
       // A removal leaves what it cannot reach beneath the home alone.
       {true, true, true, true, false, true}},
      {"a command link's own name, a link to a file outside",
       [](Env& env, const std::string& outside) {
         const std::string link = env.bin + "/tool";
         LinkInPlace(link, outside + "/tool");
         return link;
       },
       // link --force replaces the link itself; a removal leaves a link
       // that is not the package's.
       {true, false, true, true, false, true}},
      {"the pins file, a link to a file outside",
       [](Env& env, const std::string& outside) {
         const std::string file = env.home + "/pins.json";
         LinkInPlace(file, outside + "/pins.json");
         return file;
       },
       // Pins are replaced by a rename: the link goes, its file stays.
       {false, false, false, false, false, false}},
  };
  for (const Form& form : forms) {
    for (int c = 0; c < kCommands; ++c) {
      SCOPED_TRACE(std::string(kCommandNames[c]) + " with " + form.name + " replaced");
      Env env;
      const std::string outside = env.dir.Path("outside");
      for (const auto& [name, content] : kOutside) env.dir.Put("outside/" + name, content);
      Prepare(env, static_cast<Command>(c));
      const std::string link = form.plant(env, outside);
      base::Error err = RunCommand(env, static_cast<Command>(c));
      if (form.refused[c]) {
        EXPECT_TRUE(err);
        EXPECT_NE(err ? err.message().find(link) : std::string::npos, std::string::npos)
            << (err ? err.message() : "no error");
      } else {
        EXPECT_FALSE(err) << err.message();
      }
      EXPECT_EQ(Names(outside), (std::vector<std::string>{"pins.json", "tool"}));
      for (const auto& [name, content] : kOutside) {
        EXPECT_EQ(env.dir.Read("outside/" + name), content) << name;
      }
    }
  }
}

// The command-link directory is the user's choice, and a symbolic link to
// a directory of their own is common: it is followed, as the data home is,
// and the commands link into the directory it names.
TEST(LinkSafetyTest, TheCommandLinkDirectoryIsFollowedAsTheUsersChoice) {
  Env env;
  const std::string own = env.dir.Path("dotfiles/bin");
  ASSERT_FALSE(base::fs::MkdirAll(own));
  LinkInPlace(env.bin, own);
  ASSERT_TRUE(env.Install(Tool("1.0.0")));
  EXPECT_EQ(Names(own), (std::vector<std::string>{"tool"}));
  ASSERT_TRUE(Remove(env.home, "acme/tool", "1.0.0"));
  EXPECT_EQ(Names(own), (std::vector<std::string>{}));
}

// A profile's root is the user's choice and is followed; its bin and
// shared directories are beneath it, and a link in their place is refused
// by link and install into the profile alike.
TEST(LinkSafetyTest, ARootedProfileLinksOnlyBeneathItsRoot) {
  for (const char* replaced : {"bin", "lib"}) {
    for (bool install : {false, true}) {
      SCOPED_TRACE(std::string(install ? "install" : "link") + " with " + replaced + " replaced");
      Env env;
      const std::string outside = env.dir.Path("outside");
      for (const auto& [name, content] : kOutside) env.dir.Put("outside/" + name, content);
      const std::string root = env.dir.Path("lab");
      ASSERT_FALSE(SetProfileRoot(env.home, "lab", root));
      if (!install) {
        ASSERT_TRUE(env.Install(Tool("1.0.0")));
      }
      LinkInPlace(root + "/" + replaced, outside);
      base::Error err = install ? ErrorOf(env.Install(Tool("1.0.0"), {.Profile = "lab"}))
                                : ErrorOf(Link(env.home, "acme/tool", "1.0.0", "lab", true));
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(root + "/" + replaced), std::string::npos) << err.message();
      EXPECT_EQ(Names(outside), (std::vector<std::string>{"pins.json", "tool"}));
      for (const auto& [name, content] : kOutside) {
        EXPECT_EQ(env.dir.Read("outside/" + name), content) << name;
      }
    }
  }
}

}  // namespace
}  // namespace qob::install
