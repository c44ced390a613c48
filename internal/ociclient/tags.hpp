#pragma once

// Tags: listing the tags of a repository, telling ordinary tags from the
// "sha256-<hex>" tags that the OCI 1.1 referrers fallback leaves behind,
// ordering tags for display, choosing the one tag that stands for a
// repository, describing a repository through it, and pointing tags at an
// existing manifest or index without pushing content.
//
// The two tag patterns are compiled once and only read afterwards; every
// function may run on several threads at once. Operations that reach a
// registry build their own client per call and make their requests one
// after another on the caller's thread. Tagging is not transactional: tags
// set before a failure keep their new target.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "internal/ociclient/client.hpp"
#include "internal/ociclient/describe.hpp"

namespace qob::ociclient {

// True when the whole tag matches ^[A-Za-z0-9_][A-Za-z0-9._-]{0,127}$.
bool ValidTag(std::string_view tag);

// True when the tag begins with "sha256-" and 64 lower-case hex digits
// (whatever follows them): bookkeeping of the referrers fallback.
bool IsReferrerTag(std::string_view tag);

// Every tag of the repository (registry/repository; a tag in it plays no
// part), every page, sorted byte-wise; referrer tags included, listed names
// that are no valid tag left out. An empty
// repository gives an empty list. Errors are the client's.
base::Result<std::vector<std::string>> ListTags(const base::Context& ctx,
                                                std::string_view repositoryRef,
                                                const CredentialFunc& credential);

struct SplitTagsResult {
  std::vector<std::string> versions{};   // every tag that is no referrer tag, in input order
  std::vector<std::string> referrers{};  // the referrer tags, in input order
};
SplitTagsResult SplitReferrerTags(const std::vector<std::string>& tags);

// Display order: the tags that look like versions, lowest version first
// (versions that order equal by byte order), then the others byte-wise.
// The result depends only on the tags given, not on their order, and is
// defined for any input (version comparison is not a strict order for
// every mix of identifiers). Referrer tags are not removed.
std::vector<std::string> SortTags(const std::vector<std::string>& tags);

// The tag that stands for a repository: of the ordinary tags, "latest";
// else the highest version (the earlier of equal ones); else the greatest
// byte-wise; empty when none is left.
std::string PreferredTag(const std::vector<std::string>& tags);

// A whole repository: the details of its preferred tag (empty when it has
// no ordinary tag), the reference as given and the number of ordinary tags.
struct RepositoryDetails : TagDetails {
  std::string Repository{};
  int64_t TagCount = 0;
};

// The tag details' object followed by repository and tag_count.
base::json::Value ToJSON(const RepositoryDetails& d);

// Describes a repository through its preferred tag. On a failure of the
// tag listing Details is empty; on a failure of Describe it holds the
// repository and tag count. Err is the failure unchanged.
struct DescribeRepositoryResult {
  RepositoryDetails Details{};
  base::Error Err{};
};
DescribeRepositoryResult DescribeRepository(const base::Context& ctx,
                                            std::string_view repositoryRef,
                                            const CredentialFunc& credential);

// The outcome for one tag: new when Previous is empty, unchanged when it
// equals Digest, moved otherwise.
struct TagChange {
  std::string Tag{};
  std::string Previous{};  // the digest before; empty when the tag did not exist
  std::string Digest{};    // the digest after

  friend bool operator==(const TagChange&, const TagChange&) = default;
};

// tag, previous (left out when empty), digest.
base::json::Value ToJSON(const TagChange& c);

struct TagResult {
  std::vector<TagChange> Changes{};  // in list order; those made so far on a failure
  base::Error Err{};
};

// Points every tag, in the repository of sourceRef, at the manifest or
// index sourceRef (tag or digest; "latest" when it names neither) resolves
// to; a tag already there is reported without a put. Every tag is checked
// before any request. Errors: "no tag given", "invalid tag %q",
// "resolve <ref>: ...", "tag <tag>: ...", and the client's.
TagResult Tag(const base::Context& ctx, std::string_view sourceRef,
              const std::vector<std::string>& tags, const CredentialFunc& credential);

// Points every tag at what sourceRef resolves to, unchecked and without
// reading the previous target; an empty list makes no request. Errors:
// Resolve's and "tag <tag>: ...".
base::Error TagAdditional(const base::Context& ctx, std::string_view sourceRef,
                          const std::vector<std::string>& tags, const CredentialFunc& credential);

}  // namespace qob::ociclient
