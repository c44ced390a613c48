#pragma once

// The repository client: one repository of one registry, spoken to over
// HTTPS (or plain HTTP when the caller says so) through a Client, with an
// optional reference that repository-wide calls ignore.
//
// Everything fetched is checked before it is handed on: every digest that
// goes into a URL must be "sha256:" and 64 lower-case hex digits;
// manifests and indexes are read with a 4 MiB cap; fetched manifests,
// indexes and blobs are verified against the descriptor's size and SHA-256
// digest (never against what the server's headers claim). A blob is
// streamed to its sink while it is verified, so a sink sees the bytes
// before the verdict: on an error the caller must discard what it got.
//
// Referrers: the OCI 1.1 referrers API when the registry has it; otherwise
// the fallback tag "sha256-<hex of the subject>" with an index of the
// referrers, which PushManifest and DeleteManifest keep up to date for
// manifests with a subject when the registry does not acknowledge the
// subject (no OCI-Subject header). Updating the fallback index is not
// atomic: concurrent writers may lose each other's referrers.
//
// A Repository is a cheap handle; copies share the client and what was
// learnt about the referrers API. Configure it (scheme, client, page size)
// before use; its calls may then run from several threads at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/http.hpp"
#include "internal/oci/client.hpp"
#include "internal/oci/descriptor.hpp"
#include "internal/oci/reference.hpp"

namespace qob::oci {

// Receives a blob while it streams in.
struct BlobSink {
  // Takes the next chunk; an error stops the transfer with that error.
  std::function<base::Error(std::string_view chunk)> write;
  // Called when a failed transfer is repeated, before its bytes come again
  // from the first one: everything write received must be discarded. Null
  // when there is nothing to discard.
  std::function<base::Error()> restart;
};

// The n= asked for in catalog and tag listings. Without one a registry
// answers in its smallest pages (100 names for docker-registry) and walks
// its storage again for every page, so a large catalog costs ten times the
// requests and the time.
inline constexpr int kListingPageSize = 1000;

// One page of a listing; an error stops the listing with that error.
using TagsPage = std::function<base::Error(const std::vector<std::string>& tags)>;
using DescriptorsPage = std::function<base::Error(const std::vector<Descriptor>& page)>;

// What a registry offers for referrers, learnt on the way.
enum class ReferrersCapability { kUnknown, kSupported, kUnsupported };

// The fallback tag of a subject: "sha256-" and its hex digest.
std::string ReferrersTag(std::string_view subject_digest);

class Repository {
 public:
  // Parses text as a full reference; its tag or digest stays in
  // reference() and plays no part in repository-wide calls.
  static base::Result<Repository> New(std::string_view text);
  // ref must be valid (ParseReference made it).
  explicit Repository(Reference ref);

  const Reference& reference() const { return ref_; }

  // HTTPS unless plain_http; the default is HTTPS.
  void set_plain_http(bool plain_http) { plain_http_ = plain_http; }
  bool plain_http() const { return plain_http_; }
  // The client of every request; when none is set, an anonymous client with
  // the default retry policy is made at the first request.
  void set_client(std::shared_ptr<Client> client);
  base::Result<std::shared_ptr<Client>> client() const;
  // The n= of tag listings (kListingPageSize unless set); 0 leaves the page
  // size to the registry.
  void set_tag_page_size(int n) { tag_page_size_ = n; }
  // What is known of the referrers API; tests may force it.
  ReferrersCapability referrers_capability() const;
  void set_referrers_capability(ReferrersCapability c);

  // ---- manifests and indexes

  // The descriptor of the manifest or index that reference (tag or digest)
  // names: media type, digest and size as the registry reports them (a GET
  // when a HEAD does not tell). Not found wraps ErrNotFound.
  base::Result<Descriptor> Resolve(const base::Context& ctx, std::string_view reference);

  struct Fetched {
    Descriptor descriptor;
    std::string content;
  };
  // Fetches by tag or digest. A digest reference is verified against
  // itself; a tag's content is hashed and must match the digest the
  // registry reports, when it reports one.
  base::Result<Fetched> FetchReference(const base::Context& ctx, std::string_view reference);

  // Fetches the manifest or index that desc names, by digest, verified
  // against desc. A descriptor of more than 4 MiB is refused before any
  // request.
  base::Result<std::string> FetchManifest(const base::Context& ctx, const Descriptor& desc);

  // Puts content (which must match desc) under tag, or under its digest
  // when tag is empty. Keeps the fallback referrers index when content has
  // a subject the registry does not acknowledge.
  base::Error PushManifest(const base::Context& ctx, const Descriptor& desc,
                           std::string_view content, std::string_view tag = {});

  // From now on, until FlushFallbackIndexes, a referrer that PushManifest
  // puts to a registry without the referrers API is only noted for its
  // subject's fallback index; FlushFallbackIndexes then rewrites each
  // subject's index once with all of them. For a copy that brings many
  // referrers along: one rewrite per referrer would fetch, put and delete
  // the index (each one entry longer) once per referrer. Shared by copies.
  void DeferFallbackIndexes();
  base::Error FlushFallbackIndexes(const base::Context& ctx);

  // Points tag at the existing manifest or index desc: fetched (verified)
  // and put again under the tag.
  base::Error Tag(const base::Context& ctx, const Descriptor& desc, std::string_view tag);

  // Deletes the manifest or index by digest (and drops it from the
  // fallback referrers index of its subject when the registry relies on
  // it). Not found wraps ErrNotFound.
  base::Error DeleteManifest(const base::Context& ctx, const Descriptor& desc);

  // ---- blobs

  // Streams the blob to sink, verified against desc while it arrives. A
  // 404 is "the registry lacks blob <digest> of <repository>", wrapping
  // ErrBlobUnknown and ErrNotFound.
  base::Error FetchBlob(const base::Context& ctx, const Descriptor& desc, const BlobSink& sink);
  // The whole blob in memory; a descriptor larger than limit is refused.
  base::Result<std::string> FetchBlobBytes(const base::Context& ctx, const Descriptor& desc,
                                           int64_t limit);
  // Uploads a blob: POST of a new upload, then PUT ?digest= with body, whose
  // length must be desc.size (a StreamBody without a length gets it).
  base::Error PushBlob(const base::Context& ctx, const Descriptor& desc, base::http::Body body);
  // PushBlob unless the repository already has the blob; make_body is
  // called only for an upload. True when it uploaded.
  base::Result<bool> PushBlobIfMissing(
      const base::Context& ctx, const Descriptor& desc,
      const std::function<base::Result<base::http::Body>()>& make_body);
  // Asks the registry to mount the blob from another repository of the same
  // registry; true when it did, false when it would take an upload instead.
  base::Result<bool> MountBlob(const base::Context& ctx, const Descriptor& desc,
                               std::string_view from_repository);

  // ---- by media type

  // Whether the repository holds desc (the manifests endpoint for manifest
  // and index types, the blobs endpoint otherwise).
  base::Result<bool> Exists(const base::Context& ctx, const Descriptor& desc);
  // The content desc names, verified; blobs larger than limit are refused.
  base::Result<std::string> Fetch(const base::Context& ctx, const Descriptor& desc, int64_t limit);

  // ---- listings

  // The tags, page by page (following Link headers), starting after last
  // when it is not empty. Bounded: at most 1024 pages and 100,000 tags, and
  // next links only on the registry's own origin ("tags of <repository>:
  // more than 1024 pages", "... more than 100000 tags", "... refusing a
  // next page on another origin: <url>").
  base::Error Tags(const base::Context& ctx, std::string_view last, const TagsPage& page);

  // The referrers of subject, restricted to artifact_type when it is not
  // empty, page by page: the referrers API, or the fallback tag's index.
  // Bounded: at most 64 pages and 1024 descriptors in all, and "next" links
  // only on the registry's own origin; beyond that the listing fails
  // ("referrers of <digest>: more than 64 pages", "... more than 1024
  // descriptors", "... refusing a next page on another origin: <url>").
  base::Error Referrers(const base::Context& ctx, const Descriptor& subject,
                        std::string_view artifact_type, const DescriptorsPage& page);

 private:
  struct Shared;

  std::string BaseURL() const;  // "scheme://registry/v2/repository"
  base::Result<base::http::Response> Send(const base::Context& ctx, base::http::Request req,
                                          const std::vector<std::string>& scopes,
                                          const SuccessHandler& on_success);
  base::Result<base::http::Response> Do(const base::Context& ctx, base::http::Request req,
                                        const std::vector<std::string>& scopes, int64_t limit);
  base::Result<bool> Head(const base::Context& ctx, const std::string& url,
                          const std::string& accept);
  base::Error DeleteByDigest(const base::Context& ctx, std::string_view digest);
  base::Result<ReferrersCapability> ProbeReferrers(const base::Context& ctx,
                                                   const Descriptor& subject);
  // Adds the referrers to subject's fallback index (add), or drops the one
  // referrer from it, in one rewrite.
  base::Error UpdateFallbackIndex(const base::Context& ctx, const Descriptor& subject,
                                  const std::vector<Descriptor>& referrers, bool add);
  base::Error FallbackReferrers(const base::Context& ctx, const Descriptor& subject,
                                std::string_view artifact_type, const DescriptorsPage& page);

  Reference ref_;                         // the repository (and the reference it was made from)
  bool plain_http_ = false;               // http:// instead of https://
  int tag_page_size_ = kListingPageSize;  // n= of tag listings; 0 for none
  SharedClient client_;
  std::shared_ptr<Shared> shared_;  // the referrers capability, shared by copies
};

}  // namespace qob::oci
