// No directory of the store, the cache or the data home replaced by a
// symbolic link leads a write, a chmod or a removal of the store outside.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "core/base/hash.hpp"
#include "core/base/io.hpp"
#include "internal/store/activation.hpp"
#include "internal/store/blob.hpp"
#include "internal/store/gc.hpp"
#include "internal/store/lock.hpp"
#include "internal/store/materialize.hpp"
#include "internal/store/receipt.hpp"
#include "internal/store/staging.hpp"
#include "internal/store/verified.hpp"
#include "tests/support/bundle.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::store {
namespace {

namespace fsys = std::filesystem;
using tests::support::BundleFile;
using tests::support::TempDir;

const std::string kTool = "#!/bin/sh\necho tool\n";
const std::vector<BundleFile> kFiles = {{"bin/tool", kTool, 0755}, {"share/doc", "doc", 0644}};

// The shard directory of content's blob, below the cache home.
std::string ShardOf(const std::string& content) {
  return "cache/blobs/sha256/" + base::SHA256Digest(content).substr(7, 2);
}

// The error of r, none when it holds a value.
template <class T>
base::Error ErrorOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

// Every entry below dir with its type, mode and content (or link target).
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const fsys::directory_entry& e : fsys::recursive_directory_iterator(dir)) {
    struct stat st {};
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
    std::string state = fmt::format("{:o}", st.st_mode);
    if (S_ISREG(st.st_mode)) {
      base::Result<std::string> data = base::fs::ReadFile(e.path().string());
      state += ":" + data.value_or("?");
    } else if (S_ISLNK(st.st_mode)) {
      state += "->" + fsys::read_symlink(e.path()).string();
    }
    out[fsys::relative(e.path(), dir).string()] = state;
  }
  return out;
}

// A data home, a cache home and a bundle of tool@1.0, beside a directory
// "outside" that no store operation may change.
class Env {
 public:
  TempDir tmp;
  std::string data = tmp.Path("data");
  std::string cache = tmp.Path("cache");
  std::string bundle = tmp.Path("bundle");
  manifest::Manifest m = tests::support::VerifiedBundle(bundle, "tool", "1.0", kFiles);

  Env() { ::umask(022); }

  // Moves rel (below the test directory) outside, or makes an empty
  // directory there when rel is missing, and puts a link to it in rel's
  // place. Returns the outside directory.
  std::string LinkOut(const std::string& rel) {
    const std::string out = tmp.Path("outside/" + std::to_string(moved_++));
    fsys::create_directories(fsys::path(out).parent_path());
    const std::string path = tmp.Path(rel);
    if (fsys::exists(fsys::symlink_status(path))) {
      fsys::rename(path, out);
    } else {
      fsys::create_directories(out);
      fsys::create_directories(fsys::path(path).parent_path());
    }
    fsys::create_directory_symlink(out, path);
    return out;
  }

  // Materialises tool@1.0, with its receipt when receipt is set.
  void Install(bool receipt) {
    base::Result<std::string> dir = Materialize(data, cache, m, bundle);
    ASSERT_TRUE(dir) << dir.error().message();
    if (receipt) {
      ASSERT_FALSE(WriteReceipt(data, {.Name = "tool", .Version = "1.0", .Type = "generic"}));
    }
  }

  Staging kept;  // a staging directory made by the operation

  base::Error PutTool() {
    size_t at = 0;
    auto reader = [&](char* buf, size_t size) -> base::Result<size_t> {
      const size_t n = std::min(size, kTool.size() - at);
      std::copy_n(kTool.data() + at, n, buf);
      at += n;
      return n;
    };
    return PutBlob(cache, base::SHA256Digest(kTool), reader).error;
  }

 private:
  int moved_ = 0;
};

// Each directory a store operation goes through, replaced by a link to a
// directory outside before each operation that writes, chmods or removes
// below it: nothing outside changes, byte or mode. The operation may fail.
TEST(BeneathTest, NothingIsChangedThroughALinkedDirectory) {
  struct Case {
    const char* name;
    std::function<void(Env&)> plant;  // makes the store and the link
    std::function<base::Error(Env&)> run;
  };
  auto materialize = [](Env& e) { return ErrorOf(Materialize(e.data, e.cache, e.m, e.bundle)); };
  auto gc = [](Env& e) { return GC(e.data, e.cache, false).error; };
  const std::vector<Case> cases = {
      {"shard directory, putting a blob", [](Env& e) { e.LinkOut(ShardOf(kTool)); },
       [](Env& e) { return e.PutTool(); }},
      {"blob directory, putting a blob", [](Env& e) { e.LinkOut("cache/blobs"); },
       [](Env& e) { return e.PutTool(); }},
      {"shard directory, materializing", [](Env& e) { e.LinkOut(ShardOf(kTool)); }, materialize},
      {"shard directory, materializing a checked bundle", [](Env& e) { e.LinkOut(ShardOf(kTool)); },
       [](Env& e) {
         // Checked files become blobs by a hard link, not a copy.
         VerifiedFiles verified;
         for (const manifest::File& f : e.m.Files) {
           base::Result<VerifiedFile> v = RecordVerified(e.bundle + "/payload/" + f.Path, f.Digest);
           if (!v) return v.error();
           verified[f.Path] = *v;
         }
         return ErrorOf(Materialize(e.data, e.cache, e.m, e.bundle, {.Verified = &verified}));
       }},
      {"shard directory holding the blob, materializing",
       [](Env& e) {
         ASSERT_FALSE(e.PutTool());
         e.LinkOut(ShardOf(kTool));
       },
       materialize},
      {"store directory, materializing", [](Env& e) { e.LinkOut("data/store"); }, materialize},
      {"package directory, materializing", [](Env& e) { e.LinkOut("data/store/tool"); },
       materialize},
      {"version directory, materializing", [](Env& e) { e.LinkOut("data/store/tool/1.0"); },
       materialize},
      {"version directory holding the package, materializing",
       [](Env& e) {
         e.Install(false);
         e.LinkOut("data/store/tool/1.0");
       },
       materialize},
      {"store directory of another build, materializing",
       [](Env& e) {
         e.Install(false);
         e.LinkOut("data/store/tool/1.0/neutral");
         e.m.Files[1].Mode = 0444;  // another build: exchanged for the old
       },
       materialize},
      {"store directory with another manifest, refreshing it",
       [](Env& e) {
         e.Install(false);
         e.LinkOut("data/store/tool/1.0/neutral");
         // Bytes to store that differ from the stored manifest's.
         fsys::remove(e.bundle + "/zorvik-package.json");
         e.m.Description = "another description";
       },
       materialize},
      {"payload directory, sealing",
       [](Env& e) { e.tmp.Put("outside/payload-bin/writable", "w", 0666); },
       [](Env& e) {
         MaterializeOptions opts;
         opts.BeforeSeal = [&](const std::string& staging) {
           fsys::remove_all(staging + "/payload/bin");
           fsys::create_directory_symlink(e.tmp.Path("outside/payload-bin"),
                                          staging + "/payload/bin");
         };
         return ErrorOf(Materialize(e.data, e.cache, e.m, e.bundle, opts));
       }},
      {"staging root, making a staging directory", [](Env& e) { e.LinkOut("cache/staging"); },
       [](Env& e) {
         base::Result<Staging> staging = NewStaging(e.cache, "install-");
         if (!staging) return staging.error();
         e.kept = std::move(*staging);  // still there when the outside is looked at
         return base::Error();
       }},
      {"staging root, sweeping stale staging",
       [](Env& e) {
         const std::string out = e.LinkOut("cache/staging");
         e.tmp.Put(fsys::relative(out + "/install-stale/f", e.tmp.path()).string(), "x");
         e.tmp.Put(fsys::relative(out + "/old.lock", e.tmp.path()).string(), "");
       },
       [](Env& e) { return ErrorOf(RemoveStaleStaging(e.cache)); }},
      {"trash, collecting garbage",
       [](Env& e) {
         e.Install(false);
         e.tmp.Put("outside/trash/1/zorvik-package.json", "{}");
         fsys::create_directory_symlink(e.tmp.Path("outside/trash"),
                                        e.tmp.Path("data/store/.gc-0123456789abcdef"));
       },
       gc},
      {"version directory, collecting garbage",
       [](Env& e) {
         e.Install(false);
         e.LinkOut("data/store/tool/1.0");
       },
       gc},
      {"shard directory, collecting garbage",
       [](Env& e) {
         e.Install(false);
         e.LinkOut(ShardOf(kTool));
       },
       gc},
      {"package receipt directory, writing the receipt",
       [](Env& e) { e.LinkOut("data/packages/tool"); },
       [](Env& e) {
         return WriteReceipt(e.data, {.Name = "tool", .Version = "1.0", .Type = "generic"});
       }},
      {"version receipt directory, writing an activation record",
       [](Env& e) { e.LinkOut("data/packages/tool/1.0"); },
       [](Env& e) { return BeginActivation(e.data, "tool", "1.0", "default"); }},
      {"version receipt directory, removing an activation record",
       [](Env& e) {
         ASSERT_FALSE(BeginActivation(e.data, "tool", "1.0", "default"));
         e.LinkOut("data/packages/tool/1.0");
       },
       [](Env& e) { return EndActivation(e.data, "tool", "1.0"); }},
      {"lock file, locking",
       [](Env& e) {
         fsys::create_directories(e.tmp.Path("outside/lock"));
         fsys::create_directories(e.data);
         fsys::create_symlink(e.tmp.Path("outside/lock/made"), e.data + "/qob.lock");
       },
       [](Env& e) { return ErrorOf(TryLock(e.data, "qob test")); }},
      {"holder record, locking and unlocking",
       [](Env& e) {
         e.tmp.Put("outside/info/record", "theirs");
         fsys::create_directories(e.data);
         fsys::create_symlink(e.tmp.Path("outside/info/record"), e.data + "/qob.lock.info");
       },
       [](Env& e) {
         base::Result<Lock> lock = TryLock(e.data, "qob test");
         return lock ? lock->Unlock() : lock.error();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    c.plant(env);
    if (::testing::Test::HasFatalFailure()) return;
    fsys::create_directories(env.tmp.Path("outside"));
    const std::map<std::string, std::string> before = Snapshot(env.tmp.Path("outside"));
    const base::Error err = c.run(env);
    EXPECT_EQ(Snapshot(env.tmp.Path("outside")), before) << (err ? err.message() : "no error");
  }
}

}  // namespace
}  // namespace qob::store
