#include "internal/store/materialize.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "core/base/path.hpp"
#include "internal/store/blob.hpp"
#include "internal/store/durable.hpp"
#include "internal/store/home.hpp"
#include "internal/store/receipt.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/files.hpp"
#include "tests/support/plain_owner.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::store {
namespace {

using tests::support::BundleFile;
using tests::support::Exists;
using tests::support::ModeOf;
using tests::support::Names;
using tests::support::PlainOwner;
using tests::support::SameFile;
using tests::support::TempDir;
using tests::support::VerifiedBundle;

// A data home, a cache home and room for bundles in one temporary directory.
struct Homes {
  TempDir dir;
  std::string data = dir.Path("data");
  std::string cache = dir.Path("cache");
  std::string Bundle(const std::string& name) const { return dir.Path("bundles/" + name); }
  std::string Blob(const std::string& content) const {
    return *BlobPath(cache, base::SHA256Digest(content));
  }
  // Every file of the blob cache, counted.
  size_t BlobCount() const {
    size_t n = 0;
    (void)base::fs::Walk(BlobsDir(cache), [&](const std::string&, const base::fs::DirEntry& e) {
      if (!e.IsDir()) ++n;
      return base::Error();
    });
    return n;
  }
};

// Sets the file-creation mask for one test.
struct ScopedUmask {
  explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old); }
  mode_t old;
};

struct ScopedScope {
  explicit ScopedScope(core::Scope s) { SetScope(s); }
  ~ScopedScope() { SetScope(core::Scope::UserScope); }
};

const std::vector<BundleFile> kToolFiles = {
    {"bin/tool", "#!/bin/sh\necho tool\n", 0755},
    {"share/doc/README", "read me\n", 0644},
    {"share/doc/LICENSE", "license text\n", 0444},
    {"lib/helper", "set-user-ID bit in the bundle\n", 04755},
};

TEST(MaterializeTest, BuildsTheStoreDirectoryThroughTheCache) {
  Homes h;
  const std::string bundle = h.Bundle("tool");
  const manifest::Manifest m = VerifiedBundle(bundle, "acme/tool", "1.2.0", kToolFiles,
                                              platform::Platform{.OS = "linux", .Arch = "amd64"});
  base::Result<std::string> dest = Materialize(h.data, h.cache, m, bundle);
  ASSERT_TRUE(dest) << dest.error().message();
  EXPECT_EQ(*dest, h.data + "/store/acme/tool/1.2.0/linux-amd64");
  // Complete, by one rename: nothing but the store directory beside it.
  EXPECT_EQ(Names(h.data + "/store/acme/tool/1.2.0"), std::vector<std::string>{"linux-amd64"});
  EXPECT_EQ(Names(*dest), (std::vector<std::string>{"payload", "zorvik-package.json"}));
  // Read-only once complete.
  EXPECT_EQ(ModeOf(*dest), 0500u);
  EXPECT_EQ(ModeOf(*dest + "/payload"), 0555u);
  EXPECT_EQ(ModeOf(*dest + "/payload/share/doc"), 0555u);
  EXPECT_EQ(ModeOf(*dest + "/zorvik-package.json"), 0444u);
  // The bundle's own manifest bytes are kept.
  EXPECT_EQ(*base::fs::ReadFile(*dest + "/zorvik-package.json"),
            *base::fs::ReadFile(bundle + "/zorvik-package.json"));

  const struct {
    const char* path;
    mode_t mode;
    bool linked;
  } want[] = {
      {"bin/tool", 0555, true},
      {"share/doc/README", 0444, true},
      {"share/doc/LICENSE", 0444, true},
      {"lib/helper", 0555, true},  // no set-user-ID bit from a package
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    const std::string file = *dest + "/payload/" + want[i].path;
    EXPECT_EQ(*base::fs::ReadFile(file), kToolFiles[i].content) << want[i].path;
    EXPECT_EQ(ModeOf(file), want[i].mode) << want[i].path;
    const std::string blob = h.Blob(kToolFiles[i].content);
    EXPECT_EQ(SameFile(file, blob), want[i].linked) << want[i].path;
    EXPECT_EQ(ModeOf(blob) & 0222, 0u) << "a writable blob for " << want[i].path;
  }
  EXPECT_EQ(ModeOf(h.Blob(kToolFiles[0].content)), 0555u);
  EXPECT_EQ(ModeOf(h.Blob(kToolFiles[1].content)), 0444u);
  EXPECT_EQ(h.BlobCount(), 4u);
}

TEST(MaterializeTest, SecondPackageReusesEveryBlobWithoutReadingTheBundle) {
  Homes h;
  VerifiedBundle(h.Bundle("a"), "acme/tool", "1.2.0", kToolFiles);
  const manifest::Manifest first = *manifest::VerifyBundle(h.Bundle("a"));
  ASSERT_TRUE(Materialize(h.data, h.cache, first, h.Bundle("a")));
  const std::string license_blob = h.Blob(kToolFiles[2].content);
  const struct stat before = tests::support::Lstat(license_blob);

  // The same files in another version, whose payload is then taken away:
  // everything must come from the cache.
  manifest::Manifest second = VerifiedBundle(h.Bundle("b"), "acme/tool", "1.3.0", kToolFiles);
  ASSERT_FALSE(base::fs::RemoveAll(h.Bundle("b") + "/payload"));
  base::Result<std::string> dest = Materialize(h.data, h.cache, second, h.Bundle("b"));
  ASSERT_TRUE(dest) << dest.error().message();
  EXPECT_EQ(h.BlobCount(), 4u);
  EXPECT_EQ(*base::fs::ReadFile(*dest + "/payload/bin/tool"), kToolFiles[0].content);
  EXPECT_TRUE(SameFile(*dest + "/payload/share/doc/LICENSE", license_blob));
  EXPECT_EQ(tests::support::Lstat(license_blob).st_nlink, before.st_nlink + 1);
}

// The fault this design mends: one blob shared by packages that want other
// modes must not let one package's file change the other's or the cache.
TEST(MaterializeTest, SharedContentWithOtherModesStaysIndependent) {
  Homes h;
  const std::string content = "shared bytes\n";
  const manifest::Manifest exe =
      VerifiedBundle(h.Bundle("exe"), "exe", "1", {{"bin/run", content, 0755}});
  const manifest::Manifest doc =
      VerifiedBundle(h.Bundle("doc"), "doc", "1", {{"notes.txt", content, 0644}});
  const manifest::Manifest ro =
      VerifiedBundle(h.Bundle("ro"), "ro", "1", {{"data", content, 0444}});
  base::Result<std::string> a = Materialize(h.data, h.cache, exe, h.Bundle("exe"));
  base::Result<std::string> b = Materialize(h.data, h.cache, doc, h.Bundle("doc"));
  base::Result<std::string> c = Materialize(h.data, h.cache, ro, h.Bundle("ro"));
  ASSERT_TRUE(a && b && c);
  const std::string blob = h.Blob(content);
  EXPECT_EQ(h.BlobCount(), 1u);
  EXPECT_EQ(ModeOf(blob), 0555u);  // the first user was executable
  EXPECT_EQ(ModeOf(*a + "/payload/bin/run"), 0555u);
  EXPECT_EQ(ModeOf(*b + "/payload/notes.txt"), 0444u);
  EXPECT_EQ(ModeOf(*c + "/payload/data"), 0444u);
  EXPECT_TRUE(SameFile(*a + "/payload/bin/run", blob));
  EXPECT_FALSE(SameFile(*b + "/payload/notes.txt", blob));

  ASSERT_FALSE(base::fs::WriteFile(*b + "/payload/notes.txt", "edited\n"));
  EXPECT_EQ(*base::fs::ReadFile(blob), content);
  EXPECT_EQ(*base::fs::ReadFile(*a + "/payload/bin/run"), content);
  EXPECT_EQ(*base::fs::ReadFile(*c + "/payload/data"), content);
  EXPECT_EQ(ModeOf(blob), 0555u);
}

TEST(MaterializeTest, ExistingStoreDirectoryKeepsItsPayload) {
  Homes h;
  const std::string bundle = h.Bundle("tool");
  manifest::Manifest m = VerifiedBundle(bundle, "acme/tool", "1.2.0", kToolFiles);
  base::Result<std::string> dest = Materialize(h.data, h.cache, m, bundle);
  ASSERT_TRUE(dest);
  const std::string manifest_file = *dest + "/zorvik-package.json";
  const std::string tool = *dest + "/payload/bin/tool";
  const struct stat manifest_before = tests::support::Lstat(manifest_file);
  const struct stat tool_before = tests::support::Lstat(tool);

  PlainOwner owner;  // held to the read-only modes
  // The same again: the same path, nothing touched.
  base::Result<std::string> again = Materialize(h.data, h.cache, m, bundle);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *dest);
  EXPECT_EQ(tests::support::Lstat(manifest_file).st_ino, manifest_before.st_ino);
  EXPECT_EQ(tests::support::Lstat(tool).st_ino, tool_before.st_ino);

  // The same files, another description: only the manifest is replaced.
  manifest::Manifest described = m;
  described.Description = "a better description";
  ASSERT_FALSE(described.Write(bundle));
  ASSERT_TRUE(Materialize(h.data, h.cache, described, bundle));
  EXPECT_EQ(*base::fs::ReadFile(manifest_file),
            *base::fs::ReadFile(bundle + "/zorvik-package.json"));
  EXPECT_NE(base::fs::ReadFile(manifest_file)->find("a better description"), std::string::npos);
  EXPECT_NE(tests::support::Lstat(manifest_file).st_ino, manifest_before.st_ino);
  EXPECT_EQ(ModeOf(manifest_file), 0444u);
  EXPECT_EQ(ModeOf(*dest), 0500u);  // read-only again
  EXPECT_EQ(tests::support::Lstat(tool).st_ino, tool_before.st_ino);
  EXPECT_EQ(Names(*dest), (std::vector<std::string>{"payload", "zorvik-package.json"}));

  // Without a bundle manifest of the same package and files, the given
  // manifest is stored, encoded.
  manifest::Manifest relabelled = described;
  relabelled.Description = "given, not the bundle's";
  ASSERT_FALSE(base::fs::RemoveAll(bundle + "/zorvik-package.json"));
  ASSERT_TRUE(Materialize(h.data, h.cache, relabelled, bundle));
  EXPECT_EQ(*base::fs::ReadFile(manifest_file), *manifest::Marshal(relabelled));
}

// A store directory is keyed by name, version and variant only: another
// build under the same key (from another repository, say) must not find
// the old payload taken for its own.
TEST(MaterializeTest, StoreDirectoryOfOtherFilesIsReplaced) {
  Homes h;
  const std::string first = h.Bundle("first");
  manifest::Manifest m = VerifiedBundle(first, "acme/tool", "1.0", kToolFiles);
  base::Result<std::string> dest = Materialize(h.data, h.cache, m, first);
  ASSERT_TRUE(dest);
  const std::string tool = *dest + "/payload/bin/tool";
  PlainOwner owner;  // held to the read-only modes of what is replaced

  const struct {
    const char* name;
    std::vector<BundleFile> files;
  } cases[] = {
      {"other content", {{"bin/tool", "#!/bin/sh\necho genuine\n", 0755}}},
      {"same content, another mode", {{"bin/tool", "#!/bin/sh\necho genuine\n", 0555}}},
      {"fewer files", {kToolFiles[0]}},
  };
  for (const auto& c : cases) {
    const std::string bundle = h.Bundle(c.name);
    manifest::Manifest other = VerifiedBundle(bundle, "acme/tool", "1.0", c.files);
    base::Result<std::string> again = Materialize(h.data, h.cache, other, bundle);
    ASSERT_TRUE(again) << c.name << ": " << again.error().message();
    EXPECT_EQ(*again, *dest) << c.name;
    EXPECT_EQ(*base::fs::ReadFile(tool), c.files[0].content) << c.name;
    EXPECT_EQ(ModeOf(tool), c.files[0].mode & 0555) << c.name;
    base::Result<manifest::Manifest> stored = manifest::VerifyBundle(*dest);
    ASSERT_TRUE(stored) << c.name << ": " << stored.error().message();
    EXPECT_EQ(stored->Files, other.Files) << c.name;
    // Nothing of the old directory is left beside it.
    EXPECT_EQ(Names(h.data + "/store/acme/tool/1.0"), std::vector<std::string>{"neutral"});
  }
}

// What an interrupted run or garbage collection leaves at a store
// directory's place never blocks the version: a directory without its
// manifest, one whose manifest does not decode, an empty tree.
TEST(MaterializeTest, LeftoversAtTheStoreDirectoryAreReplaced) {
  const struct {
    const char* name;
    void (*leave)(const std::string& dest);
  } cases[] = {
      {"payload without manifest",
       [](const std::string& dest) {
         ASSERT_FALSE(base::fs::MkdirAll(dest + "/payload/bin"));
         ASSERT_FALSE(base::fs::WriteFile(dest + "/payload/bin/tool", ""));
       }},
      {"manifest that does not decode",
       [](const std::string& dest) {
         ASSERT_FALSE(base::fs::MkdirAll(dest + "/payload"));
         ASSERT_FALSE(base::fs::WriteFile(dest + "/zorvik-package.json", "not json"));
       }},
      {"empty directories of a longer name",
       [](const std::string& dest) { ASSERT_FALSE(base::fs::MkdirAll(dest + "/x/1.0")); }},
  };
  for (const auto& c : cases) {
    Homes h;
    manifest::Manifest m = VerifiedBundle(h.Bundle("b"), "acme/tool", "1.0", kToolFiles);
    const std::string place = PackageStoreDir(h.data, m.Name, m.Version, m.Platform);
    c.leave(place);
    base::Result<std::string> dest = Materialize(h.data, h.cache, m, h.Bundle("b"));
    ASSERT_TRUE(dest) << c.name << ": " << dest.error().message();
    base::Result<manifest::Manifest> stored = manifest::VerifyBundle(*dest);
    ASSERT_TRUE(stored) << c.name << ": " << stored.error().message();
    EXPECT_EQ(Names(*dest), (std::vector<std::string>{"payload", "zorvik-package.json"})) << c.name;
  }
}

TEST(MaterializeTest, MismatchingPayloadLeavesNoStoreDirectory) {
  Homes h;
  const std::string bundle = h.Bundle("bad");
  manifest::Manifest m = VerifiedBundle(bundle, "bad", "1.0", kToolFiles);
  // Changed after verification.
  ASSERT_FALSE(base::fs::WriteFile(bundle + "/payload/share/doc/README", "tampered\n"));
  base::Result<std::string> dest = Materialize(h.data, h.cache, m, bundle);
  ASSERT_FALSE(dest);
  EXPECT_EQ(dest.error().message(), "digest mismatch: want " + m.Files[1].Digest + ", got " +
                                        base::SHA256Digest("tampered\n"));
  EXPECT_TRUE(Names(h.data + "/store/bad/1.0").empty());  // no staging directory either
  EXPECT_FALSE(*HasBlob(h.cache, m.Files[1].Digest));
  // The blobs it wrote had no names yet: none is left, named or not.
  EXPECT_EQ(h.BlobCount(), 0u);

  // A missing payload file: the file system's error.
  ASSERT_FALSE(base::fs::RemoveAll(bundle + "/payload/share"));
  dest = Materialize(h.data, h.cache, m, bundle);
  ASSERT_FALSE(dest);
  EXPECT_TRUE(base::fs::IsNotExist(dest.error())) << dest.error().message();
  EXPECT_TRUE(Names(h.data + "/store/bad/1.0").empty());
}

TEST(MaterializeTest, EmptyFileListAndVariantDirectories) {
  Homes h;
  manifest::Manifest empty = tests::support::MakeBundle(h.Bundle("e"), "empty", "1.0", {});
  base::Result<std::string> dest = Materialize(h.data, h.cache, empty, h.Bundle("e"));
  ASSERT_TRUE(dest) << dest.error().message();
  EXPECT_EQ(*dest, h.data + "/store/empty/1.0/neutral");
  EXPECT_EQ(Names(*dest), std::vector<std::string>{"zorvik-package.json"});

  manifest::Manifest arm = tests::support::MakeBundle(h.Bundle("arm"), "empty", "1.0", {},
                                                      platform::Platform{"linux", "arm", "v7"});
  dest = Materialize(h.data, h.cache, arm, h.Bundle("arm"));
  ASSERT_TRUE(dest);
  EXPECT_EQ(*dest, h.data + "/store/empty/1.0/linux-arm-v7");
}

TEST(MaterializeTest, ModesAreExactWhateverTheMaskAndScope) {
  Homes h;
  ScopedUmask mask(077);
  ScopedScope system(core::Scope::SystemScope);
  manifest::Manifest m = VerifiedBundle(h.Bundle("tool"), "acme/tool", "1.2.0", kToolFiles);
  base::Result<std::string> dest = Materialize(h.data, h.cache, m, h.Bundle("tool"));
  ASSERT_TRUE(dest) << dest.error().message();
  // Every user of a system-wide store can reach its files.
  EXPECT_EQ(ModeOf(*dest), 0555u);
  EXPECT_EQ(ModeOf(*dest + "/payload"), 0555u);
  EXPECT_EQ(ModeOf(*dest + "/payload/share/doc"), 0555u);
  EXPECT_EQ(ModeOf(*dest + "/payload/bin/tool"), 0555u);
  EXPECT_EQ(ModeOf(*dest + "/payload/share/doc/README"), 0444u);
  EXPECT_EQ(ModeOf(*dest + "/zorvik-package.json"), 0444u);
}

// A package cannot ship files into the store that anyone may change.
TEST(MaterializeTest, StoreFilesAreNeverWritable) {
  Homes h;
  ScopedUmask mask(0);
  const std::vector<BundleFile> files = {
      {"bin/shared-tool", "#!/bin/sh\n", 0777},
      {"etc/config", "x = 1\n", 0666},
      {"lib/group", "group\n", 0775},
  };
  manifest::Manifest m = VerifiedBundle(h.Bundle("w"), "acme/writable", "1.0", files);
  base::Result<std::string> dest = Materialize(h.data, h.cache, m, h.Bundle("w"));
  ASSERT_TRUE(dest) << dest.error().message();
  EXPECT_EQ(ModeOf(*dest + "/payload/bin/shared-tool"), 0555u);
  EXPECT_EQ(ModeOf(*dest + "/payload/etc/config"), 0444u);
  EXPECT_EQ(ModeOf(*dest + "/payload/lib/group"), 0555u);
  for (const BundleFile& f : files) {
    EXPECT_EQ(ModeOf(h.Blob(f.content)) & 0222, 0u) << f.path;
  }
}

TEST(MaterializeTest, RefusesWhatCannotBecomeAPath) {
  Homes h;
  manifest::Manifest good = VerifiedBundle(h.Bundle("b"), "acme", "1.0", kToolFiles);
  const struct {
    const char* name;
    void (*change)(manifest::Manifest&);
    const char* want;
  } cases[] = {
      {"upper-case digest",
       [](manifest::Manifest& m) { m.Files[0].Digest = "sha256:" + std::string(64, 'A'); },
       "unsupported digest "
       "\"sha256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\""},
      {"digest with a path",
       [](manifest::Manifest& m) { m.Files[0].Digest = "sha256:../../" + std::string(58, 'a'); },
       nullptr},
      {"escaping payload path", [](manifest::Manifest& m) { m.Files[0].Path = "../../../x"; },
       "invalid package path \"../../../x\": must be a clean relative slash-separated path"},
      {"absolute payload path", [](manifest::Manifest& m) { m.Files[0].Path = "/etc/x"; }, nullptr},
      {"aliasing name", [](manifest::Manifest& m) { m.Name = "acme//x"; },
       "invalid package name \"acme//x\": empty or \".\" path element"},
      {"version with a slash", [](manifest::Manifest& m) { m.Version = "1/../.."; },
       "invalid version \"1/../..\""},
  };
  for (const auto& c : cases) {
    manifest::Manifest m = good;
    c.change(m);
    base::Result<std::string> dest = Materialize(h.data, h.cache, m, h.Bundle("b"));
    ASSERT_FALSE(dest) << c.name;
    if (c.want) {
      EXPECT_EQ(dest.error().message(), c.want) << c.name;
    }
    EXPECT_FALSE(Exists(h.data)) << c.name;
    EXPECT_FALSE(Exists(h.cache)) << c.name;
  }
}

// "p"@"q" lives at store/p/q/neutral, which is where the version directory
// of "p/q"@"neutral" would be; neither may be put inside the other.
TEST(MaterializeTest, StoreDirectoriesNeverNest) {
  Homes h;
  manifest::Manifest outer = VerifiedBundle(h.Bundle("o"), "p", "q", {{"f", "outer"}});
  manifest::Manifest inner = VerifiedBundle(h.Bundle("i"), "p/q", "neutral", {{"f", "inner"}});

  ASSERT_TRUE(Materialize(h.data, h.cache, outer, h.Bundle("o")));
  base::Result<std::string> refused = Materialize(h.data, h.cache, inner, h.Bundle("i"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "p/q@neutral: store directory " + h.data +
                                           "/store/p/q/neutral/neutral" +
                                           " lies inside the store directory " + h.data +
                                           "/store/p/q/neutral" + " of another package");
  EXPECT_EQ(Names(h.data + "/store/p/q/neutral"),
            (std::vector<std::string>{"payload", "zorvik-package.json"}));

  Homes other;
  ASSERT_TRUE(Materialize(other.data, other.cache, inner, h.Bundle("i")));
  refused = Materialize(other.data, other.cache, outer, h.Bundle("o"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "p@q: " + other.data + "/store/p/q/neutral" +
                                           " holds the store directories of other packages");
  // Once the inner one is gone, its empty version directory is no obstacle.
  ASSERT_FALSE(base::fs::RemoveAll(other.data + "/store/p/q/neutral/neutral"));
  base::Result<std::string> dest = Materialize(other.data, other.cache, outer, h.Bundle("o"));
  ASSERT_TRUE(dest) << dest.error().message();
  EXPECT_EQ(*base::fs::ReadFile(*dest + "/payload/f"), "outer");
}

// A complete store directory is immutable even to its owner: no file opens
// for writing, no entry comes or goes; a directory made writable on purpose
// takes an edited file (as editors save: a new file renamed over the old)
// without touching the blob the old file shared.
TEST(MaterializeTest, StoreDirectoriesAreReadOnlyAndEditsNeverReachTheCache) {
  Homes h;
  manifest::Manifest m = VerifiedBundle(h.Bundle("t"), "acme/tool", "1.0", kToolFiles);
  base::Result<std::string> dest = Materialize(h.data, h.cache, m, h.Bundle("t"));
  ASSERT_TRUE(dest) << dest.error().message();
  PlainOwner owner;
  for (const char* rel : {"payload/bin/tool", "payload/share/doc/README", "zorvik-package.json"}) {
    const std::string path = *dest + "/" + rel;
    const int fd = ::open(path.c_str(), O_WRONLY);
    EXPECT_EQ(fd < 0 ? errno : 0, EACCES) << rel;
    if (fd >= 0) ::close(fd);
  }
  const int fd = ::open((*dest + "/payload/new").c_str(), O_WRONLY | O_CREAT, 0644);
  EXPECT_EQ(fd < 0 ? errno : 0, EACCES);
  if (fd >= 0) ::close(fd);
  EXPECT_NE(::unlink((*dest + "/payload/bin/tool").c_str()), 0);

  const std::string readme = *dest + "/payload/share/doc/README";
  ASSERT_EQ(::chmod(base::path::Dir(readme).c_str(), 0755), 0);
  ASSERT_FALSE(base::fs::WriteFileAtomic(readme, "edited\n", 0644));
  EXPECT_EQ(*base::fs::ReadFile(readme), "edited\n");
  base::Result<base::FileDigest> cached = manifest::DigestFile(h.Blob(kToolFiles[1].content));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->digest, m.Files[1].Digest);

  // The next package with that file gets the cache's bytes.
  manifest::Manifest next = VerifiedBundle(h.Bundle("n"), "acme/tool", "2.0", kToolFiles);
  base::Result<std::string> again = Materialize(h.data, h.cache, next, h.Bundle("n"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*base::fs::ReadFile(*again + "/payload/share/doc/README"), kToolFiles[1].content);
}

// Files the caller checked as it wrote them are not read again: unchanged,
// each becomes its blob (one inode for the bundle, the cache and the store);
// changed since, it is read and hashed after all; one that the caller
// fetched because the cache's copy was damaged takes that copy's place.
TEST(MaterializeTest, CheckedBundleFilesBecomeTheBlobs) {
  const std::string readme = kToolFiles[1].content;
  const struct {
    const char* name;
    void (*before)(const std::string& bundle_file, const std::string& blob);
    bool replaces_cached;
    bool ok;
  } cases[] = {
      {"unchanged", [](const std::string&, const std::string&) {}, false, true},
      {"changed since",
       [](const std::string& file, const std::string&) {
         ASSERT_FALSE(base::fs::WriteFile(file, "tampered\n"));
       },
       false, false},
      {"damaged blob",
       [](const std::string&, const std::string& blob) {
         ASSERT_FALSE(base::fs::MkdirAll(base::path::Dir(blob)));
         ASSERT_FALSE(base::fs::WriteFile(blob, "damaged\n", 0444));
       },
       true, true},
  };
  for (const auto& c : cases) {
    Homes h;
    const std::string bundle = h.Bundle("t");
    manifest::Manifest m = VerifiedBundle(bundle, "acme/tool", "1.0", kToolFiles);
    VerifiedFiles verified;
    for (const manifest::File& f : m.Files) {
      base::Result<VerifiedFile> r = RecordVerified(bundle + "/payload/" + f.Path, f.Digest);
      ASSERT_TRUE(r) << r.error().message();
      r->ReplacesCached = c.replaces_cached;
      verified[f.Path] = *r;
    }
    const std::string file = bundle + "/payload/share/doc/README";
    const std::string blob = h.Blob(readme);
    c.before(file, blob);
    base::Result<std::string> dest =
        Materialize(h.data, h.cache, m, bundle, {.Verified = &verified});
    ASSERT_EQ(static_cast<bool>(dest), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(dest.error().message(), "digest mismatch: want " + m.Files[1].Digest + ", got " +
                                            base::SHA256Digest("tampered\n"));
      continue;
    }
    EXPECT_TRUE(SameFile(file, blob)) << c.name;
    EXPECT_TRUE(SameFile(*dest + "/payload/share/doc/README", blob)) << c.name;
    EXPECT_EQ(*base::fs::ReadFile(blob), readme) << c.name;
    EXPECT_EQ(ModeOf(blob), 0444u) << c.name;
    EXPECT_EQ(ModeOf(*BlobPath(h.cache, m.Files[0].Digest)), 0555u) << c.name;
    EXPECT_EQ(h.BlobCount(), 4u) << c.name;
  }
}

// Two syncs: the contents of every new file before any blob is named or
// the store directory is in place, then the names once they all are.
TEST(MaterializeTest, TwoSyncsAroundTheNames) {
  Homes h;
  manifest::Manifest m = VerifiedBundle(h.Bundle("t"), "acme/tool", "1.0", kToolFiles);
  const std::string dest = PackageStoreDir(h.data, m.Name, m.Version, m.Platform);
  std::vector<std::string> calls;
  std::vector<std::string> contents, names;
  SetSync({.Contents =
               [&](const std::vector<std::string>& paths) {
                 calls.push_back("contents");
                 contents = paths;
                 EXPECT_FALSE(Exists(dest));
                 for (const manifest::File& f : m.Files) {
                   EXPECT_FALSE(*HasBlob(h.cache, f.Digest)) << f.Path;
                 }
                 for (const std::string& p : paths) EXPECT_TRUE(Exists(p)) << p;
                 return base::Error();
               },
           .Names =
               [&](const std::vector<std::string>& dirs) {
                 calls.push_back("names");
                 if (names.empty()) names = dirs;
                 EXPECT_TRUE(manifest::VerifyBundle(dest));
                 for (const manifest::File& f : m.Files) {
                   EXPECT_TRUE(*HasBlob(h.cache, f.Digest)) << f.Path;
                 }
                 return base::Error();
               }});
  base::Result<std::string> made = Materialize(h.data, h.cache, m, h.Bundle("t"));
  base::Result<std::string> reused = Materialize(h.data, h.cache, m, h.Bundle("t"));
  SetSync(DefaultSync());
  ASSERT_TRUE(made && reused);
  // The second run reuses the directory: its names only.
  EXPECT_EQ(calls, (std::vector<std::string>{"contents", "names", "names"}));
  // The four new blobs under their temporary names, and the manifest.
  ASSERT_EQ(contents.size(), 5u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(base::path::Base(contents[i]).starts_with(".blob-")) << contents[i];
  }
  EXPECT_EQ(base::path::Base(contents[4]), "zorvik-package.json");
  for (const std::string& dir : {dest, dest + "/payload/share/doc", h.data + "/store",
                                 base::path::Dir(h.Blob(kToolFiles[0].content))}) {
    EXPECT_NE(std::find(names.begin(), names.end(), dir), names.end()) << dir;
  }
}

}  // namespace
}  // namespace qob::store
