#pragma once

// The asset resolver: looks an asset name up in an ordered list of sources
// under a per-file size cap and returns its bytes with their MIME type.
//
// A Resolver never changes after construction and has no lock: several
// threads may call Resolve at once (sources must allow concurrent ReadFile).
// Its owner closes it once, when nothing resolves through it any more.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/io.hpp"

namespace qob::gui::assets {

// The per-file byte cap of every resolver: 32 MiB.
inline constexpr int64_t DefaultMaxSize = 33554432;

// A place assets are read from.
class Source {
 public:
  virtual ~Source() = default;
  // Releases what the source holds.
  virtual base::Error Close() = 0;
  // The source's name in messages and in Resource::Source.
  virtual std::string Name() const = 0;
  // The whole file called name (an asset name), refused when it has more
  // than max bytes. A missing file is an error passing base::fs::IsNotExist.
  // Safe to call from several threads at once.
  virtual base::Result<std::string> ReadFile(std::string_view name, int64_t max) const = 0;
};

// A read-only tree of files addressed by slash-separated paths.
class FileTree {
 public:
  // One opened node of the tree.
  struct Node {
    bool IsDir = false;
    // Reads the file's bytes in order (unused for a directory).
    base::ReadFunc Read{};
  };
  virtual ~FileTree() = default;
  // The node at name; a missing one is an error passing
  // base::fs::IsNotExist. Safe to call from several threads at once.
  virtual base::Result<Node> Open(std::string_view name) const = 0;
};

// A tree over embedded (path, content) pairs, such as a qob_embed table: the
// files whose path begins with folder + "/", named by the rest. A path that
// is a proper prefix of another (up to a "/") is a directory. The contents
// are not copied: they must outlive the tree.
class EmbeddedTree : public FileTree {
 public:
  EmbeddedTree(std::span<const std::pair<std::string_view, std::string_view>> files,
               std::string_view folder);
  base::Result<Node> Open(std::string_view name) const override;

 private:
  std::map<std::string, std::string_view, std::less<>> files_;  // name below folder -> content
};

// A source reading from a file tree; its Close does nothing.
std::unique_ptr<Source> NewFSSource(std::string name, std::shared_ptr<const FileTree> tree);

// One resolved asset; the bytes belong to the caller.
struct Resource {
  std::string Name{};    // the validated asset name
  std::string MIME{};    // the full type, parameters included
  std::string Bytes{};   // the file's bytes
  std::string Source{};  // Name() of the source that supplied it
};

class Resolver {
 public:
  // Over the sources in the given order, capped at DefaultMaxSize a file.
  explicit Resolver(std::vector<std::unique_ptr<Source>> sources);
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The asset called name from the first source that holds it. Refusals of
  // the name rules wrap ErrInvalidPath; an asset in no source fails with an
  // error passing base::fs::IsNotExist; an ended context fails with its own
  // error before the next source is asked; any other failure of a source
  // ends the search.
  base::Result<Resource> Resolve(const base::Context& ctx, std::string_view name) const;

  // The names of the sources in their order.
  std::vector<std::string> Sources() const;

  // Closes every source, also after one failed; their failures joined.
  base::Error Close();

 private:
  std::vector<std::unique_ptr<Source>> sources_;
  int64_t max_ = DefaultMaxSize;  // per-file byte cap
};

// A resolver over the sources, in order.
std::unique_ptr<Resolver> NewResolver(std::vector<std::unique_ptr<Source>> sources);

}  // namespace qob::gui::assets
