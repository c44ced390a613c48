/*
 * Talks to a container registry over HTTP on behalf of one repository: manifests, blobs, tags and
 * the referrers of a subject. Requests go through Send, which streams a success body into a sink,
 * or Do, which buffers it up to a limit. Content fetched by descriptor is checked against its
 * digest and size as it arrives. Whether the registry has a referrers API is learnt from its
 * answers and kept in mutex-guarded shared state; without one, PushManifest and DeleteManifest
 * maintain an index under a tag made from the subject's digest. To batch those index writes, call
 * DeferFallbackIndexes before the pushes and FlushFallbackIndexes after them.
 */
#include "internal/oci/repository.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/base/json.hpp"
#include "core/base/mutex.hpp"
#include "core/base/quote.hpp"
#include "core/base/unicode.hpp"
#include "core/base/url.hpp"
#include "internal/oci/errors.hpp"
#include "internal/oci/url.hpp"

namespace qob::oci {
namespace {

namespace http = base::http;

// The largest page of a tag, catalog or referrers listing.
constexpr int64_t kMaxListPageBytes = 4 * 1024 * 1024;

// The pages a listing of referrers may have, and the referrers a listing
// of one subject may bring (signatures, attestations): more than these end
// it with an error, so that a registry cannot keep a caller paging for
// ever.
constexpr int kMaxListPages = 64;
// Counted after the artifact type filter and across pages, so descriptors filtered out here do not
// use up the allowance.
constexpr std::size_t kMaxReferrers = 1024;

// The same for the tags of one repository, which may have thousands of
// versions: as many pages as a catalog listing, and what a caller can
// hold.
constexpr int kMaxTagPages = 1024;
// The page that takes the total past this is not handed to the caller: with 99990 tags listed, a
// page of 10 still passes and one of 11 ends the listing.
constexpr std::size_t kMaxTags = 100000;

// What a manifest request accepts: every type the client reads.
std::string ManifestAccept(std::string_view preferred = {}) {
  std::string out;
  // A preferred type goes first and is then skipped at its usual place. The test for a repeat is a
  // substring search over the joined text, so a new type must not be contained in one that is
  // added before it.
  auto add = [&](std::string_view mt) {
    if (mt.empty() || out.find(mt) != std::string::npos) return;
    if (!out.empty()) out += ", ";
    out += mt;
  };
  add(preferred);
  add(kMediaTypeImageManifest);
  add(kMediaTypeImageIndex);
  add(kMediaTypeDockerManifest);
  add(kMediaTypeDockerManifestList);
  return out;
}

// The media type of a Content-Type value, without parameters.
std::string MediaTypeOf(const http::Headers& headers) {
  // "application/json; charset=utf-8" gives "application/json". Without a ';' find returns npos
  // and substr keeps the whole value.
  std::string_view v = headers.Get("Content-Type");
  v = base::TrimSpace(v.substr(0, v.find(';')));
  return std::string(v);
}

// The Content-Length, or -1 when absent or malformed.
int64_t ContentLength(const http::Headers& headers) {
  const std::string_view v = headers.Get("Content-Length");
  int64_t n = -1;
  if (v.empty()) return -1;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first character that is no digit, so "12abc" is caught by the end
  // check; "-5" parses and is caught by the sign check, and a number too large for int64_t sets
  // ec.
  if (ec != std::errc() || end != v.data() + v.size() || n < 0) return -1;
  return n;
}

// The error of a 404: "<what>: not found", wrapping ErrNotFound and the
// registry's answer.
base::Error NotFound(std::string_view what, const http::Request& req, const http::Response& resp) {
  // Both causes are wrapped so that base::Is finds ErrNotFound: FallbackReferrers and
  // UpdateFallbackIndex rely on that to tell an absent referrers tag from a failed request.
  return base::NewError(fmt::format("{}: {}", what, ErrNotFound.message()),
                        {ErrNotFound, UnexpectedResponse(req, resp)});
}

// The subject, artifact type and annotations of a manifest or index text;
// nothing when it has no subject or does not decode.
struct SubjectInfo {
  Descriptor subject;
  std::string artifact_type;
  std::map<std::string, std::string> annotations;
};
// Two media types are looked into; a Docker manifest or manifest list yields nothing, so pushing
// or deleting one leaves the fallback indexes alone.
std::optional<SubjectInfo> SubjectOf(std::string_view media_type, std::string_view content) {
  if (media_type == kMediaTypeImageManifest) {
    base::Result<Manifest> m = DecodeManifest(content);
    if (!m || !m->subject) return std::nullopt;
    // An image manifest without an artifact type is known by its config's.
    return SubjectInfo{*m->subject,
                       m->artifact_type.empty() ? m->config.media_type : m->artifact_type,
                       m->annotations};
  }
  if (media_type == kMediaTypeImageIndex) {
    base::Result<Index> i = DecodeIndex(content);
    if (!i || !i->subject) return std::nullopt;
    return SubjectInfo{*i->subject, i->artifact_type, i->annotations};
  }
  return std::nullopt;
}

// An empty artifact type means no filter, not "descriptors without a type".
std::vector<Descriptor> FilterByArtifactType(std::vector<Descriptor> list,
                                             std::string_view artifact_type) {
  if (artifact_type.empty()) return list;
  std::erase_if(list, [&](const Descriptor& d) { return d.artifact_type != artifact_type; });
  return list;
}

}  // namespace

// "sha256:ab12" becomes "sha256-ab12". A tag may not contain ':', and FetchReference would take a
// reference with one for a digest.
std::string ReferrersTag(std::string_view subject_digest) {
  std::string tag(subject_digest);
  if (const std::size_t colon = tag.find(':'); colon != std::string::npos) tag[colon] = '-';
  return tag;
}

// Kept behind a shared_ptr, so that a Repository can be returned by value from New while the mutex
// and what it guards stay in place.
struct Repository::Shared {
  mutable base::Mutex mu;
  // Stays kUnknown until a caller sets it or an answer settles it: a push of a manifest with a
  // subject, a probe, or a referrers listing. The latest writer wins.
  ReferrersCapability referrers QOB_GUARDED_BY(mu) = ReferrersCapability::kUnknown;
  // Set by DeferFallbackIndexes: the referrers waiting for their subject's
  // fallback index, by subject digest, in the order they were pushed.
  struct Pending {
    // As the latest push described it. The flush uses its digest, which is also the map key, so
    // overwriting it loses nothing.
    Descriptor subject;
    std::vector<Descriptor> referrers;
  };
  // Two kinds of empty: nullopt means that a push writes the fallback index at once, an empty map
  // that batching is on with nothing waiting yet.
  std::optional<std::map<std::string, Pending>> deferred QOB_GUARDED_BY(mu);
};

base::Result<Repository> Repository::New(std::string_view text) {
  base::Result<Reference> ref = ParseReference(text);
  if (!ref) return std::unexpected(ref.error());
  return Repository(std::move(*ref));
}

Repository::Repository(Reference ref) : ref_(std::move(ref)), shared_(std::make_shared<Shared>()) {}

void Repository::set_client(std::shared_ptr<Client> client) { client_.Set(std::move(client)); }

base::Result<std::shared_ptr<Client>> Repository::client() const { return client_.Get(); }

ReferrersCapability Repository::referrers_capability() const {
  // The result is a snapshot: another thread may change the value as soon as the lock is released.
  base::MutexLock lock(shared_->mu);
  return shared_->referrers;
}

void Repository::set_referrers_capability(ReferrersCapability c) {
  base::MutexLock lock(shared_->mu);
  shared_->referrers = c;
}

std::string Repository::BaseURL() const {
  return fmt::format("{}://{}/v2/{}", plain_http_ ? "http" : "https", ref_.registry,
                     ref_.repository);
}

// A failure to get the client is returned before anything is sent. Callers that need just the
// status and headers pass a null on_success; the others must keep what the handler captures alive
// until this returns.
base::Result<http::Response> Repository::Send(const base::Context& ctx, http::Request req,
                                              const std::vector<std::string>& scopes,
                                              const SuccessHandler& on_success) {
  base::Result<std::shared_ptr<Client>> c = client();
  if (!c) return std::unexpected(c.error());
  return (*c)->Send(ctx, std::move(req), scopes, on_success);
}

// The buffered counterpart of Send: callers read the answer from resp->body, and FetchReference
// expects ErrSizeExceedsLimit when the body is larger than limit.
base::Result<http::Response> Repository::Do(const base::Context& ctx, http::Request req,
                                            const std::vector<std::string>& scopes, int64_t limit) {
  base::Result<std::shared_ptr<Client>> c = client();
  if (!c) return std::unexpected(c.error());
  return (*c)->Do(ctx, std::move(req), scopes, limit);
}

// ---------------------------------------------------------------- manifests

base::Result<Descriptor> Repository::Resolve(const base::Context& ctx, std::string_view reference) {
  // Checked first because the text becomes part of the URL path.
  if (base::Error err = ValidateTagOrDigest(reference)) return std::unexpected(err);
  // A valid tag has no ':' while a digest has one after its algorithm, so "v1.2" is a tag and
  // "sha256:ab12..." a digest.
  const bool by_digest = reference.find(':') != std::string_view::npos;
  const std::string what =
      fmt::format("{}{}{}", ref_.RepositoryName(), by_digest ? "@" : ":", reference);
  http::Request req{.method = "HEAD", .url = BaseURL() + "/manifests/" + std::string(reference)};
  req.headers.Set("Accept", ManifestAccept());
  // The request is copied into Send, not moved, because the error paths below still describe it.
  base::Result<http::Response> resp = Send(ctx, req, {PullScope(ref_.repository)}, nullptr);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status == 404) return std::unexpected(NotFound(what, req, *resp));
  if (IsSuccess(resp->status)) {
    Descriptor d;
    d.media_type = MediaTypeOf(resp->headers);
    d.size = ContentLength(resp->headers);
    const std::string header(resp->headers.Get("Docker-Content-Digest"));
    if (by_digest) {
      // A missing header is accepted for a digest, since the caller already knows it; a header
      // that names another digest is an error and not a reason to try the GET.
      if (!header.empty() && header != reference) {
        // The header comes from the registry: quoted, as any text of its own.
        return std::unexpected(base::Errorf("{}: {}: the registry reports {}", what,
                                            ErrMismatchedDigest, base::Quote(header)));
      }
      d.digest = std::string(reference);
    } else if (!header.empty()) {
      // For a tag the header is the one source of the digest, as a HEAD brings no body to hash. A
      // malformed one ends the call rather than reaching the caller's descriptor.
      if (base::Error err = ValidateDigest(header)) {
        return std::unexpected(base::Errorf("{}: {}", what, err));
      }
      d.digest = header;
    }
    // All three parts are needed. An absent Content-Length gives size -1, for example, and the
    // call goes on to the GET, which measures and hashes the body itself. A size of 0 counts as
    // known.
    if (!d.digest.empty() && !d.media_type.empty() && d.size >= 0) return d;
  } else if (resp->status != 405) {
    // 405 means that the registry does not allow HEAD here, so that status alone among the
    // remaining failures goes on to the GET.
    return std::unexpected(UnexpectedResponse(req, *resp));
  }
  // The HEAD did not tell everything: the GET does.
  base::Result<Fetched> fetched = FetchReference(ctx, reference);
  if (!fetched) return std::unexpected(fetched.error());
  return fetched->descriptor;
}

// Builds the descriptor from the received bytes: size and digest are computed, and a digest from
// the caller or the registry serves as a check on them.
base::Result<Repository::Fetched> Repository::FetchReference(const base::Context& ctx,
                                                             std::string_view reference) {
  if (base::Error err = ValidateTagOrDigest(reference)) return std::unexpected(err);
  const bool by_digest = reference.find(':') != std::string_view::npos;
  const std::string what =
      fmt::format("{}{}{}", ref_.RepositoryName(), by_digest ? "@" : ":", reference);
  http::Request req{.method = "GET", .url = BaseURL() + "/manifests/" + std::string(reference)};
  req.headers.Set("Accept", ManifestAccept());
  base::Result<http::Response> resp = Do(ctx, req, {PullScope(ref_.repository)}, kMaxManifestBytes);
  if (!resp) {
    if (base::Is(resp.error(), ErrSizeExceedsLimit)) {
      return std::unexpected(base::Errorf("{}: {}", what, resp.error()));
    }
    return std::unexpected(resp.error());
  }
  if (resp->status == 404) return std::unexpected(NotFound(what, req, *resp));
  if (!IsSuccess(resp->status)) return std::unexpected(UnexpectedResponse(req, *resp));

  Fetched out;
  out.content = std::move(resp->body);
  out.descriptor.media_type = MediaTypeOf(resp->headers);
  // Callers decide by the media type whether they hold an index, so without a Content-Type it is
  // worked out from the content.
  if (out.descriptor.media_type.empty()) {
    out.descriptor.media_type = DetectManifestMediaType(out.content);
  }
  out.descriptor.size = static_cast<int64_t>(out.content.size());
  out.descriptor.digest = base::SHA256Digest(out.content);
  // Asked for by digest, the content must match that digest and the header is not consulted. Asked
  // for by tag, it must match the header, and without a header there is nothing to compare.
  const std::string_view claimed =
      by_digest ? reference : resp->headers.Get("Docker-Content-Digest");
  if (!claimed.empty() && claimed != out.descriptor.digest) {
    // A digest asked for is named once, in what; a tag's is the registry's
    // header, quoted.
    if (by_digest) {
      return std::unexpected(base::Errorf("{}: {}: the content is {}", what, ErrMismatchedDigest,
                                          out.descriptor.digest));
    }
    return std::unexpected(base::Errorf("{}: {}: the registry names {}, the content is {}", what,
                                        ErrMismatchedDigest, base::Quote(claimed),
                                        out.descriptor.digest));
  }
  return out;
}

// Unlike FetchReference this starts from a known digest and size, so the body is checked chunk by
// chunk while it streams in.
base::Result<std::string> Repository::FetchManifest(const base::Context& ctx,
                                                    const Descriptor& desc) {
  if (base::Error err = ValidateDigest(desc.digest)) return std::unexpected(err);
  // Send takes no limit, so the declared size is bounded here, before the request goes out.
  if (desc.size > kMaxManifestBytes || desc.size < 0) {
    return std::unexpected(base::Errorf("manifest {}: {}: {} bytes, more than {}", desc.digest,
                                        ErrSizeExceedsLimit, desc.size, kMaxManifestBytes));
  }
  const std::string what = ref_.RepositoryName() + "@" + desc.digest;
  http::Request req{.method = "GET", .url = BaseURL() + "/manifests/" + desc.digest};
  req.headers.Set("Accept", ManifestAccept(desc.media_type));
  std::string content;
  std::unique_ptr<Verifier> verifier;
  // Runs for a success answer and starts from scratch: should the client send the request again,
  // bytes and hash state of the earlier attempt must not mix with the new body.
  SuccessHandler on_success = [&](const http::Response&) -> base::Result<http::BodySink> {
    content.clear();
    verifier = std::make_unique<Verifier>(desc.digest, desc.size);
    return [&](std::string_view chunk) -> base::Error {
      if (base::Error err = verifier->Write(chunk)) return err;
      content.append(chunk);
      return {};
    };
  };
  base::Result<http::Response> resp = Send(ctx, req, {PullScope(ref_.repository)}, on_success);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status == 404) return std::unexpected(NotFound(what, req, *resp));
  // A null verifier means that the handler did not run, so no content was received or checked; an
  // empty string must not pass for the manifest then.
  if (!IsSuccess(resp->status) || !verifier) return std::unexpected(UnexpectedResponse(req, *resp));
  // The digest of the whole can be judged only after the last chunk, so content may not be
  // returned before this.
  if (base::Error err = verifier->Finish()) return std::unexpected(err);
  return content;
}

// Stores the manifest first and then sees to its subject. An error may therefore come from the
// fallback index update although the manifest itself is already in the registry.
base::Error Repository::PushManifest(const base::Context& ctx, const Descriptor& desc,
                                     std::string_view content, std::string_view tag) {
  if (desc.media_type.empty()) {
    return base::NewError(fmt::format("push manifest {}: no media type", desc.digest));
  }
  if (static_cast<int64_t>(content.size()) > kMaxManifestBytes) {
    return base::Errorf("push manifest {}: {}: {} bytes, more than {}", desc.digest,
                        ErrSizeExceedsLimit, content.size(), kMaxManifestBytes);
  }
  // Checked before sending, so that a descriptor that does not fit the content fails here and
  // nothing is stored.
  if (base::Error err = Verify(desc, content)) return base::Errorf("push manifest: {}", err);
  if (!tag.empty()) {
    if (base::Error err = ValidateTag(tag)) return err;
  }
  // Without a tag the manifest is stored under its digest alone.
  const std::string target = tag.empty() ? desc.digest : std::string(tag);
  http::Request req{.method = "PUT", .url = BaseURL() + "/manifests/" + target};
  req.headers.Set("Content-Type", desc.media_type);
  req.body = std::string(content);
  base::Result<http::Response> resp = Send(ctx, req, {PushScope(ref_.repository)}, nullptr);
  if (!resp) return resp.error();
  if (!IsSuccess(resp->status)) return UnexpectedResponse(req, *resp);

  std::optional<SubjectInfo> info = SubjectOf(desc.media_type, content);
  if (!info) return {};
  // A registry with the referrers API confirms with this header that it recorded the subject, so
  // there is no index to keep.
  if (!resp->headers.Get("OCI-Subject").empty()) {
    set_referrers_capability(ReferrersCapability::kSupported);
    return {};
  }
  // The registry did not take note of the subject: keep the fallback index.
  set_referrers_capability(ReferrersCapability::kUnsupported);
  // The entry carries the artifact type and annotations of the manifest, so that FallbackReferrers
  // can filter by type without fetching each referrer.
  Descriptor referrer;
  referrer.media_type = desc.media_type;
  referrer.digest = desc.digest;
  referrer.size = desc.size;
  referrer.artifact_type = info->artifact_type;
  referrer.annotations = info->annotations;
  {
    // With batching on, the entry is queued and the push reports success before the index is
    // written. The inner scope releases the lock ahead of UpdateFallbackIndex, so that no request
    // runs while it is held.
    base::MutexLock lock(shared_->mu);
    if (shared_->deferred) {
      Shared::Pending& pending = (*shared_->deferred)[info->subject.digest];
      pending.subject = info->subject;
      // Pushing the same manifest twice queues it twice; UpdateFallbackIndex drops the repeat.
      pending.referrers.push_back(std::move(referrer));
      return {};
    }
  }
  // This comes back into PushManifest to store the index. That index has no subject, so the nested
  // call returns after its PUT and the recursion ends.
  return UpdateFallbackIndex(ctx, info->subject, {referrer}, true);
}

void Repository::DeferFallbackIndexes() {
  base::MutexLock lock(shared_->mu);
  // A second call keeps what is already waiting instead of starting an empty batch.
  if (!shared_->deferred) shared_->deferred.emplace();
}

// Writes each subject's index once for all its waiting referrers: three signatures of one image
// cost one fetch and one push of the index instead of three. Subjects go in digest order and the
// first error ends the flush.
base::Error Repository::FlushFallbackIndexes(const base::Context& ctx) {
  std::map<std::string, Shared::Pending> pending;
  {
    base::MutexLock lock(shared_->mu);
    if (!shared_->deferred) return {};
    pending = std::move(*shared_->deferred);
    // Moving the map out leaves the optional engaged, so the reset is what turns batching off.
    // Both happen under one lock: a push from another thread lands either in the batch taken here
    // or in an index update of its own.
    shared_->deferred.reset();
  }
  for (const auto& [digest, p] : pending) {
    if (base::Error err = UpdateFallbackIndex(ctx, p.subject, p.referrers, true)) return err;
  }
  return {};
}

// Tagging is a second PUT of the same bytes under the tag, hence the fetch. The bytes must go back
// unchanged, or they would no longer match desc. PushManifest checks the tag too; checking it here
// spares the download.
base::Error Repository::Tag(const base::Context& ctx, const Descriptor& desc,
                            std::string_view tag) {
  if (base::Error err = ValidateTag(tag)) return err;
  base::Result<std::string> content = FetchManifest(ctx, desc);
  if (!content) return content.error();
  return PushManifest(ctx, desc, *content, tag);
}

// Removes just the manifest. DeleteManifest builds on it and adds the fallback index;
// UpdateFallbackIndex uses it to drop a superseded index.
base::Error Repository::DeleteByDigest(const base::Context& ctx, std::string_view digest) {
  if (base::Error err = ValidateDigest(digest)) return err;
  http::Request req{.method = "DELETE", .url = BaseURL() + "/manifests/" + std::string(digest)};
  base::Result<http::Response> resp = Send(ctx, req, {DeleteScope(ref_.repository)}, nullptr);
  if (!resp) return resp.error();
  if (resp->status == 404)
    return NotFound(ref_.RepositoryName() + "@" + std::string(digest), req, *resp);
  if (!IsSuccess(resp->status)) return UnexpectedResponse(req, *resp);
  return {};
}

base::Error Repository::DeleteManifest(const base::Context& ctx, const Descriptor& desc) {
  if (base::Error err = ValidateDigest(desc.digest)) return err;
  // A manifest with a subject may have to leave the fallback index too:
  // learn its subject before it is gone.
  std::optional<SubjectInfo> info;
  if (desc.media_type == kMediaTypeImageManifest || desc.media_type == kMediaTypeImageIndex) {
    base::Result<std::string> content = FetchManifest(ctx, desc);
    // Without the content the subject is unknown, so the call stops while the manifest is still
    // there.
    if (!content) return content.error();
    info = SubjectOf(desc.media_type, *content);
  }
  if (base::Error err = DeleteByDigest(ctx, desc.digest)) return err;
  if (!info) return {};
  ReferrersCapability capability = referrers_capability();
  // From here on the manifest is gone: an error tells of the probe or the index update, not of the
  // deletion.
  if (capability == ReferrersCapability::kUnknown) {
    base::Result<ReferrersCapability> probed = ProbeReferrers(ctx, info->subject);
    if (!probed) return probed.error();
    capability = *probed;
  }
  // A registry with the referrers API keeps the list itself.
  if (capability != ReferrersCapability::kUnsupported) return {};
  Descriptor referrer;
  // Removal compares digests alone, so the other fields can stay unset.
  referrer.digest = desc.digest;
  return UpdateFallbackIndex(ctx, info->subject, {referrer}, false);
}

// ---------------------------------------------------------------- blobs

base::Error Repository::FetchBlob(const base::Context& ctx, const Descriptor& desc,
                                  const BlobSink& sink) {
  if (base::Error err = ValidateDigest(desc.digest)) return err;
  if (desc.size < 0) {
    return base::NewError(fmt::format("blob {}: negative size {}", desc.digest, desc.size));
  }
  http::Request req{.method = "GET", .url = BaseURL() + "/blobs/" + desc.digest};
  std::unique_ptr<Verifier> verifier;
  SuccessHandler on_success = [&](const http::Response&) -> base::Result<http::BodySink> {
    // The first success body finds no verifier and starts without a restart. A later one means
    // that the client tried again, so the sink must drop what it has before new chunks arrive.
    if (verifier && sink.restart) {
      if (base::Error err = sink.restart()) return std::unexpected(err);
    }
    verifier = std::make_unique<Verifier>(desc.digest, desc.size);
    return [&](std::string_view chunk) -> base::Error {
      if (base::Error err = verifier->Write(chunk)) return err;
      // Chunks reach the sink before the whole digest is known, so the caller may rely on what was
      // written only once FetchBlob returns without error.
      return sink.write ? sink.write(chunk) : base::Error();
    };
  };
  base::Result<http::Response> resp = Send(ctx, req, {PullScope(ref_.repository)}, on_success);
  if (!resp) return resp.error();
  if (resp->status == 404) {
    return base::NewError(
        fmt::format("the registry lacks blob {} of {}", desc.digest, ref_.RepositoryName()),
        {ErrBlobUnknown, ErrNotFound, UnexpectedResponse(req, *resp)});
  }
  if (!IsSuccess(resp->status) || !verifier) return UnexpectedResponse(req, *resp);
  return verifier->Finish();
}

base::Result<std::string> Repository::FetchBlobBytes(const base::Context& ctx,
                                                     const Descriptor& desc, int64_t limit) {
  // The limit is compared with the declared size before any request; a size equal to it passes. A
  // negative size also passes here and is refused by FetchBlob.
  if (desc.size > limit) {
    return std::unexpected(base::Errorf("blob {}: {}: {} bytes, more than {}", desc.digest,
                                        ErrSizeExceedsLimit, desc.size, limit));
  }
  std::string content;
  BlobSink sink{
      .write = [&](std::string_view chunk) -> base::Error {
        content.append(chunk);
        return {};
      },
      .restart = [&]() -> base::Error {
        content.clear();
        return {};
      },
  };
  if (base::Error err = FetchBlob(ctx, desc, sink)) return std::unexpected(err);
  return content;
}

base::Error Repository::PushBlob(const base::Context& ctx, const Descriptor& desc,
                                 http::Body body) {
  if (base::Error err = ValidateDigest(desc.digest)) return err;
  auto wrong_length = [&](int64_t given) {
    return base::NewError(fmt::format("push blob {}: the body has {} bytes, the descriptor {}",
                                      desc.digest, given, desc.size));
  };
  // No body is treated as an empty one, so that the length check below covers it: it passes just
  // for a descriptor of size 0.
  if (std::holds_alternative<std::monostate>(body)) body = std::string();
  if (const auto* bytes = std::get_if<std::string>(&body)) {
    if (static_cast<int64_t>(bytes->size()) != desc.size) return wrong_length(bytes->size());
  } else if (auto* stream = std::get_if<http::StreamBody>(&body)) {
    // A stream of unknown length takes the descriptor's, so that the PUT has a length to announce.
    // Its bytes are not counted here.
    if (!stream->length) stream->length = desc.size;
    if (*stream->length != desc.size) return wrong_length(*stream->length);
  }
  const std::vector<std::string> scopes = {PushScope(ref_.repository)};

  // An upload has two steps: the POST opens a session and returns its Location, then one PUT to
  // that address sends the whole body and names the digest.
  http::Request start{.method = "POST", .url = BaseURL() + "/blobs/uploads/"};
  base::Result<http::Response> started = Send(ctx, start, scopes, nullptr);
  if (!started) return started.error();
  if (started->status != 202) return UnexpectedResponse(start, *started);
  const std::string_view location = started->headers.Get("Location");
  if (location.empty()) {
    return base::NewError(fmt::format(
        "push blob {}: the registry started an upload without a Location", desc.digest));
  }
  // Location may be relative. It is resolved against the URL that answered, which a redirect can
  // make different from the one requested.
  std::string put_url = url::Resolve(started->url.empty() ? start.url : started->url, location);
  // The Location may already carry a query that has to be kept: ".../uploads/7?state=x" gets
  // "&digest=...", while ".../uploads/7" gets "?digest=...".
  put_url += (put_url.find('?') == std::string::npos ? "?" : "&") + std::string("digest=") +
             base::QueryEscape(desc.digest);

  http::Request put{.method = "PUT", .url = std::move(put_url)};
  put.headers.Set("Content-Type", "application/octet-stream");
  put.body = std::move(body);
  base::Result<http::Response> done = Send(ctx, std::move(put), scopes, nullptr);
  if (!done) return done.error();
  if (done->status != 201) {
    // The real request was moved into Send together with its body, so a small stand-alone one with
    // the answering URL serves for the error text.
    http::Request shown{.method = "PUT", .url = done->url};
    return UnexpectedResponse(shown, *done);
  }
  return {};
}

// Returns true when this call uploaded the blob and false when it was there already. make_body
// runs only in the first case, so a caller can put costly work such as opening a file into it.
base::Result<bool> Repository::PushBlobIfMissing(
    const base::Context& ctx, const Descriptor& desc,
    const std::function<base::Result<http::Body>()>& make_body) {
  base::Result<bool> exists = Exists(ctx, desc);
  if (!exists) return exists;
  if (*exists) return false;
  base::Result<http::Body> body = make_body();
  if (!body) return std::unexpected(body.error());
  if (base::Error err = PushBlob(ctx, desc, std::move(*body))) return std::unexpected(err);
  return true;
}

base::Result<bool> Repository::MountBlob(const base::Context& ctx, const Descriptor& desc,
                                         std::string_view from_repository) {
  if (base::Error err = ValidateDigest(desc.digest)) return std::unexpected(err);
  if (base::Error err = ValidateRepository(from_repository)) return std::unexpected(err);
  http::Request req{.method = "POST",
                    .url = BaseURL() + "/blobs/uploads/?mount=" + base::QueryEscape(desc.digest) +
                           "&from=" + base::QueryEscape(from_repository)};
  // The blob is read from one repository and linked into another, so the request needs pull rights
  // on the source besides push rights here.
  base::Result<http::Response> resp =
      Send(ctx, req, {PushScope(ref_.repository), PullScope(from_repository)}, nullptr);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status == 201) return true;
  // The registry did not mount the blob and opened an upload session instead. That session is not
  // used: after false the caller sends the blob with PushBlob, which opens its own.
  if (resp->status == 202) return false;
  return std::unexpected(UnexpectedResponse(req, *resp));
}

// ---------------------------------------------------------------- by media type

base::Result<bool> Repository::Head(const base::Context& ctx, const std::string& target_url,
                                    const std::string& accept) {
  http::Request req{.method = "HEAD", .url = target_url};
  if (!accept.empty()) req.headers.Set("Accept", accept);
  base::Result<http::Response> resp = Send(ctx, req, {PullScope(ref_.repository)}, nullptr);
  if (!resp) return std::unexpected(resp.error());
  if (IsSuccess(resp->status)) return true;
  // Absence is an answer, not an error; other failures stay errors, so that a refused request is
  // not mistaken for a missing blob.
  if (resp->status == 404) return false;
  return std::unexpected(UnexpectedResponse(req, *resp));
}

base::Result<bool> Repository::Exists(const base::Context& ctx, const Descriptor& desc) {
  if (base::Error err = ValidateDigest(desc.digest)) return std::unexpected(err);
  // Manifests and blobs live under different paths, so the descriptor's media type decides where
  // to look; a wrong type looks in the wrong place.
  if (IsManifestMediaType(desc.media_type)) {
    return Head(ctx, BaseURL() + "/manifests/" + desc.digest, ManifestAccept(desc.media_type));
  }
  return Head(ctx, BaseURL() + "/blobs/" + desc.digest, "");
}

base::Result<std::string> Repository::Fetch(const base::Context& ctx, const Descriptor& desc,
                                            int64_t limit) {
  // limit applies to blobs; a manifest has its own bound in FetchManifest.
  if (IsManifestMediaType(desc.media_type)) return FetchManifest(ctx, desc);
  return FetchBlobBytes(ctx, desc, limit);
}

// ---------------------------------------------------------------- listings

base::Error Repository::Tags(const base::Context& ctx, std::string_view last,
                             const TagsPage& page) {
  // With tag_page_size_ 50 and last "v1" the query is "n=50&last=v1"; with neither, the URL gets
  // no '?' at all.
  std::string query;
  if (tag_page_size_ > 0) query += fmt::format("n={}", tag_page_size_);
  if (!last.empty())
    query += (query.empty() ? "" : "&") + std::string("last=") + base::QueryEscape(last);
  const std::string first_url = BaseURL() + "/tags/list" + (query.empty() ? "" : "?" + query);
  std::string next = first_url;
  std::size_t listed = 0;
  for (int pages = 0; !next.empty(); ++pages) {
    // Tested before the request: 1024 pages are fetched, and the error comes if the last of them
    // still links to another.
    if (pages == kMaxTagPages) {
      return base::NewError(
          fmt::format("tags of {}: more than {} pages", ref_.RepositoryName(), kMaxTagPages));
    }
    http::Request req{.method = "GET", .url = next};
    base::Result<http::Response> resp =
        Do(ctx, req, {PullScope(ref_.repository)}, kMaxListPageBytes);
    if (!resp) return resp.error();
    if (resp->status == 404) return NotFound(ref_.RepositoryName(), req, *resp);
    if (!IsSuccess(resp->status)) return UnexpectedResponse(req, *resp);
    base::Result<base::json::Value> doc = base::json::Parse(resp->body);
    if (!doc) return base::Errorf("decode tags of {}: {}", ref_.RepositoryName(), doc.error());
    std::vector<std::string> tags;
    if (!doc->is_object()) {
      return base::Errorf("decode tags of {}: {}", ref_.RepositoryName(),
                          base::json::TypeError(*doc, "TagList"));
    }
    if (base::Error err = base::json::Field(*doc, "tags", tags)) {
      return base::Errorf("decode tags of {}: {}", ref_.RepositoryName(), err);
    }
    listed += tags.size();
    if (listed > kMaxTags) {
      return base::NewError(
          fmt::format("tags of {}: more than {} tags", ref_.RepositoryName(), kMaxTags));
    }
    // An error from the callback ends the listing and is returned as it is, which lets a caller
    // stop early.
    if (base::Error err = page(tags)) return err;
    // The link is taken relative to the URL that answered, falling back to the requested one when
    // the response names none. An empty result means that this was the last page and ends the
    // loop.
    base::Result<std::string> following = url::NextPage(
        first_url, resp->url.empty() ? req.url : resp->url, resp->headers.Values("Link"));
    if (!following) return base::Errorf("tags of {}: {}", ref_.RepositoryName(), following.error());
    next = std::move(*following);
  }
  return {};
}

// Settles the capability by status alone; the body is not read. A registry with the API answers a
// subject without referrers with an empty index, so 404 means that the API is missing. Other
// failures leave the stored value as it was.
base::Result<ReferrersCapability> Repository::ProbeReferrers(const base::Context& ctx,
                                                             const Descriptor& subject) {
  http::Request req{.method = "GET", .url = BaseURL() + "/referrers/" + subject.digest};
  req.headers.Set("Accept", std::string(kMediaTypeImageIndex));
  base::Result<http::Response> resp = Do(ctx, req, {PullScope(ref_.repository)}, kMaxListPageBytes);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status == 404) {
    set_referrers_capability(ReferrersCapability::kUnsupported);
    return ReferrersCapability::kUnsupported;
  }
  if (!IsSuccess(resp->status)) return std::unexpected(UnexpectedResponse(req, *resp));
  set_referrers_capability(ReferrersCapability::kSupported);
  return ReferrersCapability::kSupported;
}

base::Error Repository::Referrers(const base::Context& ctx, const Descriptor& subject,
                                  std::string_view artifact_type, const DescriptorsPage& page) {
  if (base::Error err = ValidateDigest(subject.digest)) return err;
  std::size_t listed = 0;
  // Wraps the caller's callback so that the API pages and the fallback index are held to the same
  // total.
  const DescriptorsPage bounded = [&](const std::vector<Descriptor>& list) -> base::Error {
    listed += list.size();
    if (listed > kMaxReferrers) {
      return base::NewError(
          fmt::format("referrers of {}: more than {} descriptors", subject.digest, kMaxReferrers));
    }
    return page(list);
  };
  if (referrers_capability() == ReferrersCapability::kUnsupported) {
    return FallbackReferrers(ctx, subject, artifact_type, bounded);
  }
  const std::string first_url = BaseURL() + "/referrers/" + subject.digest;
  std::string next = first_url;
  // The filter goes into the first request; later pages follow the registry's own links. first_url
  // stays without it.
  if (!artifact_type.empty()) next += "?artifactType=" + base::QueryEscape(artifact_type);
  for (int pages = 0; !next.empty(); ++pages) {
    if (pages == kMaxListPages) {
      return base::NewError(
          fmt::format("referrers of {}: more than {} pages", subject.digest, kMaxListPages));
    }
    http::Request req{.method = "GET", .url = next};
    req.headers.Set("Accept", std::string(kMediaTypeImageIndex));
    base::Result<http::Response> resp =
        Do(ctx, req, {PullScope(ref_.repository)}, kMaxListPageBytes);
    if (!resp) return resp.error();
    // Only on the first page can 404 mean a missing API. Later, pages have already been handed
    // over, and turning to the fallback would list referrers twice, so it is an error.
    if (resp->status == 404 && pages == 0) {
      // No referrers API: the registry answers like for any unknown path.
      set_referrers_capability(ReferrersCapability::kUnsupported);
      return FallbackReferrers(ctx, subject, artifact_type, bounded);
    }
    if (!IsSuccess(resp->status)) return UnexpectedResponse(req, *resp);
    set_referrers_capability(ReferrersCapability::kSupported);
    base::Result<Index> index = DecodeIndex(resp->body);
    if (!index) return base::Errorf("decode referrers of {}: {}", subject.digest, index.error());
    // Filter here unless the registry says it did.
    const bool filtered =
        resp->headers.Get("OCI-Filters-Applied").find("artifactType") != std::string_view::npos;
    std::vector<Descriptor> list = std::move(index->manifests);
    // A registry may ignore the artifactType parameter and return everything; the header is how it
    // says otherwise.
    if (!filtered) list = FilterByArtifactType(std::move(list), artifact_type);
    if (base::Error err = bounded(list)) return err;
    base::Result<std::string> following = url::NextPage(
        first_url, resp->url.empty() ? req.url : resp->url, resp->headers.Values("Link"));
    if (!following) return base::Errorf("referrers of {}: {}", subject.digest, following.error());
    next = std::move(*following);
  }
  return {};
}

// Reads the index under the referrers tag and delivers it as a single page, which may be empty
// after filtering.
base::Error Repository::FallbackReferrers(const base::Context& ctx, const Descriptor& subject,
                                          std::string_view artifact_type,
                                          const DescriptorsPage& page) {
  base::Result<Fetched> fetched = FetchReference(ctx, ReferrersTag(subject.digest));
  if (!fetched) {
    // No such tag means that no referrer was recorded: success, without calling page.
    if (base::Is(fetched.error(), ErrNotFound)) return {};
    return fetched.error();
  }
  // The tag is an ordinary one that could point to any manifest, so its type is checked before
  // decoding.
  if (!IsIndexMediaType(fetched->descriptor.media_type)) {
    return base::NewError(fmt::format("referrers tag {} holds {}, not an index",
                                      ReferrersTag(subject.digest),
                                      fetched->descriptor.media_type));
  }
  base::Result<Index> index = DecodeIndex(fetched->content);
  if (!index) return base::Errorf("decode referrers of {}: {}", subject.digest, index.error());
  return page(FilterByArtifactType(std::move(index->manifests), artifact_type));
}

// Reads the current index, adds or removes the given referrers, stores the result under the tag
// and then deletes the old index.
base::Error Repository::UpdateFallbackIndex(const base::Context& ctx, const Descriptor& subject,
                                            const std::vector<Descriptor>& referrers, bool add) {
  if (base::Error err = ValidateDigest(subject.digest)) return err;
  const std::string tag = ReferrersTag(subject.digest);
  std::optional<Descriptor> old;
  std::vector<Descriptor> manifests;
  base::Result<Fetched> fetched = FetchReference(ctx, tag);
  if (fetched) {
    if (!IsIndexMediaType(fetched->descriptor.media_type)) {
      return base::NewError(fmt::format("referrers tag {} holds {}, not an index", tag,
                                        fetched->descriptor.media_type));
    }
    base::Result<Index> index = DecodeIndex(fetched->content);
    if (!index) return base::Errorf("decode referrers of {}: {}", subject.digest, index.error());
    old = fetched->descriptor;
    manifests = std::move(index->manifests);
  } else if (!base::Is(fetched.error(), ErrNotFound)) {
    // Any failure but "not found" must stop here. Going on with an empty list would replace the
    // existing index and lose its entries.
    return fetched.error();
  }

  const std::size_t before = manifests.size();
  if (add) {
    for (const Descriptor& referrer : referrers) {
      // Entries added in this loop are searched too, so a referrer queued twice ends up listed
      // once.
      const bool listed = std::ranges::any_of(
          manifests, [&](const Descriptor& d) { return SameContent(d, referrer); });
      if (!listed) manifests.push_back(referrer);
    }
  } else {
    std::erase_if(manifests, [&](const Descriptor& d) {
      return std::ranges::any_of(referrers,
                                 [&](const Descriptor& r) { return d.digest == r.digest; });
    });
  }
  // Comparing sizes is enough, because one call either only adds or only removes entries.
  if (manifests.size() == before) return {};  // nothing to change

  if (!manifests.empty()) {
    Index index;
    index.media_type = std::string(kMediaTypeImageIndex);
    index.manifests = std::move(manifests);
    base::Result<std::string> bytes = Encode(index);
    if (!bytes) return bytes.error();
    const Descriptor desc = DescriptorFor(kMediaTypeImageIndex, *bytes);
    // The new index takes over the tag before the old one is deleted, so that a reader finds an
    // index throughout.
    if (base::Error err = PushManifest(ctx, desc, *bytes, tag)) return err;
    // The list was moved into the index; it is moved back because the last check reads whether
    // anything is left.
    manifests = std::move(index.manifests);
  }
  if (!old) return {};
  // The superseded index goes; when nothing is left this also removes the
  // tag. A leftover untagged index is harmless, an index still tagged with
  // a removed referrer is not.
  base::Error err = DeleteByDigest(ctx, old->digest);
  // With entries left, the tag already points to the new index and a failed deletion is ignored.
  // With none left it is reported, unless the old index was gone already.
  if (err && manifests.empty() && !base::Is(err, ErrNotFound)) return err;
  return {};
}

}  // namespace qob::oci
