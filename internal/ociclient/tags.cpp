/*
 * Lists, classifies and ranks a repository's tags, and puts further tags on a manifest or index
 * the registry already holds. Listings go through allTags, which drops invalid names and sorts, so
 * the splitting and choosing helpers work on plain strings without touching the registry.
 * DescribeRepository chains these: list, count, choose one tag, describe it. Both tagging
 * functions resolve the source to one descriptor first and then push that same content under each
 * name through Tagger. They stop at the first failure, and tags already put stay in the registry.
 */
#include "internal/ociclient/tags.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/base/quote.hpp"
#include "internal/oci/errors.hpp"
#include "internal/ociclient/internal.hpp"
#include "internal/ociclient/referrers.hpp"
#include "internal/semver/semver.hpp"

namespace qob::ociclient {
namespace {

// One leading character plus at most 127 more gives a limit of 128, so a name of 129 letters
// fails; a leading dot or dash fails too.
const RE2& tagPattern() {
  static const RE2 kPattern("^[A-Za-z0-9_][A-Za-z0-9._-]{0,127}$", RE2::Quiet);
  return kPattern;
}

const RE2& referrerTagPattern() {
  static const RE2 kPattern("^sha256-[0-9a-f]{64}", RE2::Quiet);
  return kPattern;
}

// Puts the one manifest or index desc names under tags of repo; its
// content is fetched (verified) once, at the first put.
class Tagger {
 public:
  // Keeps only a reference to the repository, so the caller's repository must outlive the Tagger.
  Tagger(oci::Repository& repo, oci::Descriptor desc) : repo_(repo), desc_(std::move(desc)) {}

  base::Error Put(const base::Context& ctx, const std::string& tag) {
    // Fetching waits until a tag really has to be put: three puts cost one fetch and three pushes,
    // and a Tagger that is never asked to put costs none.
    if (content_.empty()) {
      base::Result<std::string> content = repo_.FetchManifest(ctx, desc_);
      if (!content) return base::Errorf("tag {}: {}", tag, content.error());
      content_ = std::move(*content);
    }
    if (base::Error err = repo_.PushManifest(ctx, desc_, content_, tag)) {
      return base::Errorf("tag {}: {}", tag, err);
    }
    return {};
  }

 private:
  oci::Repository& repo_;
  oci::Descriptor desc_;
  std::string content_;  // empty until the first put
};

}  // namespace

// Errors from the listing end it as a whole; a partly read list is never returned. The sort is
// byte-wise, so the result does not depend on the order of the registry's pages.
base::Result<std::vector<std::string>> allTags(const base::Context& ctx, oci::Repository& repo) {
  std::vector<std::string> tags;
  base::Error err = repo.Tags(ctx, "", [&](const std::vector<std::string>& page) {
    // A name that is no tag cannot be asked for, and its text is the
    // registry's to choose (a control, a path): it is left out here, where
    // every listing passes.
    std::ranges::copy_if(page, std::back_inserter(tags), ValidTag);
    return base::Error();
  });
  if (err) return std::unexpected(err);
  std::sort(tags.begin(), tags.end());
  return tags;
}

bool ValidTag(std::string_view tag) { return RE2::FullMatch(tag, tagPattern()); }

bool IsReferrerTag(std::string_view tag) {
  // Anchored at the start only: suffixed forms count too.
  return RE2::PartialMatch(tag, referrerTagPattern());
}

base::Result<std::vector<std::string>> ListTags(const base::Context& ctx,
                                                std::string_view repositoryRef,
                                                const CredentialFunc& credential) {
  base::Result<oci::Repository> repo = NewRepositoryRef(repositoryRef, credential);
  if (!repo) return std::unexpected(repo.error());
  return allTags(ctx, *repo);
}

// Both halves keep the order of the input, so a sorted list gives two sorted lists.
SplitTagsResult SplitReferrerTags(const std::vector<std::string>& tags) {
  SplitTagsResult out;
  for (const std::string& t : tags) (IsReferrerTag(t) ? out.referrers : out.versions).push_back(t);
  return out;
}

// Versions come first, everything else follows in byte order. Referrer tags are not removed here.
std::vector<std::string> SortTags(const std::vector<std::string>& tags) {
  std::vector<std::string> versions, others;
  for (const std::string& t : tags) (semver::LooksLikeVersion(t) ? versions : others).push_back(t);
  // Byte order first; the stable version sort then leaves versions that
  // compare equal in byte order.
  std::sort(versions.begin(), versions.end());
  semver::Sort(versions);
  std::sort(others.begin(), others.end());
  versions.insert(versions.end(), std::make_move_iterator(others.begin()),
                  std::make_move_iterator(others.end()));
  return versions;
}

// Prefers "latest", then the highest version, then the byte-wise greatest name: of "dev" and
// "main", neither being a version, "main" is chosen. Referrer tags are never chosen, so a
// repository holding nothing else gives an empty string.
std::string PreferredTag(const std::vector<std::string>& tags) {
  const std::vector<std::string> ordinary = SplitReferrerTags(tags).versions;
  if (std::find(ordinary.begin(), ordinary.end(), "latest") != ordinary.end()) return "latest";
  std::vector<std::string> versions;
  std::copy_if(ordinary.begin(), ordinary.end(), std::back_inserter(versions),
               [](const std::string& t) { return semver::LooksLikeVersion(t); });
  if (std::string highest = semver::Highest(versions); !highest.empty()) return highest;
  if (ordinary.empty()) return "";
  return *std::max_element(ordinary.begin(), ordinary.end());
}

base::json::Value ToJSON(const RepositoryDetails& d) {
  // The cast selects the TagDetails overload; without it this function would call itself without
  // end.
  base::json::Value v = ToJSON(static_cast<const TagDetails&>(d));
  v["repository"] = d.Repository;
  v["tag_count"] = d.TagCount;
  return v;
}

DescribeRepositoryResult DescribeRepository(const base::Context& ctx,
                                            std::string_view repositoryRef,
                                            const CredentialFunc& credential) {
  DescribeRepositoryResult out;
  base::Result<std::vector<std::string>> tags = ListTags(ctx, repositoryRef, credential);
  if (!tags) {
    out.Err = tags.error();
    return out;
  }
  out.Details.Repository = std::string(repositoryRef);
  out.Details.TagCount = static_cast<int64_t>(SplitReferrerTags(*tags).versions.size());
  const std::string tag = PreferredTag(*tags);
  // No ordinary tag is not an error: the result carries the repository name and a count of 0.
  if (tag.empty()) return out;
  base::Result<TagDetails> details = Describe(ctx, repositoryRef, tag, credential);
  if (!details) {
    out.Err = details.error();
    return out;
  }
  // Assigns the base part alone, so the Repository and TagCount set above survive. They also
  // remain in the result when Describe fails.
  static_cast<TagDetails&>(out.Details) = std::move(*details);
  return out;
}

base::json::Value ToJSON(const TagChange& c) {
  base::json::Value v = base::json::Value::object();
  v["tag"] = c.Tag;
  base::json::PutIfNotEmpty(v, "previous", c.Previous);
  v["digest"] = c.Digest;
  return v;
}

TagResult Tag(const base::Context& ctx, std::string_view sourceRef,
              const std::vector<std::string>& tags, const CredentialFunc& credential) {
  TagResult out;
  if (tags.empty()) {
    out.Err = base::NewError("no tag given");
    return out;
  }
  // Every name is checked before the registry is contacted, so one invalid tag means none of them
  // is put.
  for (const std::string& t : tags) {
    if (!ValidTag(t)) {
      out.Err = base::NewError(fmt::format("invalid tag {}", base::Quote(t)));
      return out;
    }
  }
  base::Result<RepositoryRef> target = NewRepository(sourceRef, credential);
  if (!target) {
    out.Err = target.error();
    return out;
  }
  oci::Repository& repo = target->Repository;
  base::Result<oci::Descriptor> source = repo.Resolve(ctx, target->Reference);
  if (!source) {
    out.Err = base::Errorf("resolve {}: {}", sourceRef, source.error());
    return out;
  }
  Tagger tagger(repo, *source);
  // Changes grows as tags succeed, so after a failure it still tells which ones were handled
  // before Err was set.
  for (const std::string& t : tags) {
    TagChange change{.Tag = t, .Digest = source->digest};
    base::Result<oci::Descriptor> previous = repo.Resolve(ctx, t);
    if (previous) {
      change.Previous = previous->digest;
    } else if (!base::Is(previous.error(), oci::ErrNotFound)) {
      out.Err = base::Errorf("resolve {}: {}", t, previous.error());
      return out;
    }
    // A tag already on the source digest is not pushed again but is still reported, with Previous
    // equal to Digest. A name given twice normally takes this path the second time, as the first
    // put has moved it.
    if (change.Previous != change.Digest) {
      if (base::Error err = tagger.Put(ctx, t)) {
        out.Err = err;
        return out;
      }
    }
    out.Changes.push_back(std::move(change));
  }
  return out;
}

// Unlike Tag, an empty list is success here, and each tag is put without looking up what it
// pointed to before.
base::Error TagAdditional(const base::Context& ctx, std::string_view sourceRef,
                          const std::vector<std::string>& tags, const CredentialFunc& credential) {
  if (tags.empty()) return {};
  base::Result<Resolved> source = Resolve(ctx, sourceRef, credential);
  if (!source) return source.error();
  Tagger tagger(source->Repository, source->Descriptor);
  for (const std::string& t : tags) {
    if (base::Error err = tagger.Put(ctx, t)) return err;
  }
  return {};
}

}  // namespace qob::ociclient
