/*
 * Finds an asset by asking sources in order and returns the bytes of the first that holds it, with
 * their MIME type. Resolve checks the name, then has each source read under the size cap. An error
 * that passes IsNotExist sends it to the next source, and any other ends the search, so a source
 * must keep ErrNotExist wrapped in its own message. fsSource opens a tree node and drains it
 * through readLimited; EmbeddedTree serves such nodes from memory.
 */
#include "gui/assets/resolver.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/quote.hpp"
#include "gui/assets/assets.hpp"

namespace qob::gui::assets {
namespace {

// Reads until the end of the data but at most max + 1 bytes; more than max
// bytes is a failure.
base::Result<std::string> readLimited(const base::ReadFunc& read, int64_t max,
                                      std::string_view name) {
  std::string out;
  char buf[64 * 1024];
  // The extra byte tells a file of exactly max bytes from a longer one without reading the rest.
  // Unsigned arithmetic keeps the sum from overflowing at the largest int64_t; max must not be
  // negative.
  const uint64_t limit = static_cast<uint64_t>(max) + 1;
  while (out.size() < limit) {
    const std::size_t want = std::min<uint64_t>(sizeof buf, limit - out.size());
    base::Result<std::size_t> n = read(buf, want);
    if (!n) return std::unexpected(n.error());
    // Only zero bytes mean the end; a short read just leads to another round.
    if (*n == 0) break;
    out.append(buf, *n);
  }
  if (out.size() > static_cast<uint64_t>(max)) {
    return std::unexpected(base::Errorf("{} exceeds size limit of {} bytes", name, max));
  }
  return out;
}

// Keeps no reading position: each ReadFile opens its own node, so concurrent calls do not disturb
// one another here.
class fsSource : public Source {
 public:
  fsSource(std::string name, std::shared_ptr<const FileTree> fsys)
      : name_(std::move(name)), fsys_(std::move(fsys)) {}

  base::Error Close() override { return {}; }
  std::string Name() const override { return name_; }

  base::Result<std::string> ReadFile(std::string_view name, int64_t max) const override {
    base::Result<FileTree::Node> node = fsys_->Open(name);
    if (!node) return std::unexpected(node.error());
    // A directory counts as missing, so Resolve goes on to a later source that may have a file of
    // that name.
    if (node->IsDir) {
      return std::unexpected(base::Errorf("{}: {} (is a directory)", name, ErrNotExist));
    }
    return readLimited(node->Read, max, name);
  }

 private:
  std::string name_;
  std::shared_ptr<const FileTree> fsys_;
};

}  // namespace

EmbeddedTree::EmbeddedTree(std::span<const std::pair<std::string_view, std::string_view>> files,
                           std::string_view folder) {
  // The slash keeps folder "web" from taking in "website/x". An empty folder gives an empty
  // prefix, and paths are then kept whole.
  const std::string prefix = folder.empty() ? std::string() : fmt::format("{}/", folder);
  for (const auto& [path, content] : files) {
    if (path.starts_with(prefix) && path.size() > prefix.size()) {
      // emplace ignores a repeated path, so the first entry wins.
      files_.emplace(path.substr(prefix.size()), content);
    }
  }
}

base::Result<FileTree::Node> EmbeddedTree::Open(std::string_view name) const {
  if (auto found = files_.find(name); found != files_.end()) {
    // The lambda holds its own view of the unread rest and shortens it with each call. Every Open
    // therefore starts at the first byte, and an exhausted view returns 0, the end sign for
    // readLimited.
    return Node{.IsDir = false,
                .Read = [data = found->second](
                            char* buf, std::size_t size) mutable -> base::Result<std::size_t> {
                  const std::size_t n = std::min(size, data.size());
                  std::copy_n(data.data(), n, buf);
                  data.remove_prefix(n);
                  return n;
                }};
  }
  // A directory is a prefix of some file's name, up to a "/".
  const std::string dir = fmt::format("{}/", name);
  // The names are sorted, so lower_bound lands on the first one below dir if there is one. For
  // "cs" it looks for "cs/" and lands on "css/a.css", which lacks that prefix.
  if (auto next = files_.lower_bound(dir); next != files_.end() && next->first.starts_with(dir)) {
    return Node{.IsDir = true};
  }
  return std::unexpected(base::Errorf("open {}: {}", name, ErrNotExist));
}

std::unique_ptr<Source> NewFSSource(std::string name, std::shared_ptr<const FileTree> tree) {
  return std::make_unique<fsSource>(std::move(name), std::move(tree));
}

Resolver::Resolver(std::vector<std::unique_ptr<Source>> sources) : sources_(std::move(sources)) {}

std::unique_ptr<Resolver> NewResolver(std::vector<std::unique_ptr<Source>> sources) {
  return std::make_unique<Resolver>(std::move(sources));
}

base::Result<Resource> Resolver::Resolve(const base::Context& ctx, std::string_view name) const {
  if (base::Error err = ValidatePath(name)) return std::unexpected(err);
  for (const auto& source : sources_) {
    // Asked before each source but not during a read, so a read under way is finished first.
    if (base::Error err = ctx.Err()) return std::unexpected(err);
    base::Result<std::string> bytes = source->ReadFile(name, max_);
    if (!bytes) {
      if (base::fs::IsNotExist(bytes.error())) continue;
      return std::unexpected(
          base::Errorf("asset {} from {}: {}", base::Quote(name), source->Name(), bytes.error()));
    }
    // A type failure ends the search too: a later source with a good file of that name is not
    // asked.
    base::Result<std::string> mime = DetectMIME(name, *bytes);
    if (!mime) {
      return std::unexpected(
          base::Errorf("asset {} from {}: {}", base::Quote(name), source->Name(), mime.error()));
    }
    return Resource{.Name = std::string(name),
                    .MIME = std::move(*mime),
                    .Bytes = std::move(*bytes),
                    .Source = source->Name()};
  }
  return std::unexpected(base::Errorf("asset {}: {} (searched {})", base::Quote(name), ErrNotExist,
                                      fmt::join(Sources(), ", ")));
}

std::vector<std::string> Resolver::Sources() const {
  std::vector<std::string> names;
  for (const auto& source : sources_) names.push_back(source->Name());
  return names;
}

// The sources stay in the list, so a second call would close them again.
base::Error Resolver::Close() {
  std::vector<base::Error> failures;
  for (const auto& source : sources_) failures.push_back(source->Close());
  return base::Join(std::move(failures));
}

}  // namespace qob::gui::assets
