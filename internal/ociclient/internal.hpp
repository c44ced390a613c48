#pragma once

// Package-internal pieces of the registry client, shared by its files and
// reached by its tests: progress reporting, client configuration, the small
// predicates, the content store of pushes, and the steps of push, pull,
// release and referrers. Not for other packages.

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/http.hpp"
#include "core/base/root.hpp"
#include "core/base/time.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/oci/descriptor.hpp"
#include "internal/oci/repository.hpp"
#include "internal/oci/retry.hpp"
#include "internal/ociclient/client.hpp"
#include "internal/ociclient/pull.hpp"
#include "internal/platform/platform.hpp"
#include "internal/progress/progress.hpp"

namespace qob::ociclient {

// ---- seams for tests (process-wide; set before any registry call)

// The retry policy of every client made afterwards; the default is the OCI
// client's (at most 5 retries, waits between 200 ms and 3 s).
void SetRetryPolicy(oci::RetryPolicy policy);
// Where the creation times of pushed manifests and indexes come from.
void SetClock(base::Clock clock);
// The current time as annotations carry it: UTC, whole seconds, "Z".
std::string createdNow();

// ---- progress

// The progress function ctx carries, or null.
const ProgressFunc* progressFunc(const base::Context& ctx);

// Formats one line and hands it to the context's progress function; with no
// function nothing is formatted.
template <class... Args>
void reportf(const base::Context& ctx, fmt::format_string<Args...> format, Args&&... args) {
  const ProgressFunc* fn = progressFunc(ctx);
  if (fn == nullptr || !*fn) return;
  (*fn)(fmt::format(format, std::forward<Args>(args)...));
}

// ---- clients

// Plain HTTP as regaddr::PlainHTTP says for registryName, and the client
// AuthClient makes from credential.
base::Error configureRepository(oci::Repository& repo, std::string_view registryName,
                                const CredentialFunc& credential);

// The configured client of the repository ref names and its tag or digest,
// empty when it names neither; "parse reference: ..." when ref is malformed.
base::Result<RepositoryRef> repositoryFromReference(std::string_view ref,
                                                    const CredentialFunc& credential);

// ---- predicates

// True when the manifest's config is a container image configuration.
bool isContainerImage(const oci::Manifest& m);
// "os/arch", or "os/arch/variant" when the variant is not empty.
std::string platformString(const oci::Platform& p);
// The platform's text form, or "platform-neutral" when absent.
std::string platformLabel(const std::optional<platform::Platform>& p);

// The platform that this program was built for, without a variant.
platform::Platform hostPlatform();
// The package platform of an OCI platform record, and back.
platform::Platform fromOCI(const oci::Platform& p);
oci::Platform toOCI(const platform::Platform& p);

// ---- the content store of a push

// Content addressed by digest over one local directory: files of the
// directory added by name (read and hashed once when added, streamed from
// disk when opened), and small generated items held in memory, at most
// 4 MiB each. Used by one thread; move-only.
class FileStore {
 public:
  // A store over dir, which must be a directory.
  static base::Result<FileStore> Open(const std::string& dir);
  FileStore(FileStore&&) = default;
  FileStore& operator=(FileStore&&) = default;
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  // Adds the file at name (a clean relative path below the directory) and
  // returns its descriptor: media_type, digest, size and the title
  // annotation name.
  base::Result<oci::Descriptor> Add(std::string_view name, std::string_view media_type);
  // Holds bytes in memory under desc; they must match desc and be at most
  // 4 MiB.
  base::Error Push(const oci::Descriptor& desc, std::string bytes);
  // A replayable body of the content desc names; an unknown digest fails
  // with an error wrapping oci::ErrNotFound.
  base::Result<base::http::Body> Fetch(const oci::Descriptor& desc) const;
  // The bytes of an in-memory item, verified against desc.
  base::Result<std::string> FetchBytes(const oci::Descriptor& desc) const;
  // Drops the in-memory items.
  void Close();

 private:
  explicit FileStore(std::string dir) : dir_(std::move(dir)) {}

  std::string dir_;                            // the directory the names are relative to
  std::map<std::string, std::string> files_;   // digest to the path of a file
  std::map<std::string, std::string> memory_;  // digest to the bytes of a generated item
};

// ---- push

// Uploads the bundle at bundleDir (whose verified package manifest is m) as
// a package artifact and returns its manifest's descriptor.
base::Result<oci::Descriptor> pushManifest(const base::Context& ctx, oci::Repository& repo,
                                           const std::string& bundleDir,
                                           const manifest::Manifest& m);
// Uploads the blob d from the store unless the repository holds it.
base::Error copyBlob(const base::Context& ctx, const FileStore& store, oci::Repository& repo,
                     const oci::Descriptor& d);

// ---- pull

// Streams the layer from the registry into a new file rel beneath dir,
// whose directory exists, counting into counter and verifying it against
// layer.
base::Error fetchLayer(const base::Context& ctx, oci::Repository& repo,
                       const oci::Descriptor& layer, const base::fs::Root& dir,
                       const std::string& rel, progress::Counter& counter);
// The index entry a pull takes.
base::Result<oci::Descriptor> selectPlatform(const oci::Index& index, const PullOptions& opts);
// Whether the pulled package m may be used on the wanted platform.
base::Error checkPulledPlatform(std::string_view ref, const manifest::Manifest& m,
                                const PullOptions& opts);
// "zorvik-package.json" or "payload/" and a clean relative path.
base::Error validateLayerName(std::string_view name);

// ---- release

struct IndexAnnotations {
  std::map<std::string, std::string> Annotations;
  bool ContainerImage = false;
};
// The annotations of a released index, from the first variant's manifest d.
base::Result<IndexAnnotations> indexAnnotations(const base::Context& ctx, oci::Repository& repo,
                                                const oci::Descriptor& d);

// ---- referrers

// Uploads data under desc unless the repository holds it.
base::Error pushBytes(const base::Context& ctx, oci::Repository& repo, const oci::Descriptor& desc,
                      std::string_view data);
// The content desc names, read whole and verified against desc.
base::Result<std::string> fetchAll(const base::Context& ctx, oci::Repository& repo,
                                   const oci::Descriptor& desc);

// ---- tags

// Every tag of repo that is a valid tag name (ValidTag), every page, sorted
// byte-wise: the one listing under ListTags, search, browse and delete.
base::Result<std::vector<std::string>> allTags(const base::Context& ctx, oci::Repository& repo);

}  // namespace qob::ociclient
