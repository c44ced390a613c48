/*
 * Runs both views of the credential store against a real file in a temporary directory and against
 * fake helper programs, and checks what ends up in each. A test writes credentials.json, opens a
 * Store on it, acts through that store, then reads the file back or looks at what the fake helper
 * kept of its calls. Since a Store holds the file as it was at Open, content has to be written
 * first, and a rewritten file needs a newly opened Store.
 */
#include "internal/creds/store.hpp"

#include <gtest/gtest.h>

#include "core/base/fs_by_path.hpp"
#include "internal/creds/helper.hpp"
#include "internal/creds/test_helpers.hpp"

namespace qob::creds {
namespace {

using testing::HelperFixture;
using View = StoreOptions::View;

// Both fake helpers are on the search path in every test, so whether one runs depends on the file
// and the options alone, not on what is installed.
class StoreTest : public HelperFixture {
 protected:
  void SetUp() override {
    Install("fake");
    Install("other");
  }
  std::string Write(const std::string& content) { return tmp_.Put("credentials.json", content); }
  Store Open(const StoreOptions& options) {
    base::Result<Store> store = Store::Open(tmp_.Path("credentials.json"), options);
    EXPECT_TRUE(store) << store.error().message();
    return std::move(*store);
  }
  base::Context ctx_;
};

// Each source holds a different user name for the same registry, so the name alone tells who
// answered: "o" is the helper other, "f" the helper fake, "alice" the file.
TEST_F(StoreTest, HelperViewAsksCredHelpersThenCredsStoreThenTheFile) {
  // alice:s3cret for every registry in the file.
  Write(R"({"auths": {"a.example": {"auth": "YWxpY2U6czNjcmV0"},)"
        R"( "b.example": {"auth": "YWxpY2U6czNjcmV0"}}, "credHelpers": {"a.example": "other"}})");
  ASSERT_FALSE(HelperStore(ctx_, "other", "a.example", {.username = "o", .password = "p"}));
  // fake holds b.example too, but the first file does not name it. Getting alice below shows that
  // an installed helper is not asked unless the file names it.
  ASSERT_FALSE(HelperStore(ctx_, "fake", "b.example", {.username = "f", .password = "p"}));

  Store helper = Open({.view = View::kHelper});
  base::Result<Credential> a = helper.Get(ctx_, "a.example");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->username, "o");
  base::Result<Credential> b = helper.Get(ctx_, "b.example");  // no helper: the file
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->username, "alice");

  // b.example keeps its auths entry here and only credsStore is added, so the change from alice to
  // f shows that credsStore wins over the file's own entry.
  Write(R"({"auths": {"b.example": {"auth": "YWxpY2U6czNjcmV0"}}, "credsStore": "fake",)"
        R"( "credHelpers": {"a.example": "other"}})");
  Store with_store = Open({.view = View::kHelper});
  b = with_store.Get(ctx_, "b.example");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->username, "f");
  a = with_store.Get(ctx_, "a.example");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->username, "o");

  // The plaintext view never runs a helper.
  Store plaintext = Open({.view = View::kPlaintext});
  b = plaintext.Get(ctx_, "b.example");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->username, "alice");
  // a.example now stands only in credHelpers, which this view ignores. The answer is an empty
  // credential, not an error.
  a = plaintext.Get(ctx_, "a.example");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(a->Empty());
}

TEST_F(StoreTest, PutsGoToTheFileOnlyInThePlaintextView) {
  // No file exists yet: Open accepts that. Detection is off by default, so the helper view has
  // nowhere to write and must refuse.
  Store helper = Open({.view = View::kHelper});
  base::Error err = helper.Put(ctx_, "localhost:5000", {.username = "u", .password = "p"});
  EXPECT_EQ(err, ErrPlaintextPutDisabled);
  EXPECT_FALSE(base::fs::ReadFile(tmp_.Path("credentials.json")));  // nothing written

  Store plaintext = Open({.view = View::kPlaintext});
  ASSERT_FALSE(plaintext.Put(ctx_, "localhost:5000", {.username = "u", .password = "p"}));
  // The whole text is compared, so tab indentation and the absence of a final newline are part of
  // the expected form.
  EXPECT_EQ(
      tmp_.Read("credentials.json"),
      "{\n\t\"auths\": {\n\t\t\"localhost:5000\": {\n\t\t\t\"auth\": \"dTpw\"\n\t\t}\n\t}\n}");
}

TEST_F(StoreTest, PutsThroughTheHelperLeaveTheFileAlone) {
  // Kept on one line on purpose: the store writes files in a tab-indented form, so a needless
  // rewrite would show up as a difference even if the members stayed the same.
  const std::string content = R"({"credsStore": "fake"})";
  Write(content);
  Store helper = Open({.view = View::kHelper});
  ASSERT_FALSE(helper.Put(ctx_, "localhost:5000", {.username = "u", .password = "p"}));
  EXPECT_EQ(tmp_.Read("credentials.json"), content);
  EXPECT_EQ(HelperFile("fake", "stdin"),
            R"({"ServerURL":"localhost:5000","Username":"u","Secret":"p"})");
}

TEST_F(StoreTest, AUserNameWithAColonIsRefusedInEveryView) {
  Write(R"({"credsStore": "fake"})");
  // The colon is what separates user name and password in the file's form. A helper could take
  // such a name, but the rule holds for both views.
  for (View view : {View::kPlaintext, View::kHelper}) {
    Store store = Open({.view = view});
    base::Error err = store.Put(ctx_, "localhost:5000", {.username = "a:b", .password = "p"});
    EXPECT_TRUE(base::Is(err, ErrBadCredentialFormat));
    EXPECT_EQ(err.message(), "bad credential format: colons(:) are not allowed in username");
  }
  // HelperFile gives an empty string for a missing file, so this says that the name was refused
  // before any helper process was started.
  EXPECT_EQ(HelperFile("fake", "calls"), "");
}

TEST_F(StoreTest, ADetectedHelperIsRecordedAfterItsFirstSuccessfulPut) {
  int detections = 0;
  const StoreOptions options{
      .view = View::kHelper, .detect_default_helper = true, .default_helper = [&] {
        // Counting the calls shows when detection runs: once for each Open of a file that names no
        // helper and holds no entry.
        ++detections;
        return std::string("fake");
      }};
  Write(R"({"psFormat": "x"})");

  // The failure is set up before the first put. Detection still succeeds in this store, but a
  // helper that cannot store anything must not be written into the file.
  Fail("fake", 1, "no keyring");
  Store failing = Open(options);
  EXPECT_TRUE(failing.Put(ctx_, "localhost:5000", {.username = "u", .password = "p"}));
  EXPECT_EQ(tmp_.Read("credentials.json"), R"({"psFormat": "x"})");  // not recorded

  ASSERT_FALSE(base::fs::RemoveAll(HelperDir("fake") + "/exit"));
  Store store = Open(options);
  ASSERT_FALSE(store.Put(ctx_, "localhost:5000", {.username = "u", .password = "p"}));
  // Recording keeps the member psFormat, which the store has no use for itself, and writes an
  // auths object even though it is empty.
  EXPECT_EQ(tmp_.Read("credentials.json"),
            "{\n\t\"psFormat\": \"x\",\n\t\"auths\": {},\n\t\"credsStore\": \"fake\"\n}");
  // One detection for the store named failing and one for the store that followed; the puts add
  // none.
  EXPECT_EQ(detections, 2);

  // A file that already names where credentials are is not probed.
  Store later = Open(options);
  EXPECT_EQ(detections, 2);
  base::Result<Credential> got = later.Get(ctx_, "localhost:5000");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->username, "u");
}

TEST_F(StoreTest, NoDetectionForAFileThatHoldsCredentialsOrWithoutTheOption) {
  bool detected = false;
  auto detect = [&] {
    detected = true;
    return std::string("fake");
  };
  // An auths entry counts even when it is an empty object, so detection is skipped here and the
  // put finds no helper.
  Write(R"({"auths": {"other.example": {}}})");
  Store store =
      Open({.view = View::kHelper, .detect_default_helper = true, .default_helper = detect});
  EXPECT_EQ(store.Put(ctx_, "localhost:5000", {.username = "u", .password = "p"}),
            ErrPlaintextPutDisabled);
  Write("{}");
  // A detection function is given, but without detect_default_helper it must not be called.
  Store plain = Open({.view = View::kHelper, .default_helper = detect});
  EXPECT_EQ(plain.Put(ctx_, "localhost:5000", {.username = "u", .password = "p"}),
            ErrPlaintextPutDisabled);
  EXPECT_FALSE(detected);
}

TEST_F(StoreTest, DeleteErasesFromTheHelperOrTheFile) {
  Write(R"({"auths": {"a.example": {"auth": "dTpw"}}, "credHelpers": {"h.example": "fake"}})");
  ASSERT_FALSE(HelperStore(ctx_, "fake", "h.example", {.username = "u", .password = "p"}));
  Store store = Open({.view = View::kHelper});
  ASSERT_FALSE(store.Delete(ctx_, "h.example"));
  // args holds the arguments of the helper's latest call, which shows that the delete went through
  // the helper.
  EXPECT_EQ(HelperFile("fake", "args"), "erase\n");
  ASSERT_FALSE(store.Delete(ctx_, "a.example"));
  // Removing the last entry leaves an empty auths object, and the credHelpers line stays although
  // h.example's credential is gone: a delete removes credentials, not the choice of helper.
  EXPECT_EQ(tmp_.Read("credentials.json"),
            "{\n\t\"auths\": {},\n\t\"credHelpers\": {\n\t\t\"h.example\": \"fake\"\n\t}\n}");
  // Nothing left: both deletes are no errors.
  EXPECT_FALSE(store.Delete(ctx_, "h.example"));
  EXPECT_FALSE(store.Delete(ctx_, "a.example"));
}

}  // namespace
}  // namespace qob::creds
