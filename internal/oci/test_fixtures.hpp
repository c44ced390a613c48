#pragma once

// Helpers of the OCI client's tests: clients that do not wait between
// retries, credential functions that record their calls, repositories on a
// FakeRegistry, and content with its descriptor. Test-only.

#include <memory>
#include <string>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/hash.hpp"
#include "core/base/mutex.hpp"
#include "internal/oci/client.hpp"
#include "internal/oci/descriptor.hpp"
#include "internal/oci/repository.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/fake_registry.hpp"

namespace qob::oci::ocitest {

// The context of calls that are never cancelled.
inline const base::Context kBg = base::Background();

// A retry policy that waits no time; the waits it was asked for are
// appended to *waits when waits is not null.
inline RetryPolicy NoWait(std::vector<base::Duration>* waits = nullptr) {
  RetryPolicy p;
  p.sleep = [waits](const base::Context& ctx, base::Duration d) -> base::Error {
    if (waits != nullptr) waits->push_back(d);
    return ctx.Err();
  };
  p.random = [] { return 0.5; };  // no jitter
  return p;
}

// A credential function answering cred for every host; the hosts it was
// asked for are recorded (read them once the calls are over).
struct RecordingCredential {
  Credential cred;
  std::shared_ptr<std::vector<std::string>> hosts = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<base::Mutex> mu = std::make_shared<base::Mutex>();  // guards *hosts

  CredentialFunc Func() const {
    return [c = cred, hosts = hosts, mu = mu](const base::Context&,
                                              const std::string& host) -> base::Result<Credential> {
      base::MutexLock lock(*mu);
      hosts->push_back(host);
      return c;
    };
  }
};

inline std::shared_ptr<Client> NewClient(CredentialFunc credential = nullptr,
                                         std::string ca_file = "", RetryPolicy retry = NoWait()) {
  base::Result<std::shared_ptr<Client>> c = Client::New(
      {.credential = std::move(credential), .retry = std::move(retry), .ca_file = ca_file});
  return c ? *c : nullptr;
}

// A repository of the fake registry, spoken to over plain HTTP (HTTPS for a
// tls one) through client.
inline Repository RepoOn(const tests::support::FakeRegistry& fake, std::string_view name,
                         std::shared_ptr<Client> client) {
  Repository repo(Reference{.registry = fake.host(), .repository = std::string(name)});
  repo.set_plain_http(fake.ca_file().empty());
  repo.set_client(std::move(client));
  return repo;
}

// Content and its descriptor.
struct Content {
  std::string bytes;
  Descriptor desc;
};
inline Content MakeContent(std::string bytes,
                           std::string_view media_type = "application/octet-stream") {
  Descriptor d = DescriptorFor(media_type, bytes);
  return Content{std::move(bytes), std::move(d)};
}

// A small artifact manifest with one layer (and a subject when given).
inline Content MakeManifest(std::string_view artifact_type, const Descriptor& layer,
                            const Descriptor* subject = nullptr,
                            std::map<std::string, std::string> annotations = {}) {
  Manifest m;
  m.media_type = std::string(kMediaTypeImageManifest);
  m.artifact_type = std::string(artifact_type);
  m.config = EmptyJSONDescriptor();
  m.layers = {layer};
  if (subject != nullptr) m.subject = *subject;
  m.annotations = std::move(annotations);
  base::Result<std::string> bytes = Encode(m);
  return MakeContent(bytes ? *bytes : "", kMediaTypeImageManifest);
}

// Deterministic bytes of length n.
inline std::string Bytes(std::size_t n, uint32_t seed = 1) {
  return tests::support::PseudoRandomBytes(n, seed);
}

}  // namespace qob::oci::ocitest
