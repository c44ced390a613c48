#include "core/base/root.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/base/fs_by_path.hpp"
#include "tests/support/make_temp_dir.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::base::fs {
namespace {

using tests::support::TempDir;

// A root "r" with a directory "r/d" holding "f", beside an outside
// directory "out" holding its own "f" and "d/f", which no operation below
// the root may touch.
class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    tmp_.Put("r/d/f", "inside");
    tmp_.Put("out/f", "outside");
    tmp_.Put("out/d/f", "outside");
    Result<Root> root = Root::Open(tmp_.Path("r"));
    ASSERT_TRUE(root) << root.error().message();
    root_ = std::move(*root);
  }

  // Replaces r/<rel> by a symbolic link with the target text target.
  void LinkInPlace(const std::string& rel, const std::string& target) {
    ASSERT_FALSE(RemoveAll(tmp_.Path("r/" + rel)));
    ASSERT_EQ(::symlink(target.c_str(), tmp_.Path("r/" + rel).c_str()), 0);
  }

  // Whether the outside tree is as it was set up.
  void ExpectOutsideUntouched() {
    for (const char* rel : {"out/f", "out/d/f"}) {
      struct stat st {};
      ASSERT_EQ(::lstat(tmp_.Path(rel).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u) << rel;
    }
    EXPECT_EQ(tmp_.Read("out/f"), "outside");
    EXPECT_EQ(tmp_.Read("out/d/f"), "outside");
    Result<std::vector<DirEntry>> names = ReadDir(tmp_.Path("out"));
    ASSERT_TRUE(names);
    EXPECT_EQ(names->size(), 2u);
    Result<std::vector<DirEntry>> sub = ReadDir(tmp_.Path("out/d"));
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->size(), 1u);
  }

  TempDir tmp_;
  Root root_;
};

// Every operation on a path whose directory is a link fails and changes
// nothing where the link points, wherever it points.
TEST_F(RootTest, NothingGoesThroughALinkOnTheWay) {
  struct Op {
    const char* name;
    std::function<Error(const Root&)> run;
  };
  const std::string src = tmp_.Put("src", "new");
  const Root top = Root::Open(tmp_.Path(".")).value();  // holds src
  const std::vector<Op> ops = {
      {"create", [](const Root& r) { return r.OpenFile("d/n", O_WRONLY | O_CREAT, 0644).error(); }},
      {"truncate", [](const Root& r) { return r.OpenFile("d/f", O_WRONLY | O_TRUNC).error(); }},
      {"mkdir", [](const Root& r) { return r.MkdirAll("d/sub/deeper"); }},
      {"mkdir one", [](const Root& r) { return r.Mkdir("d/sub"); }},
      {"remove", [](const Root& r) { return r.Remove("d/f"); }},
      {"remove all", [](const Root& r) { return r.RemoveAll("d/f"); }},
      {"remove with parents", [](const Root& r) { return r.RemoveWithParents("d/f"); }},
      {"rename from", [](const Root& r) { return r.Rename("d/f", "g"); }},
      {"rename to",
       [&](const Root& r) {
         tmp_.Put("r/g", "g");
         return r.Rename("g", "d/f");
       }},
      {"copy in", [&](const Root& r) { return r.CopyFileIn(src, "d/f", 0644); }},
      {"lstat", [](const Root& r) { return r.Lstat("d/f").error(); }},
      {"create temp", [](const Root& r) { return r.CreateTemp("d", ".t-*").error(); }},
      {"link to",
       [&](const Root& r) {
         tmp_.Put("r/g", "g");
         return r.Link(r, "g", "d/n");
       }},
      {"link from", [](const Root& r) { return r.Link(r, "d/f", "g"); }},
      {"chmod", [](const Root& r) { return r.Chmod("d/f", 0777); }},
      {"exchange",
       [&](const Root& r) {
         tmp_.Put("r/g", "g");
         return r.Exchange("g", "d/f");
       }},
      {"open dir", [](const Root& r) { return r.OpenDir("d").error(); }},
      {"open dir below", [](const Root& r) { return r.OpenDir("d/sub").error(); }},
      {"symlink", [](const Root& r) { return r.Symlink("/etc/passwd", "d/n"); }},
      {"readlink", [](const Root& r) { return r.Readlink("d/f").error(); }},
      {"link in from another root", [&](const Root& r) { return r.Link(top, "src", "d/n"); }},
      {"rename in from another root", [&](const Root& r) { return r.Rename(top, "src", "d/n"); }},
      {"write atomic", [](const Root& r) { return r.WriteFileAtomic("d/f", "new", ".t-*"); }},
      {"write atomic, new", [](const Root& r) { return r.WriteFileAtomic("d/n", "new", ".t-*"); }},
  };
  const std::vector<std::pair<const char*, std::string>> links = {
      {"absolute, outside", tmp_.Path("out/d")},
      {"relative, climbing out", "../out/d"},
      {"to inside the root", "."},
  };
  for (const auto& [link_name, target] : links) {
    for (const Op& op : ops) {
      SCOPED_TRACE(std::string(op.name) + " through a link " + link_name);
      LinkInPlace("d", target);
      Error err = op.run(root_);
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find("path goes through a symbolic link"), std::string::npos)
          << err.message();
      ExpectOutsideUntouched();
      ASSERT_FALSE(RemoveAll(tmp_.Path("r/g")));
      Result<std::vector<DirEntry>> in_root = ReadDir(tmp_.Path("r"));
      ASSERT_TRUE(in_root);
      EXPECT_EQ(in_root->size(), 1u);  // only the link "d"
    }
  }
}

// A link as the last element is acted on as the link: removed, renamed or
// met, never opened or written through.
TEST_F(RootTest, ALinkAsTheLastElementIsTheLinkItself) {
  const std::string src = tmp_.Put("src", "new");
  LinkInPlace("d/f", tmp_.Path("out/f"));
  EXPECT_FALSE(root_.OpenFile("d/f", O_RDONLY));  // links are not opened
  EXPECT_TRUE(root_.OpenFile("d/f", O_WRONLY | O_CREAT | O_TRUNC, 0644).error());
  EXPECT_TRUE(root_.CopyFileIn(src, "d/f", 0644));
  Result<std::optional<struct stat>> st = root_.Lstat("d/f");
  ASSERT_TRUE(st && *st);
  EXPECT_TRUE(S_ISLNK((*st)->st_mode));
  ASSERT_FALSE(root_.Rename("d/f", "moved"));
  ASSERT_FALSE(root_.Remove("moved"));
  LinkInPlace("d", tmp_.Path("out/d"));
  EXPECT_TRUE(root_.OpenDir("d").error());
  ASSERT_FALSE(root_.RemoveAll("d"));
  ExpectOutsideUntouched();
}

// The calls that change a name act on a link there as the link, and never
// on what it names.
TEST_F(RootTest, ALinkAsTheLastElementIsNeverChangedThrough) {
  struct Op {
    const char* name;
    std::function<Error(const Root&)> run;
    const char* link_after;  // where the link is when the call acts on it; null: it fails
  };
  const std::vector<Op> ops = {
      {"chmod", [](const Root& r) { return r.Chmod("d/f", 0777); }, nullptr},
      {"open dir", [](const Root& r) { return r.OpenDir("d/f").error(); }, nullptr},
      {"link to", [](const Root& r) { return r.Link(r, "d/h", "d/f"); }, nullptr},
      {"link from", [](const Root& r) { return r.Link(r, "d/f", "d/g"); }, "d/g"},
      {"exchange", [](const Root& r) { return r.Exchange("d/h", "d/f"); }, "d/h"},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    tmp_.Put("r/d/h", "h");
    LinkInPlace("d/f", tmp_.Path("out/d"));
    Error err = op.run(root_);
    EXPECT_EQ(static_cast<bool>(err), op.link_after == nullptr) << err.message();
    ExpectOutsideUntouched();
    if (op.link_after != nullptr) {
      struct stat st {};
      ASSERT_EQ(::lstat(tmp_.Path(std::string("r/") + op.link_after).c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    ASSERT_FALSE(RemoveAll(tmp_.Path("r/d")));
    tmp_.Put("r/d/f", "inside");
  }
}

TEST_F(RootTest, TempsLinksModesAndExchangesBeneath) {
  Result<Root::Temp> temp = root_.CreateTemp("d", ".t-*.json");
  ASSERT_TRUE(temp) << temp.error().message();
  EXPECT_TRUE(temp->rel.starts_with("d/.t-") && temp->rel.ends_with(".json")) << temp->rel;
  struct stat st {};
  ASSERT_EQ(::fstat(temp->fd.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  Result<Root::Temp> other = root_.CreateTemp(".", "t");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->rel.starts_with("t") && other->rel.size() > 1) << other->rel;
  EXPECT_TRUE(Is(root_.CreateTemp(".", "a/*").error(), ErrPatternHasSeparator));

  ASSERT_FALSE(root_.Chmod("d/f", 0701));  // exactly, whatever the umask
  ASSERT_EQ(::stat(tmp_.Path("r/d/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0701u);

  Result<Root> elsewhere = Root::Open(tmp_.Path("out"));
  ASSERT_TRUE(elsewhere);
  ASSERT_FALSE(root_.Link(*elsewhere, "f", "d/linked"));
  EXPECT_EQ(tmp_.Read("r/d/linked"), "outside");
  EXPECT_TRUE(IsExist(root_.Link(root_, "d/f", "d/linked")));

  ASSERT_FALSE(root_.Exchange("d/f", "d/linked"));
  EXPECT_EQ(tmp_.Read("r/d/f"), "outside");
  EXPECT_EQ(tmp_.Read("r/d/linked"), "inside");

  Result<Root> sub = root_.OpenDir("d");
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_EQ(sub->Path(), tmp_.Path("r/d"));
  ASSERT_FALSE(sub->Remove("linked"));
  EXPECT_FALSE(root_.Lstat("d/linked").value());
}

// The calls that make or read a link at rel meet a link already there as
// that link: they fail on it, read its text or replace it, and never reach
// the file it names.
TEST_F(RootTest, LinkCallsMeetALinkAtTheirNameAsTheLink) {
  tmp_.Put("src", "new");
  const Root top = Root::Open(tmp_.Path(".")).value();  // holds src
  LinkInPlace("d/f", tmp_.Path("out/f"));
  EXPECT_TRUE(IsExist(root_.Symlink("elsewhere", "d/f")));
  EXPECT_TRUE(IsExist(root_.Mkdir("d/f")));
  EXPECT_TRUE(IsExist(root_.Link(top, "src", "d/f")));
  Result<std::optional<std::string>> text = root_.Readlink("d/f");
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, tmp_.Path("out/f"));
  ExpectOutsideUntouched();
  // The atomic write renames over the link: the link goes, the outside
  // file stays as it was.
  ASSERT_FALSE(root_.WriteFileAtomic("d/f", "written", ".t-*", 0640));
  EXPECT_EQ(tmp_.Read("r/d/f"), "written");
  Result<std::optional<struct stat>> st = root_.Lstat("d/f");
  ASSERT_TRUE(st && *st);
  EXPECT_TRUE(S_ISREG((*st)->st_mode));
  EXPECT_EQ((*st)->st_mode & 0777, 0640u);
  ExpectOutsideUntouched();
  // A hard link of a link is the link itself, never what it names.
  ASSERT_EQ(::symlink(tmp_.Path("out/f").c_str(), tmp_.Path("srclink").c_str()), 0);
  ASSERT_FALSE(root_.Link(top, "srclink", "d/hard"));
  st = root_.Lstat("d/hard");
  ASSERT_TRUE(st && *st);
  EXPECT_TRUE(S_ISLNK((*st)->st_mode));
  ExpectOutsideUntouched();
}

TEST_F(RootTest, LinksWritesAndDirectoriesBeneath) {
  const std::string src = tmp_.Put("src", "content");
  ASSERT_FALSE(root_.Symlink("../d/f", "d/l"));
  EXPECT_EQ(root_.Readlink("d/l").value(), std::optional<std::string>("../d/f"));
  EXPECT_EQ(root_.Readlink("d/missing").value(), std::nullopt);
  EXPECT_EQ(root_.Readlink("nodir/missing").value(), std::nullopt);
  Result<std::optional<std::string>> plain = root_.Readlink("d/f");
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().message().find("invalid argument"), std::string::npos);
  // A link text longer than the first buffer comes back whole.
  const std::string long_text(1000, 'x');
  ASSERT_FALSE(root_.Symlink(long_text, "d/long"));
  EXPECT_EQ(root_.Readlink("d/long").value(), std::optional<std::string>(long_text));
  ASSERT_FALSE(root_.Link(Root::Open(tmp_.Path(".")).value(), "src", "d/hard"));
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(src.c_str(), &a), 0);
  ASSERT_EQ(::stat(tmp_.Path("r/d/hard").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  ASSERT_FALSE(root_.WriteFileAtomic("new/dir/state.json", "{}\n", ".state-*.json"));
  EXPECT_EQ(tmp_.Read("r/new/dir/state.json"), "{}\n");
  Result<std::vector<DirEntry>> names = ReadDir(tmp_.Path("r/new/dir"));
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 1u);  // no temporary file left
  EXPECT_TRUE(root_.WriteFileAtomic("x", "", "a/b*"));
  Result<Root> sub = root_.OpenDir("d");
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_EQ(sub->Path(), tmp_.Path("r/d"));
  ASSERT_FALSE(sub->Remove("hard"));
  EXPECT_FALSE(root_.Lstat("d/hard").value());
  EXPECT_TRUE(root_.OpenDir("d/f").error());  // not a directory
  // One directory at a time, never one that is there already.
  ASSERT_FALSE(root_.Mkdir("d/one", 0750));
  struct stat one {};
  ASSERT_EQ(::lstat(tmp_.Path("r/d/one").c_str(), &one), 0);
  EXPECT_TRUE(S_ISDIR(one.st_mode));
  EXPECT_EQ(one.st_mode & 0777, 0750u & ~022u);
  EXPECT_TRUE(IsExist(root_.Mkdir("d/one")));
  EXPECT_TRUE(IsNotExist(root_.Mkdir("missing/one")));
}

// A rename between two roots moves the entry by name; across two mounts it
// fails as such, with the cross-device error that a caller answers with a
// copy, not as a path that escapes.
TEST_F(RootTest, RenamesBetweenRootsAndAcrossMounts) {
  tmp_.Put("other/e", "moved");
  const Root other = Root::Open(tmp_.Path("other")).value();
  ASSERT_FALSE(root_.Rename(other, "e", "d/e", /*no_replace=*/true));
  EXPECT_EQ(tmp_.Read("r/d/e"), "moved");

  struct stat shm {};
  struct stat here {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(tmp_.Path(".").c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second mount to rename across";
  }
  Result<std::string> dir = tests::support::MakeTempDir("/dev/shm", "root_test-");
  ASSERT_TRUE(dir) << dir.error().message();
  const std::string elsewhere = *dir;
  ASSERT_FALSE(WriteFile(elsewhere + "/f", "far"));
  const Root far = Root::Open(elsewhere).value();
  Error err = root_.Rename(far, "f", "d/far");
  const LinkError* link = As<LinkError>(err);
  ASSERT_NE(link, nullptr) << err.message();
  EXPECT_EQ(link->errno_value, EXDEV);
  EXPECT_EQ(err.message(),
            "rename " + elsewhere + "/f " + root_.PathOf("d/far") + ": invalid cross-device link");
  EXPECT_FALSE(RemoveAll(elsewhere));
}

TEST_F(RootTest, PathsThatAreNotPlainAreRefused) {
  for (const char* rel : {"", "/etc/passwd", "../out/f", "d/../../out/f", "d/./f", "d//f", "d/"}) {
    SCOPED_TRACE(rel);
    EXPECT_TRUE(root_.Remove(rel));
    EXPECT_TRUE(root_.OpenFile(rel, O_WRONLY | O_CREAT, 0644).error());
  }
  ExpectOutsideUntouched();
  // Reading a tree may follow links that stay beneath, and never one out.
  ASSERT_EQ(::symlink("d/f", tmp_.Path("r/in").c_str()), 0);
  ASSERT_EQ(::symlink("../out/f", tmp_.Path("r/escape").c_str()), 0);
  EXPECT_TRUE(root_.OpenFile("in", O_RDONLY, 0, Root::Links::kBeneath));
  Result<UniqueFd> out = root_.OpenFile("escape", O_RDONLY, 0, Root::Links::kBeneath);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("path escapes from"), std::string::npos);
}

TEST_F(RootTest, WritesCopiesAndRemovesBeneath) {
  const std::string src = tmp_.Put("src", "content");
  ASSERT_FALSE(root_.CopyFileIn(src, "a/b/c", 04751));
  EXPECT_EQ(tmp_.Read("r/a/b/c"), "content");
  struct stat st {};
  ASSERT_EQ(::stat(tmp_.Path("r/a/b/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u & ~022u);  // no set-user-ID bit from outside
  tmp_.Put("r/a/b/longer", "a much longer text");
  ASSERT_FALSE(root_.CopyFileIn(src, "a/b/longer", 0644));
  EXPECT_EQ(tmp_.Read("r/a/b/longer"), "content");
  ASSERT_EQ(::symlink("c", tmp_.Path("r/a/b/l").c_str()), 0);
  EXPECT_FALSE(root_.Lstat("a/x").value());
  EXPECT_FALSE(root_.Remove("a/missing/x"));
  tmp_.Put("r/a/w", "w");
  ASSERT_FALSE(root_.Rename("a/w", "a/b/c", /*no_replace=*/false));
  EXPECT_TRUE(IsExist(root_.Rename("a/b/l", "a/b/c", /*no_replace=*/true)));
}

// A sealed tree (read-only directories, as the store's) goes only when the
// removal is told to open it up.
TEST_F(RootTest, RemoveAllOpensUpSealedDirectoriesWhenTold) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  tmp_.Put("r/sealed/inner/f", "x");
  ASSERT_EQ(::chmod(tmp_.Path("r/sealed/inner").c_str(), 0500), 0);
  ASSERT_EQ(::chmod(tmp_.Path("r/sealed").c_str(), 0500), 0);
  EXPECT_TRUE(root_.RemoveAll("sealed"));
  ASSERT_FALSE(root_.RemoveAll("sealed", /*open_up=*/true));
  EXPECT_FALSE(root_.Lstat("sealed").value());
}

// The removal helper takes the parents it leaves empty, up to the root and
// never the root, and stops at the first that still holds something.
TEST_F(RootTest, RemoveWithParentsTakesEmptiedParents) {
  tmp_.Put("r/a/b/c/f", "x");
  tmp_.Put("r/a/keep", "x");
  ASSERT_FALSE(root_.RemoveWithParents("a/b/c/f"));
  EXPECT_FALSE(root_.Lstat("a/b").value());
  EXPECT_TRUE(root_.Lstat("a/keep").value());
  ASSERT_FALSE(root_.Remove("a/keep"));
  tmp_.Put("r/a/t/u/v", "x");
  ASSERT_FALSE(root_.RemoveWithParents("a/t", /*all=*/true));
  EXPECT_FALSE(root_.Lstat("a").value());
  ASSERT_FALSE(root_.RemoveWithParents("d/f"));
  EXPECT_FALSE(root_.Lstat("d").value());
  struct stat st {};
  EXPECT_EQ(::stat(tmp_.Path("r").c_str(), &st), 0);  // the root stays
}

}  // namespace
}  // namespace qob::base::fs
