/*
 * Drives the resolver through small embedded trees, and through a fake source where a read or a
 * close has to fail. The trees only view their contents, so strings built inside a test must live
 * until the last read. Whole messages are compared, including source names and their order, and
 * the kind of an error is checked apart from its text.
 */
#include "gui/assets/resolver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/fs.hpp"
#include "gui/assets/assets.hpp"

namespace qob::gui::assets {
namespace {

using Files = std::vector<std::pair<std::string_view, std::string_view>>;

// A source whose reads and closing fail as a test tells it.
class FakeSource : public Source {
 public:
  // read_err must hold an error wherever ReadFile is reached; the closing test leaves it empty
  // because it reads nothing.
  FakeSource(std::string name, base::Error read_err, base::Error close_err = {})
      : name_(std::move(name)), read_err_(std::move(read_err)), close_err_(std::move(close_err)) {}
  base::Error Close() override {
    // Counted before the result is known, so a failing close still shows that it was asked.
    ++closes;
    return close_err_;
  }
  std::string Name() const override { return name_; }
  base::Result<std::string> ReadFile(std::string_view, int64_t) const override {
    return std::unexpected(read_err_);
  }
  int closes = 0;

 private:
  std::string name_;
  base::Error read_err_, close_err_;
};

// The tree copies the names and keeps views of the contents, so the files vector may go away but
// the characters of the contents may not.
std::unique_ptr<Source> tree(std::string name, const Files& files, std::string_view folder = {}) {
  return NewFSSource(std::move(name), std::make_shared<EmbeddedTree>(files, folder));
}

std::unique_ptr<Resolver> resolver(std::vector<std::unique_ptr<Source>> sources) {
  return NewResolver(std::move(sources));
}

TEST(EmbeddedTree, ServesTheFilesBelowItsFolder) {
  // "other/x" lies outside "web" and must not appear in the tree, not even as "x". "cs" begins
  // "css" but does not end at a slash, so it is no directory.
  const Files files = {{"web/index.html", "<p>"}, {"web/css/a.css", "a{}"}, {"other/x", "x"}};
  EmbeddedTree t(files, "web");
  ASSERT_TRUE(t.Open("index.html"));
  EXPECT_FALSE(t.Open("index.html")->IsDir);
  ASSERT_TRUE(t.Open("css"));
  EXPECT_TRUE(t.Open("css")->IsDir);
  EXPECT_TRUE(base::fs::IsNotExist(t.Open("x").error()));
  EXPECT_TRUE(base::fs::IsNotExist(t.Open("cs").error()));
  EXPECT_EQ(t.Open("x").error().message(), "open x: file does not exist");
}

TEST(Resolve, FindsTheFirstSourceWithTheFile) {
  // The file "inner" makes "img/logo.png" a directory in the first tree. "app.css" is in both
  // trees, so the reported source shows which one won.
  const Files first = {{"img/logo.png/inner", "x"}, {"app.css", "a{}"}};
  const Files second = {{"img/logo.png", "\x89PNG"}, {"app.css", "b{}"}};
  std::vector<std::unique_ptr<Source>> sources;
  sources.push_back(tree("first", first));
  sources.push_back(tree("second", second));
  auto r = resolver(std::move(sources));
  EXPECT_EQ(r->Sources(), (std::vector<std::string>{"first", "second"}));

  // A directory of that name in the first source counts as missing.
  base::Result<Resource> logo = r->Resolve(base::Background(), "img/logo.png");
  ASSERT_TRUE(logo) << logo.error().message();
  EXPECT_EQ(logo->Source, "second");
  EXPECT_EQ(logo->MIME, "image/png");
  EXPECT_EQ(logo->Bytes, "\x89PNG");
  EXPECT_EQ(logo->Name, "img/logo.png");

  base::Result<Resource> css = r->Resolve(base::Background(), "app.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->Source, "first");
  EXPECT_EQ(css->MIME, "text/css; charset=utf-8");

  base::Result<Resource> missing = r->Resolve(base::Background(), "none.js");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::fs::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(),
            R"(asset "none.js": file does not exist (searched first, second))");

  // Refused by the name rules before a source is asked, so the error must not also count as a
  // missing file.
  base::Result<Resource> bad = r->Resolve(base::Background(), "../x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrInvalidPath));
  EXPECT_FALSE(base::fs::IsNotExist(bad.error()));
  EXPECT_FALSE(r->Close());
}

TEST(Resolve, StopsAtTheFirstRealFailure) {
  const Files files = {{"app.wasm", "nope"}, {"a.js", "x"}};
  std::vector<std::unique_ptr<Source>> sources;
  // This error does not pass IsNotExist, so Resolve must stop here although "good" holds "a.js".
  sources.push_back(std::make_unique<FakeSource>("broken", base::Sentinel("disk on fire")));
  sources.push_back(tree("good", files));
  auto r = resolver(std::move(sources));
  base::Result<Resource> got = r->Resolve(base::Background(), "a.js");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), R"(asset "a.js" from broken: disk on fire)");

  std::vector<std::unique_ptr<Source>> only;
  only.push_back(tree("good", files));
  // The temporary resolver is gone after this statement; got can still be examined because it owns
  // its error.
  got = resolver(std::move(only))->Resolve(base::Background(), "app.wasm");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            R"(asset "app.wasm" from good: app.wasm: .wasm without WebAssembly magic bytes)");
}

TEST(Resolve, EnforcesTheSizeCapExactly) {
  // Reading goes in steps of 64 KiB: 33554432 / 65536 is 512 full reads, then one of at most a
  // single byte. That last read gives 0 bytes for "fits.txt" and 1 for "over.txt", which puts it
  // over the cap.
  const std::string fits(DefaultMaxSize, 'a');
  const std::string over(DefaultMaxSize + 1, 'a');
  const Files files = {{"fits.txt", fits}, {"over.txt", over}};
  std::vector<std::unique_ptr<Source>> sources;
  sources.push_back(tree("big", files));
  auto r = resolver(std::move(sources));
  base::Result<Resource> ok = r->Resolve(base::Background(), "fits.txt");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Bytes.size(), fits.size());
  base::Result<Resource> no = r->Resolve(base::Background(), "over.txt");
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().message(),
            R"(asset "over.txt" from big: over.txt exceeds size limit of 33554432 bytes)");
}

TEST(Resolve, AnEndedContextFailsEvenForAnExistingAsset) {
  const Files files = {{"a.js", "x"}};
  std::vector<std::unique_ptr<Source>> sources;
  sources.push_back(tree("t", files));
  auto r = resolver(std::move(sources));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call, so the check ahead of the first source must answer although the
  // tree could supply the file.
  cancel();
  base::Result<Resource> got = r->Resolve(ctx, "a.js");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
}

TEST(Resolver, CloseAsksEverySourceAndJoinsFailures) {
  std::vector<std::unique_ptr<Source>> sources;
  auto a = std::make_unique<FakeSource>("a", base::Error{}, base::Sentinel("a failed"));
  // Closes without an error, so the joined text must hold two messages and no blank line between
  // them.
  auto b = std::make_unique<FakeSource>("b", base::Error{});
  auto c = std::make_unique<FakeSource>("c", base::Error{}, base::Sentinel("c failed"));
  // Taken before the moves below empty the unique_ptrs. The resolver then owns the fakes, so these
  // pointers are good only while r lives.
  FakeSource *pa = a.get(), *pb = b.get(), *pc = c.get();
  sources.push_back(std::move(a));
  sources.push_back(std::move(b));
  sources.push_back(std::move(c));
  auto r = resolver(std::move(sources));
  base::Error err = r->Close();
  EXPECT_EQ(err.message(), "a failed\nc failed");
  // The failure of "a" must not keep "b" and "c" from being closed: one call for each makes 3.
  EXPECT_EQ(pa->closes + pb->closes + pc->closes, 3);
}

}  // namespace
}  // namespace qob::gui::assets
