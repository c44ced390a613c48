/*
 * Tests the locked load-change-save of the two trust files against a real temporary data home. The
 * fixture derives both file paths from one home, so the callbacks, the saves and the lock probe
 * all concern the same lock file. The first tests pass callbacks that probe the lock, fail, or
 * report no change, then look at what reached the disk. Later ones take away write permission, run
 * writers in parallel threads, and load malformed files. Expected state is read back through the
 * loaders or as raw text.
 */
#include "core/trust/files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/fs.hpp"
#include "core/trust/gate.hpp"
#include "core/trust/testing.hpp"
#include "tests/support/plain_owner.hpp"
#include "tests/support/temp_dir.hpp"

namespace qob::core::trust {
namespace {

using testing::KeyWithID;
using testing::ValidBy;
using tests::support::TempDir;

class TrustFilesTest : public ::testing::Test {
 protected:
  // SetWarn hands back the function it replaces; keeping it lets TearDown restore it, so the
  // silent one does not outlive a test.
  void SetUp() override {
    previous_ = SetWarn([](const std::string&) {});
  }
  void TearDown() override { SetWarn(previous_); }

  // True when another holder has the trust lock of home right now.
  bool LockHeld() const {
    // An flock belongs to the open file, not to the process, so this second open conflicts with a
    // lock held by the very thread that is probing. TryAcquire is used because a waiting Acquire,
    // called from inside a change, would never return.
    base::Result<base::fs::Flock> probe =
        base::fs::Flock::TryAcquire(TrustLockPath(home_), base::fs::Flock::Mode::kExclusive);
    EXPECT_TRUE(probe) << probe.error().message();
    // An empty Flock in a successful result means the lock was taken elsewhere. A probe that
    // itself failed counts as not held and has already failed the test above.
    return probe && !*probe;
  }

  TempDir dir_;
  // Members initialize in declaration order: home_ needs dir_, and the two paths need home_, so
  // this order must stay.
  const std::string home_ = dir_.Path("home");
  const std::string policy_path_ = DefaultPolicyPath(home_);
  const std::string known_path_ = DefaultKnownKeysPath(home_);
  WarnFunc previous_;
};

// Every change runs with the lock held, from its load to its save, and
// not a moment longer.
TEST_F(TrustFilesTest, EveryChangeHoldsTheLock) {
  const std::vector<std::pair<std::string, std::function<base::Error(std::function<void()>)>>>
      changes = {
          {"ChangeTrustFiles",
           [&](const std::function<void()>& inside) {
             return ChangeTrustFiles(home_, [&](Policy&, KnownKeys&) -> base::Result<TrustChange> {
               inside();
               // Both flags are set although nothing was altered, so that both saves run before
               // the lock is released.
               return TrustChange{.Policy = true, .KnownKeys = true};
             });
           }},
          {"ChangePolicy",
           [&](const std::function<void()>& inside) {
             base::Result<bool> r = ChangePolicy(policy_path_, [&](Policy&) -> base::Result<bool> {
               inside();
               return true;
             });
             return r ? base::Error() : r.error();
           }},
          {"ChangeKnownKeys",
           [&](const std::function<void()>& inside) {
             base::Result<bool> r =
                 ChangeKnownKeys(known_path_, [&](KnownKeys&) -> base::Result<bool> {
                   inside();
                   return true;
                 });
             return r ? base::Error() : r.error();
           }},
      };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // Starts false, so a change that never calls its callback fails the check too.
    bool held = false;
    base::Error err = change([&] { held = LockHeld(); });
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(held);
    EXPECT_FALSE(LockHeld());
  }
}

// A change that fails writes nothing; one that reports no change neither.
TEST_F(TrustFilesTest, AFailedOrEmptyChangeWritesNothing) {
  ASSERT_FALSE(SavePolicy(policy_path_, {.RequireSignatures = false}));
  const std::string before = base::fs::ReadFile(policy_path_).value_or("");
  base::Result<bool> failed = ChangePolicy(policy_path_, [](Policy& p) -> base::Result<bool> {
    p.RequireSignatures = true;
    return std::unexpected(base::NewError("no"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no");
  base::Error both =
      ChangeTrustFiles(home_, [](Policy& p, KnownKeys& k) -> base::Result<TrustChange> {
        p.RequireSignatures = true;
        k.Repositories["r/x"] = {KnownKey{}};
        return std::unexpected(base::NewError("no"));
      });
  EXPECT_EQ(both.message(), "no");
  base::Result<bool> unchanged = ChangePolicy(policy_path_, [](Policy& p) -> base::Result<bool> {
    p.RequireSignatures = true;
    return false;
  });
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(*unchanged);
  // The callbacks altered only the copy loaded for their call, which is dropped unless a save
  // follows; the file must therefore match byte for byte.
  EXPECT_EQ(base::fs::ReadFile(policy_path_).value_or(""), before);
  EXPECT_TRUE(base::fs::IsNotExist(base::fs::ReadFile(known_path_).error()));
}

// Where the lock cannot be created (a data home this user may not write),
// a change that changes nothing still answers, as a reader; one that would
// write fails with the write's own error.
TEST_F(TrustFilesTest, ADataHomeThisUserMayNotWriteIsReadWithoutTheLock) {
  ASSERT_FALSE(SavePolicy(policy_path_, {.RequireSignatures = false}));
  // With the lock file gone, taking the lock means creating it, which mode 0555 on the directory
  // denies. It has to be removed while the directory is still writable.
  ASSERT_EQ(::unlink(TrustLockPath(home_).c_str()), 0);
  ASSERT_EQ(::chmod(home_.c_str(), 0555), 0);
  {
    // Permission bits do not bind root, so the denials below depend on running as an ordinary
    // user.
    tests::support::PlainOwner plain;
    // The callback returns the stored false, so ChangePolicy returns before SaveJSON and never
    // needs write access.
    base::Result<bool> read = ChangePolicy(
        policy_path_, [](Policy& p) -> base::Result<bool> { return p.RequireSignatures; });
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_FALSE(*read);
    base::Result<bool> write = ChangePolicy(policy_path_, [](Policy& p) -> base::Result<bool> {
      p.RequireSignatures = true;
      return true;
    });
    ASSERT_FALSE(write);
    EXPECT_THAT(write.error().message(), ::testing::HasSubstr("permission denied"));
  }
  // Entries of a directory can be removed only while it is writable, so the mode is put back for
  // the cleanup.
  ASSERT_EQ(::chmod(home_.c_str(), 0755), 0);
}

// Writers of every kind at once, each for a repository or rule of its
// own, as commands in parallel are: every change is kept, and a forget is
// not undone by a pin of another repository saved after it.
TEST_F(TrustFilesTest, ConcurrentWritersLoseNothing) {
  constexpr int kEach = 12;
  std::vector<minisign::PrivateKey> keys;
  for (int i = 0; i < kEach; ++i) keys.push_back(KeyWithID(0x1000 + i));
  // Repositories to forget, pinned beforehand.
  KnownKeys pinned;
  for (int i = 0; i < kEach; ++i) {
    pinned.Repositories["reg/forget/" + std::to_string(i)] = {
        KnownKey{ID(keys[i].Public()), KeyText(keys[i].Public())}};
  }
  ASSERT_FALSE(SaveKnownKeys(known_path_, pinned));
  // Rules is set to an empty list rather than left unset, because the rule writers below
  // dereference it to append.
  ASSERT_FALSE(
      SavePolicy(policy_path_, {.RequireSignatures = false, .Rules = std::vector<Rule>{}}));

  std::vector<std::thread> threads;
  // One slot per thread, sized before any starts and never resized, so the threads need no mutex:
  // i = 11 uses slots 44 to 47 of 48.
  std::vector<base::Error> errors(4 * kEach);
  for (int i = 0; i < kEach; ++i) {
    const std::string n = std::to_string(i);
    // i and n are captured by value since they change or end with each pass of the loop; what is
    // captured by reference lives until after the joins.
    threads.emplace_back([&, i, n] {
      errors[4 * i] = AddKnownKey(known_path_, "reg/added/" + n, ID(keys[i].Public()),
                                  KeyText(keys[i].Public()), "");
    });
    threads.emplace_back([&, i, n] {
      // MovedFrom is empty, so CarryPin returns at once and the valid signature makes a first-use
      // pin for "reg/first/<n>". This writer loads both files under the one lock, and so competes
      // with the known-keys writers and the rule writers alike.
      errors[4 * i + 1] =
          Admit(home_,
                {.Reference = "reg/first/" + n + "@sha256:1",
                 .Registry = "reg",
                 .Subject = {.Name = "first/" + n, .Type = "pkg", .Repository = "first/" + n}},
                {ValidBy(keys[i])});
    });
    threads.emplace_back([&, i, n] {
      base::Result<bool> forgot = ForgetKnownKey(known_path_, "reg/forget/" + n);
      if (!forgot) errors[4 * i + 2] = forgot.error();
    });
    threads.emplace_back([&, i, n] {
      base::Result<bool> r = ChangePolicy(policy_path_, [&](Policy& p) -> base::Result<bool> {
        p.Rules->push_back(Rule{.Namespace = "rule/" + n, .AllowedKeys = {ID(keys[i].Public())}});
        return true;
      });
      if (!r) errors[4 * i + 3] = r.error();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const base::Error& err : errors) EXPECT_FALSE(err) << err.message();

  base::Result<KnownKeys> known = LoadKnownKeys(known_path_);
  ASSERT_TRUE(known);
  base::Result<Policy> policy = LoadPolicy(policy_path_);
  ASSERT_TRUE(policy && policy->Rules);
  // Each writer appends one rule to the list it loaded, so a save of an older load would leave
  // fewer than 12.
  EXPECT_EQ(policy->Rules->size(), static_cast<size_t>(kEach));
  for (int i = 0; i < kEach; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_TRUE(known->Pinned("reg/added/" + n)) << n;
    EXPECT_TRUE(known->Pinned("reg/first/" + n)) << n;
    // A stale save by an adding or admitting thread would bring the forgotten entry back.
    EXPECT_FALSE(known->Pinned("reg/forget/" + n)) << n;
  }
}

// A trust file that does not read as its record names itself, so that the
// user learns which file to mend; one that is missing is no error.
template <class T>
base::Error errorOf(const base::Result<T>& r) {
  return r ? base::Error{} : r.error();
}

TEST_F(TrustFilesTest, ABrokenFileIsNamed) {
  struct Case {
    std::string name;
    std::function<base::Error(const std::string&)> load;
  } cases[] = {
      {"trust-policy.json", [](const std::string& path) { return errorOf(LoadPolicy(path)); }},
      {"known-keys.json", [](const std::string& path) { return errorOf(LoadKnownKeys(path)); }},
  };
  // "{" fails in the JSON parser; the other two are valid JSON, so their refusal has to come from
  // from_json. LoadJSON puts the same "parse <path>: " before either error.
  const char* contents[] = {"{", "[1]", R"({"rules": 5, "r": [{"key_id": 5}]})"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Path("home/" + c.name);
    // Must run before the first Put: here the file is still missing, which LoadJSON answers with
    // false and no error.
    EXPECT_FALSE(c.load(path));
    for (const char* text : contents) {
      SCOPED_TRACE(text);
      dir_.Put("home/" + c.name, text);
      EXPECT_THAT(c.load(path).message(), ::testing::StartsWith("parse " + path + ": "));
    }
  }
}

}  // namespace
}  // namespace qob::core::trust
