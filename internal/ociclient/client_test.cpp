// The registry client's base: references, clients and their CA file,
// credentials, retries, progress lines, verified fetches and the shared
// predicates.

#include "internal/ociclient/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core/base/hash.hpp"
#include "internal/oci/errors.hpp"
#include "internal/oci/reference.hpp"
#include "internal/ociclient/internal.hpp"
#include "internal/ociclient/test_fixtures.hpp"
#include "tests/support/fake_registry.hpp"
#include "tests/support/temp_dir.hpp"

namespace {
// Counts how often it is formatted.
struct Counted {
  // A pointer, because the formatter receives the value as const and may be given a copy; the
  // count lives in the test.
  int* formatted;
};
}  // namespace

// This has to be visible before the first reportf call that takes a Counted. Inheriting from the
// string_view formatter supplies the parsing of the format spec.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const Counted& c, Context& ctx) const {
    // Counting here, where the text is produced, detects formatting work even when its result is
    // thrown away.
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace qob::ociclient {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace testing;
using tests::support::FakeRegistry;
using tests::support::TempDir;

// A well-formed digest needs 64 hex digits after "sha256:"; this is the 16-digit sequence four
// times over.
constexpr std::string_view kDigest =
    "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class Client : public ClientTest {};

// The host carries a port, so the cases also show that its colon is not taken for the start of a
// tag. A name with no tag gives "latest", and a digest comes back whole, with its "sha256:"
// prefix.
TEST_F(Client, NewRepositoryGivesTheReferencePart) {
  struct Case {
    std::string ref;
    std::string registry, repository, reference;
  };
  const Case cases[] = {
      {"host:5000/team/app", "host:5000", "team/app", "latest"},
      {"host:5000/team/app:1.2", "host:5000", "team/app", "1.2"},
      {fmt::format("host:5000/team/app@{}", kDigest), "host:5000", "team/app",
       std::string(kDigest)},
  };
  for (const Case& c : cases) {
    base::Result<RepositoryRef> repo = NewRepository(c.ref, Anonymous());
    ASSERT_TRUE(repo) << c.ref << ": " << repo.error().message();
    EXPECT_EQ(repo->Repository.reference().registry, c.registry) << c.ref;
    EXPECT_EQ(repo->Repository.reference().repository, c.repository) << c.ref;
    EXPECT_EQ(repo->Reference, c.reference) << c.ref;
  }
}

// The three inputs break different rules: a space in the path, upper-case letters in the
// repository, and no slash to divide registry from repository.
TEST_F(Client, MalformedReferences) {
  for (std::string_view ref : {"host:5000/team app", "host:5000/Team/App", "no-repository"}) {
    base::Result<RepositoryRef> repo = NewRepository(ref, Anonymous());
    ASSERT_FALSE(repo) << ref;
    EXPECT_THAT(repo.error().message(), StartsWith("parse reference: ")) << ref;
    // The prefix added to the message must not hide the cause, so callers can still test for the
    // parser's error.
    EXPECT_TRUE(base::Is(repo.error(), oci::ErrInvalidReference)) << ref;

    base::Result<std::string> resolved = ResolvedReference(ref);
    ASSERT_FALSE(resolved) << ref;
    EXPECT_THAT(resolved.error().message(), StartsWith("parse reference: ")) << ref;
  }
  // The repository form passes the parser's error on without the prefix.
  base::Result<oci::Repository> repo = NewRepositoryRef("host:5000/team app", Anonymous());
  ASSERT_FALSE(repo);
  EXPECT_THAT(repo.error().message(), ::testing::Not(StartsWith("parse reference")));
  EXPECT_TRUE(base::Is(repo.error(), oci::ErrInvalidReference));
}

// The result keeps the text as given except for the added tag. A digest already fixes the content,
// so nothing is appended to it.
TEST_F(Client, ResolvedReferenceAppendsLatestOnlyWhenNothingIsNamed) {
  const std::pair<std::string, std::string> cases[] = {
      {"host:5000/team/app", "host:5000/team/app:latest"},
      {"host:5000/team/app:1.2", "host:5000/team/app:1.2"},
      {fmt::format("host:5000/team/app@{}", kDigest),
       fmt::format("host:5000/team/app@{}", kDigest)},
  };
  for (const auto& [in, want] : cases) {
    base::Result<std::string> got = ResolvedReference(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want);
  }
}

// The tag "9" is accepted and stays out of the repository path. The two hosts show the scheme
// choice: plain HTTP for the loopback address, TLS for an ordinary name.
TEST_F(Client, NewRepositoryRefToleratesATagAndChoosesTheScheme) {
  base::Result<oci::Repository> local = NewRepositoryRef("127.0.0.1:5000/team/app:9", Anonymous());
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(local->reference().repository, "team/app");
  EXPECT_TRUE(local->plain_http());
  base::Result<oci::Repository> remote = NewRepositoryRef("registry.example/team/app", Anonymous());
  ASSERT_TRUE(remote) << remote.error().message();
  EXPECT_FALSE(remote->plain_http());
}

TEST_F(Client, ACaFileWithoutCertificatesFailsEveryClientBeforeAnyRequest) {
  auto fake = FakeRegistry::Start();
  ASSERT_TRUE(fake);
  TempDir dir;
  const std::string ca = dir.Put("ca.pem", "just some text\n");
  // The file can be read but holds no certificate, which separates this error from that of the
  // missing file below.
  SetTLSConfig({.CACertFile = ca});
  const std::string want = fmt::format("no certificates found in {}", ca);

  // Repository, registry, ping and bare client are four ways into AuthClient, and each must return
  // the same message without wrapping it.
  base::Result<RepositoryRef> repo = NewRepository(fake->host() + "/team/app", Anonymous());
  ASSERT_FALSE(repo);
  EXPECT_EQ(repo.error().message(), want);
  base::Result<oci::Registry> registry = NewRegistry(fake->host(), Anonymous());
  ASSERT_FALSE(registry);
  EXPECT_EQ(registry.error().message(), want);
  base::Error ping = Ping(kBg, fake->host(), Anonymous());
  EXPECT_EQ(ping.message(), want);
  base::Result<std::shared_ptr<oci::Client>> client = AuthClient(nullptr);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), want);
  // The failure happens while the client is being built, so the registry has seen nothing.
  EXPECT_EQ(fake->Requests().size(), 0u);

  // A missing file is read again, and fails, for every client.
  SetTLSConfig({.CACertFile = dir.Path("missing.pem")});
  // The setter stored a path without opening it, so the error appears at the first client made
  // afterwards.
  base::Error missing = Ping(kBg, fake->host(), Anonymous());
  EXPECT_THAT(missing.message(), StartsWith("read CA bundle: "));
  EXPECT_THAT(missing.message(), HasSubstr("missing.pem"));
  EXPECT_EQ(fake->Requests().size(), 0u);
}

TEST_F(Client, PingAsksTheCredentialFunctionForTheRegistryHost) {
  auto fake =
      FakeRegistry::Start({.auth = FakeRegistry::Auth::kBasic, .username = "u", .password = "p"});
  ASSERT_TRUE(fake);
  std::vector<std::string> hosts;
  CredentialFunc cred = [&](const base::Context&,
                            const std::string& host) -> base::Result<oci::Credential> {
    hosts.push_back(host);
    return oci::Credential{.username = "u", .password = "p"};
  };
  // Ping returns an error value, so false means that the registry accepted the credential.
  EXPECT_FALSE(Ping(kBg, fake->host(), cred));
  // Exactly one entry shows that the function was asked once, and its value shows that the name
  // includes the port, as in the request.
  EXPECT_THAT(hosts, ElementsAre(fake->host()));

  // A failing credential function fails the request with its error.
  const base::Error refused = base::Sentinel("no keychain");
  // The sentinel has to survive the way out through the client, so that a caller can tell a local
  // credential problem from a refusal by the registry.
  base::Error err = Ping(kBg, fake->host(), [&](const base::Context&, const std::string&) {
    return base::Result<oci::Credential>(std::unexpected(refused));
  });
  EXPECT_TRUE(base::Is(err, refused)) << err.message();

  // Wrong credentials: the registry's refusal.
  err = Ping(kBg, fake->host(), [](const base::Context&, const std::string&) {
    return base::Result<oci::Credential>(oci::Credential{.username = "u", .password = "x"});
  });
  // Here the lookup works but its password is wrong, so the error must be recognisable as the
  // registry's own answer.
  EXPECT_TRUE(oci::IsUnauthorized(err)) << err.message();
}

TEST_F(Client, AnAbsentCredentialFunctionUsesTheStoredCredentials) {
  auto fake =
      FakeRegistry::Start({.auth = FakeRegistry::Auth::kBasic, .username = "u", .password = "p"});
  ASSERT_TRUE(fake);
  // The stored credentials can come from these two variables, which lets the test supply one
  // without touching a real credential store.
  ASSERT_EQ(::setenv("ZORVIK_USERNAME", "u", 1), 0);
  ASSERT_EQ(::setenv("ZORVIK_PASSWORD", "p", 1), 0);
  // The variables must be in place before this call, as the credential is looked up during the
  // request. They are removed straight afterwards so that later tests in the process do not pick
  // them up.
  base::Error err = Ping(kBg, fake->host(), nullptr);
  ::unsetenv("ZORVIK_USERNAME");
  ::unsetenv("ZORVIK_PASSWORD");
  EXPECT_FALSE(err) << err.message();
}

TEST_F(Client, RequestsAreRetriedWithinThePolicy) {
  auto fake = FakeRegistry::Start();
  ASSERT_TRUE(fake);
  // Five failures followed by a success make six requests, so this is the most trouble that a call
  // can still get through.
  fake->Inject({.fault = FakeRegistry::Fault::kStatus, .path = "^/v2/$", .count = 5});
  EXPECT_FALSE(Ping(kBg, fake->host(), Anonymous()));
  EXPECT_EQ(fake->Count("GET", "^/v2/$"), 6);

  // Without clearing, the six requests of the first half would be added to the count at the end.
  fake->ClearRequests();
  // With one more failure the sixth and last try fails too. The count stays at six, and the caller
  // gets the status of the refusal.
  fake->Inject({.fault = FakeRegistry::Fault::kStatus, .path = "^/v2/$", .count = 6});
  base::Error err = Ping(kBg, fake->host(), Anonymous());
  EXPECT_EQ(oci::StatusCode(err), 503) << err.message();
  EXPECT_EQ(fake->Count("GET", "^/v2/$"), 6);
}

TEST_F(Client, PingOfAMissingApiRootIsNotFound) {
  auto fake = FakeRegistry::Start();
  ASSERT_TRUE(fake);
  fake->Inject({.fault = FakeRegistry::Fault::kStatus, .path = "^/v2/$", .status = 404});
  // The name is given as a URL with a trailing slash, so the call also depends on NewRegistry
  // normalising it. The 404 must surface as ErrNotFound.
  base::Error err = Ping(kBg, "http://" + fake->host() + "/", Anonymous());
  EXPECT_TRUE(base::Is(err, oci::ErrNotFound)) << err.message();
}

TEST_F(Client, FetchVerifiedChecksContentAgainstTheDescriptor) {
  auto fake = FakeRegistry::Start();
  ASSERT_TRUE(fake);
  const std::string blob = "some blob bytes";
  fake->PutBlob("team/app", blob);
  const std::string manifest = R"({"schemaVersion":2,"layers":[]})";
  fake->PutManifest("team/app", "1", oci::kMediaTypeImageManifest, manifest);
  base::Result<RepositoryRef> repo = NewRepository(fake->host() + "/team/app", Anonymous());
  ASSERT_TRUE(repo);
  // The descriptors are computed from the local bytes and not taken from the registry, so they are
  // an independent measure of what it sends.
  const oci::Descriptor blob_desc = oci::DescriptorFor("application/octet-stream", blob);
  const oci::Descriptor manifest_desc = oci::DescriptorFor(oci::kMediaTypeImageManifest, manifest);

  base::Result<std::string> got = FetchVerified(kBg, repo->Repository, blob_desc);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, blob);
  // The same function serves both kinds: the media type in the descriptor selects the manifest
  // route here and the blob route above.
  got = FetchVerified(kBg, repo->Repository, manifest_desc);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, manifest);

  // The server's headers do not count: the bytes are checked.
  struct Case {
    FakeRegistry::Fault fault;
    oci::Descriptor desc;
    base::Error want;
  };
  // Changed bytes, a body that ends early and a body that is too long each have their own error.
  // Both kinds of content get the wrong-digest case, since they are fetched by different routes.
  const Case cases[] = {
      {FakeRegistry::Fault::kWrongDigest, blob_desc, oci::ErrMismatchedDigest},
      {FakeRegistry::Fault::kWrongDigest, manifest_desc, oci::ErrMismatchedDigest},
      {FakeRegistry::Fault::kShortBody, blob_desc, oci::ErrUnexpectedEOF},
      {FakeRegistry::Fault::kOversize, manifest_desc, oci::ErrSizeExceeded},
  };
  for (const Case& c : cases) {
    // The digest is part of the request path for blobs and manifests alike, so it is enough to aim
    // the fault at one item.
    fake->Inject({.fault = c.fault, .method = "GET", .path = c.desc.digest});
    got = FetchVerified(kBg, repo->Repository, c.desc);
    ASSERT_FALSE(got) << c.desc.digest;
    EXPECT_TRUE(base::Is(got.error(), c.want)) << got.error().message();
    // No fault left over proves that the request met this one, and that the next case starts
    // without it.
    EXPECT_EQ(fake->FaultsLeft(), 0);
  }

  // Descriptors beyond the limits are refused before any request.
  fake->ClearRequests();
  // Each copy is one byte over its limit: 4 MiB + 1 for the manifest and 64 MiB + 1 for the blob.
  // The size claimed in the descriptor is enough for a refusal, so no content of that length is
  // needed.
  oci::Descriptor huge_manifest = manifest_desc;
  huge_manifest.size = oci::kMaxManifestBytes + 1;
  oci::Descriptor huge_blob = blob_desc;
  huge_blob.size = kMaxInMemoryBlobBytes + 1;
  for (const oci::Descriptor& d : {huge_manifest, huge_blob}) {
    got = FetchVerified(kBg, repo->Repository, d);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), oci::ErrSizeExceedsLimit)) << got.error().message();
  }
  // Zero requests show that the size is judged from the descriptor before the network is used.
  EXPECT_EQ(fake->Requests().size(), 0u);
}

TEST_F(Client, ReportfFormatsOnlyForAProgressFunction) {
  int formatted = 0;
  // The background context carries no function, so the argument must not reach its formatter.
  // Operations can therefore report freely without paying for text that nobody reads.
  reportf(kBg, "value {}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);

  std::vector<std::string> lines;
  // The line is copied into a string because the view is just for the duration of the call.
  base::Context ctx = WithProgress(kBg, [&](std::string_view l) { lines.emplace_back(l); });
  reportf(ctx, "value {}", Counted{&formatted});
  reportf(ctx, "  uploading {} ({} bytes)", "payload/a", 12);
  // The second line contains no Counted, so a count of one matches the single formatted use.
  EXPECT_EQ(formatted, 1);
  EXPECT_THAT(lines, ElementsAre("value counted", "  uploading payload/a (12 bytes)"));

  // A null function hides the earlier one.
  base::Context silenced = WithProgress(ctx, nullptr);
  reportf(silenced, "value {}", Counted{&formatted});
  // The count has not moved, so an empty function skips the formatting as well as the output.
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(lines.size(), 2u);
}

// The first two types are the OCI and Docker image configurations. The empty OCI type, which
// package artifacts carry, and a manifest with no configuration type are both refused.
TEST(Predicates, ContainerImagesAreKnownByTheirConfig) {
  const std::pair<std::string_view, bool> cases[] = {
      {"application/vnd.oci.image.config.v1+json", true},
      {"application/vnd.docker.container.image.v1+json", true},
      {"application/vnd.oci.empty.v1+json", false},
      {"", false},
  };
  for (const auto& [media_type, want] : cases) {
    oci::Manifest m;
    m.config.media_type = std::string(media_type);
    EXPECT_EQ(isContainerImage(m), want) << media_type;
  }
}

// The same platform is written with and without a variant to show that the third part appears when
// it is set. An absent platform has a text of its own, so labels are never blank.
TEST(Predicates, PlatformTexts) {
  oci::Platform p;
  p.os = "linux";
  p.architecture = "arm64";
  EXPECT_EQ(platformString(p), "linux/arm64");
  p.variant = "v8";
  EXPECT_EQ(platformString(p), "linux/arm64/v8");
  EXPECT_EQ(platformLabel(std::nullopt), "platform-neutral");
  EXPECT_EQ(platformLabel(platform::Platform{.OS = "darwin", .Arch = "amd64", .Variant = ""}),
            "darwin/amd64");
  EXPECT_FALSE(hostPlatform().OS.empty());
  // The host's platform is given without a variant, so its text has two parts, such as
  // "linux/arm64".
  EXPECT_TRUE(hostPlatform().Variant.empty());
}

}  // namespace
}  // namespace qob::ociclient
