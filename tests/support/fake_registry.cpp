/*
 * Serves an OCI registry from memory through a local HTTP or HTTPS server. A request enters at
 * Handle, which counts it as in flight, and passes to Answer, which records it and either applies
 * a fault that replaces the answer or calls Route and perhaps alters what comes back. Route checks
 * access and picks the endpoint method, which works on the maps in State. The mutex mu guards
 * storage, faults and records, while stop_mu guards only the flag that releases held answers.
 * Tests reach the same State through the FakeRegistry methods.
 */
#include "tests/support/fake_registry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/base/hash.hpp"
#include "core/base/json.hpp"
#include "core/base/mutex.hpp"
#include "tests/support/test_server.hpp"

namespace qob::tests::support {
namespace {

constexpr std::string_view kService = "fake-registry";
// 4195328 bytes, the length to which kOversize pads a body.
constexpr std::size_t kOversizeBytes = 4 * 1024 * 1024 + 1024;

// ------------------------------------------------------------ small helpers

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps a byte above 127 from giving a negative index: 0xe9 becomes "e9".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Takes lower-case digits only, as Hex writes them. An odd length or one wrong character gives ""
// for the whole text, which looks the same as decoding nothing, so callers that care must test for
// empty text first.
std::string Unhex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  if (hex.size() % 2 != 0) return "";
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return "";
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, and one for the NUL that
  // EVP_EncodeBlock adds: 5 bytes need 4 * (7 / 3) + 1 = 9, of which the resize below keeps 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string Unbase64(std::string_view text) {
  // Four characters decode to three bytes, padding included: "YQ==" first gives 3 bytes, and the
  // loop at the end drops two to leave "a".
  std::string out(3 * (text.size() / 4) + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return "";
  out.resize(static_cast<std::size_t>(n));
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) out.pop_back();
  return out;
}

std::vector<std::string> SplitBlanks(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    const std::size_t blank = s.find(' ');
    // A blank at position 0 marks an empty piece, from a leading or doubled blank, and is skipped:
    // "a  b" gives "a" and "b". With no blank left, substr takes the rest.
    if (blank != 0) out.emplace_back(s.substr(0, blank));
    if (blank == std::string_view::npos) break;
    s.remove_prefix(blank + 1);
  }
  return out;
}

// "application/x-www-form-urlencoded" decoding.
std::map<std::string, std::string> ParseForm(std::string_view body) {
  auto decode = [](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out.push_back(' ');
      } else if (s[i] == '%' && i + 2 < s.size()) {
        // Unhex knows only lower-case digits, hence the lowering. An escape cut short, as in
        // "a%4", does not come here and is kept as it stands.
        std::string hex(s.substr(i + 1, 2));
        for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out += Unhex(hex);
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  };
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    const std::size_t eq = pair.find('=');
    // The last pair of a name wins: "a=1&a=2" leaves 2. A pair without '=' is a name with an empty
    // value.
    out[decode(pair.substr(0, eq))] =
        eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return out;
}

bool IsDigest(std::string_view s) { return base::IsSHA256Digest(s); }

// Components of lower-case letters and digits, each joined inside by one dot, one or two
// underscores or a run of hyphens. "a__b/c" passes; "a..b", "A" and "a/" do not.
bool ValidName(std::string_view name) {
  static const RE2 kName(
      R"([a-z0-9]+(?:(?:\.|_|__|-+)[a-z0-9]+)*(?:/[a-z0-9]+(?:(?:\.|_|__|-+)[a-z0-9]+)*)*)",
      RE2::Quiet);
  return RE2::FullMatch(name, kName);
}

// Sets only the status and the body, so a caller can still add headers afterwards, as Refuse does
// with its challenge.
void OciError(httplib::Response& res, int status, std::string_view code, std::string_view message) {
  base::json::Value body = {
      {"errors",
       base::json::Value::array({{{"code", code}, {"message", message}, {"detail", nullptr}}})}};
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// ------------------------------------------------------------ tokens

// A token grants scopes; it is "fake." followed by their hex.
std::string MakeToken(const std::vector<std::string>& scopes) {
  // The token itself carries the scopes, so nothing is stored for it and ReadToken can recover
  // them: "a" and "b" join to "a b" and give "fake.612062". No scopes give "fake." alone.
  std::string joined;
  for (const std::string& s : scopes) joined += (joined.empty() ? "" : " ") + s;
  return "fake." + Hex(joined);
}

std::optional<std::vector<std::string>> ReadToken(std::string_view token) {
  if (!token.starts_with("fake.")) return std::nullopt;
  const std::string hex(token.substr(5));
  // A token without scopes is well formed: it opens the API root and nothing else. It must be told
  // apart here, because Unhex answers "" for malformed text too.
  if (hex.empty()) return std::vector<std::string>{};
  const std::string joined = Unhex(hex);
  if (joined.empty()) return std::nullopt;
  return SplitBlanks(joined);
}

// True when one of the granted scopes gives action on resource
// ("repository:name").
bool Grants(const std::vector<std::string>& granted, std::string_view resource,
            std::string_view action) {
  for (const std::string& scope : granted) {
    // The actions follow the last colon, so a resource may hold colons itself:
    // "repository:a:pull,push" splits into "repository:a" and "pull,push". A scope without a colon
    // grants nothing.
    const std::size_t last = scope.rfind(':');
    if (last == std::string::npos || scope.substr(0, last) != resource) continue;
    std::string_view actions = std::string_view(scope).substr(last + 1);
    while (true) {
      const std::size_t comma = actions.find(',');
      const std::string_view a = actions.substr(0, comma);
      if (a == action || a == "*") return true;
      if (comma == std::string_view::npos) break;
      actions.remove_prefix(comma + 1);
    }
  }
  return false;
}

// ------------------------------------------------------------ resets

// The descriptor of the connection a request came on: the socket whose
// local and peer ports are the request's.
int ConnectionFd(const httplib::Request& req) {
  // A TLS request leads to its descriptor directly. For a plain one, the process's open
  // descriptors are searched.
  if (req.ssl != nullptr) return SSL_get_fd(req.ssl);
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    // Besides the standard streams this skips "." and "..", which atoi turns into 0, and the
    // descriptor that the search itself has opened.
    if (fd <= 2 || fd == ::dirfd(dir)) continue;
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    // This fails for files and pipes, and the family test drops other kinds of socket. A listening
    // socket is dropped further down, as it has no peer.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.sin_family != AF_INET) {
      continue;
    }
    len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    // Both ports must match. The server's connections share the local port, and a client in the
    // same process holds the other end of the connection, with the two ports swapped: 5000 and
    // 40000 here are 40000 and 5000 there.
    if (ntohs(local.sin_port) == req.local_port && ntohs(peer.sin_port) == req.remote_port) {
      found = fd;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Whether the client has closed the connection of descriptor fd (or it
// failed).
bool ClosedByClient(int fd) {
  // The zero timeout makes poll look without waiting. POLLRDHUP has to be asked for; the other
  // three flags are reported unasked, and POLLNVAL makes a descriptor that is no longer open count
  // as closed.
  pollfd p{.fd = fd, .events = POLLRDHUP, .revents = 0};
  const int ready = ::poll(&p, 1, 0);
  return ready > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Resets the connection at once: with a zero linger time the socket's last
// close sends RST, and putting /dev/null in its place closes it while the
// server keeps a descriptor it may go on using (its writes then fail).
void ResetConnection(const httplib::Request& req) {
  const int fd = ConnectionFd(req);
  // Without a descriptor nothing is reset, and the client gets the 500 that Answer sets after this
  // call.
  if (fd < 0) return;
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  ::dup2(null, fd);
  ::close(null);
}

}  // namespace

// ------------------------------------------------------------ state

struct FakeRegistry::State {
  // A manifest as it was pushed: the exact bytes, which its digest depends on, and the media type
  // to serve them with.
  struct Stored {
    std::string media_type;
    std::string content;
  };
  struct Referrer {
    std::string subject;           // digest of the subject
    base::json::Value descriptor;  // as the referrers API lists it
  };
  struct Repo {
    std::map<std::string, std::string> blobs;  // digest -> content
    std::map<std::string, Stored> manifests;   // digest -> manifest
    // The map's order matters: listings are taken from it already sorted, as Page needs.
    std::map<std::string, std::string> tags;   // tag -> digest
    std::vector<Referrer> referrers;           // in push order
  };
  // An upload in progress. Its data joins the repository's blobs only when a PUT names the
  // matching digest.
  struct Upload {
    std::string repository;
    std::string data;
  };
  // A rule with its compiled pattern, held by pointer because an RE2 can be neither copied nor
  // moved when the vector grows. A spent rule stays in the list with a count of 0, so each reader
  // must test the count.
  struct ActiveFault {
    FaultRule rule;
    std::unique_ptr<RE2> path;
  };

  // Set before the server starts and left alone afterwards, which is why handlers read it without
  // a lock.
  Options options;
  std::unique_ptr<TestServer> server;  // null until started

  // Kept apart from mu so that a held answer, which waits on this mutex, does not block other
  // requests.
  base::Mutex stop_mu;
  base::CondVar stop_cv;
  bool stopping QOB_GUARDED_BY(stop_mu) = false;  // stalled answers end once it is set

  mutable base::Mutex mu;
  // Mutable, like mu, because the const AwaitCount waits on it.
  mutable base::CondVar seen_cv;  // a request was recorded in seen
  std::map<std::string, Repo> repos QOB_GUARDED_BY(mu);
  std::map<std::string, Upload> uploads QOB_GUARDED_BY(mu);
  int next_upload QOB_GUARDED_BY(mu) = 0;
  std::vector<ActiveFault> faults QOB_GUARDED_BY(mu);
  // Atomic because Apply raises it without holding mu.
  std::atomic<int> invented{0};  // referrers made up so far (kInventReferrers)
  std::vector<Seen> seen QOB_GUARDED_BY(mu);
  // The distinct client ports since the last ClearRequests, which connections() counts.
  std::set<int> ports QOB_GUARDED_BY(mu);
  // The connection of each request being answered now (-1 where it was
  // not found).
  std::multiset<int> in_flight QOB_GUARDED_BY(mu);
  // The most at one time since the last ClearRequests.
  int max_in_flight QOB_GUARDED_BY(mu) = 0;

  std::string Realm() const {
    return options.realm.empty()
               ? fmt::format("{}://127.0.0.1:{}/token", server->scheme(), server->port())
               : options.realm;
  }

  // ---- storage

  std::string StoreManifest(const std::string& repository, std::string_view tag,
                            std::string_view media_type, std::string content,
                            std::string* subject_out) QOB_REQUIRES(mu) {
    // Taken from the bytes as sent, since JSON written out again could differ and so have another
    // digest.
    const std::string digest = base::SHA256Digest(content);
    Repo& repo = repos[repository];
    // With exceptions off, text that is not JSON gives a discarded value, which is not an object.
    // Such content is still stored, but lists no referrer.
    base::json::Value doc = base::json::Value::parse(content, nullptr, false);
    if (doc.is_object() && doc.contains("subject") && doc["subject"].is_object() &&
        doc["subject"].contains("digest") && doc["subject"]["digest"].is_string()) {
      // The subject need not exist in the repository, so a referrer may be pushed before what it
      // refers to.
      const std::string subject = doc["subject"]["digest"].get<std::string>();
      // The same content pushed twice must appear once in the list, or a repeated push would
      // change the referrers answer.
      const bool known =
          std::any_of(repo.referrers.begin(), repo.referrers.end(),
                      [&](const Referrer& r) { return r.descriptor["digest"] == digest; });
      if (!known) {
        base::json::Value d = base::json::Value::object();
        d["mediaType"] = media_type;
        d["digest"] = digest;
        d["size"] = content.size();
        // The manifest's own artifactType goes first, and the config's media type stands in when
        // there is none.
        std::string artifact_type;
        if (doc.contains("artifactType") && doc["artifactType"].is_string()) {
          artifact_type = doc["artifactType"].get<std::string>();
        } else if (doc.contains("config") && doc["config"].is_object() &&
                   doc["config"].contains("mediaType")) {
          artifact_type = doc["config"]["mediaType"].get<std::string>();
        }
        if (doc.contains("annotations") && doc["annotations"].is_object()) {
          d["annotations"] = doc["annotations"];
        }
        base::json::PutIfNotEmpty(d, "artifactType", artifact_type);
        repo.referrers.push_back(Referrer{subject, std::move(d)});
      }
      if (subject_out != nullptr) *subject_out = subject;
    }
    // The content is moved only here, after its digest and size have been read. Pushing the same
    // bytes under another media type replaces the stored type.
    repo.manifests[digest] = Stored{std::string(media_type), std::move(content)};
    // An existing tag moves to the new manifest; the old one can still be fetched by digest.
    if (!tag.empty()) repo.tags[std::string(tag)] = digest;
    return digest;
  }

  // The pointer leads into repos, so it may be used only while mu is held; callers copy what they
  // need before they let go. A reference that is not a digest is first resolved as a tag.
  const Stored* FindManifest(const std::string& repository, std::string_view reference) const
      QOB_REQUIRES(mu) {
    auto repo = repos.find(repository);
    if (repo == repos.end()) return nullptr;
    std::string digest(reference);
    if (!IsDigest(reference)) {
      auto tag = repo->second.tags.find(digest);
      if (tag == repo->second.tags.end()) return nullptr;
      digest = tag->second;
    }
    auto m = repo->second.manifests.find(digest);
    return m == repo->second.manifests.end() ? nullptr : &m->second;
  }

  // ---- request handling

  static bool ChangesAnswer(Fault f) {
    // The five kinds named here replace the answer and are looked up before routing. Any other
    // kind counts as a change to a finished answer, so a new kind that replaces the answer must be
    // added here and given a case in Answer.
    return f != Fault::kStatus && f != Fault::kReset && f != Fault::kRedirect &&
           f != Fault::kHang && f != Fault::kEchoAuthorization;
  }

  // Holds a request until the registry stops or the client closes its
  // connection fd, as a client that gives up does: the server thread is then
  // free for the next request, as a real registry's would be.
  void Hang(int fd) {
    base::MutexLock lock(stop_mu);
    // The wait gives up stop_mu, which lets the destructor set the flag. It is cut into slices of
    // 20 ms because a client's close does not wake a condition variable. With no descriptor (-1),
    // only the registry's stop ends it.
    while (!stopping && !(fd >= 0 && ClosedByClient(fd))) {
      stop_cv.WaitFor(stop_mu, std::chrono::milliseconds(20));
    }
  }

  // The first fault of the kind wanted that matches the request and has
  // applications left.
  ActiveFault* FindFault(const httplib::Request& req, bool changing) QOB_REQUIRES(mu) {
    // Rules are tried in the order of Inject. A pattern may match any part of the path, so "blobs"
    // also catches uploads, and an empty pattern catches everything. The pointer must not outlive
    // the lock, as a later Inject can move the elements.
    for (ActiveFault& f : faults) {
      if (f.rule.count <= 0 || ChangesAnswer(f.rule.fault) != changing) continue;
      if (!f.rule.method.empty() && f.rule.method != req.method) continue;
      if (RE2::PartialMatch(req.path, *f.path)) return &f;
    }
    return nullptr;
  }

  // The requests being answered whose client still holds the connection.
  // A hanging request notices its client's close only at its next poll, so
  // counting it until then would count a request the client already gave
  // up; each arrival looks at every connection held instead.
  int OpenInFlight() const QOB_REQUIRES(mu) {
    // A connection that was not found (-1) counts as open, since nothing can show that it closed.
    return static_cast<int>(
        std::ranges::count_if(in_flight, [](int fd) { return fd < 0 || !ClosedByClient(fd); }));
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    // The server closes a connection's descriptor only after its handler
    // returns, so no other connection can take this number meanwhile.
    const int fd = ConnectionFd(req);
    {
      base::MutexLock lock(mu);
      // Added before the count is taken, so the request counts itself: with two others still open
      // the maximum becomes at least 3.
      in_flight.insert(fd);
      max_in_flight = std::max(max_in_flight, OpenInFlight());
    }
    Answer(req, res, fd);
    // A body written by a provider (a stalled or truncated one) is sent
    // after the handler returns: the request is in flight until the server
    // is done with its answer.
    if (!res.content_provider_) {
      Answered(fd);
      return;
    }
    // Wraps the releaser that is already set, so that one runs first and Answered follows once the
    // body is done. The callback uses this State after the handler has returned, so the server
    // must be gone before the State is.
    res.content_provider_resource_releaser_ =
        [this, fd, release = std::move(res.content_provider_resource_releaser_)](bool ok) {
          if (release) release(ok);
          Answered(fd);
        };
  }

  void Answered(int fd) {
    base::MutexLock lock(mu);
    // Erases one entry through its iterator. Erasing by value would remove every request filed
    // under the same number, such as all those with -1.
    in_flight.erase(in_flight.find(fd));
  }

  void Answer(const httplib::Request& req, httplib::Response& res, int fd) {
    bool hang = false;
    {
      base::MutexLock lock(mu);
      // Recorded before faults and access checks, so tests also see requests that are refused,
      // reset or held.
      seen.push_back(Seen{req.method, req.path, req.target, req.get_header_value("Authorization"),
                          req.get_header_value("Content-Type"), req.body, req.remote_port});
      seen_cv.NotifyAll();
      ports.insert(req.remote_port);
      if (ActiveFault* f = FindFault(req, false)) {
        --f->rule.count;
        switch (f->rule.fault) {
          case Fault::kStatus:
            OciError(res, f->rule.status, f->rule.status == 429 ? "TOOMANYREQUESTS" : "UNAVAILABLE",
                     f->rule.message);
            break;
          case Fault::kReset:
            ResetConnection(req);
            res.status = 500;
            break;
          case Fault::kHang:
            // Only noted here. Waiting inside this block would keep mu locked and stop all other
            // requests, as well as the test's own queries.
            hang = true;
            break;
          case Fault::kEchoAuthorization: {
            const std::string auth = req.get_header_value("Authorization");
            std::string echo = "not authorized: " + auth;
            // The message then holds the credentials twice, once as sent and once decoded, so a
            // test can look for either form in what a client reports.
            if (auth.starts_with("Basic ")) echo += " (" + Unbase64(auth.substr(6)) + ")";
            Refuse(res, {}, echo);
            break;
          }
          default:
            res.status = 307;
            // Only kRedirect gets here, as the lookup above returns just five kinds and four have
            // their own case. The target is used and not the path, so the query goes along.
            res.set_header("Location", f->rule.redirect_to + req.target);
            break;
        }
        if (!hang) return;
      }
    }
    if (hang) {
      Hang(fd);
      // A client that gave up never sees this; one still connected when the registry stops does.
      res.status = 503;
      return;
    }
    // Called without mu, because the endpoint methods lock it themselves.
    Route(req, res);
    // Faults that change an answer apply only to a successful one with a
    // body (a handler that sets no status answers 200).
    if ((res.status != -1 && res.status != 200) || res.body.empty()) return;
    // A HEAD answer has a body here as well, though only its headers are sent. Leaving before the
    // lookup saves the fault for a request whose client reads the body.
    if (req.method == "HEAD") return;
    std::optional<FaultRule> change;
    {
      base::MutexLock lock(mu);
      if (ActiveFault* f = FindFault(req, true)) {
        --f->rule.count;
        // Copied, because the pointer is good only under mu and Apply runs outside it. The copy
        // holds the count already lowered, which kNextPage uses.
        change = f->rule;
      }
    }
    if (change) Apply(*change, req, res);
  }

  void Apply(const FaultRule& rule, const httplib::Request& req, httplib::Response& res) {
    const std::string content_type = res.get_header_value("Content-Type");
    switch (rule.fault) {
      case Fault::kWrongDigest:
        // Flips one bit, so '{' becomes 'z'. The length and any digest header stay the same, and
        // only hashing the body shows the change. Answer has made sure that there is a first byte.
        res.body[0] = static_cast<char>(res.body[0] ^ 1);
        break;
      case Fault::kShortBody:
        // The answer is complete as HTTP, since its declared length is that of the shortened body:
        // 101 bytes become 50. Compare kTruncate, which declares the full length.
        res.body.resize(res.body.size() / 2);
        break;
      case Fault::kOversize: {
        std::string padded = res.body;
        // The min keeps the unsigned subtraction from wrapping when the body is longer already; it
        // then gets no padding. Blanks at the end leave a JSON body valid.
        padded.append(kOversizeBytes - std::min(kOversizeBytes, padded.size()), ' ');
        // Erased first because set_header adds a second header of the same name instead of
        // replacing it. The new digest fits the padded body, so size is all that is wrong with the
        // answer.
        res.headers.erase("Docker-Content-Digest");
        res.set_header("Docker-Content-Digest", base::SHA256Digest(padded));
        res.body = std::move(padded);
        break;
      }
      case Fault::kInventReferrers: {
        base::json::Value index = base::json::Value::parse(res.body, nullptr, false);
        // A body that is not an index is left as it was, though the fault's count has been spent
        // on it.
        if (!index.is_object() || !index["manifests"].is_array()) break;
        for (int i = 0; i < rule.items; ++i) {
          // The number runs on over the registry's whole life, so each entry has a new digest: two
          // items give "invented 1" and "invented 2", and the next answer starts at 3.
          const std::string made = fmt::format("invented {}", ++invented);
          index["manifests"].push_back({{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                                        {"digest", base::SHA256Digest(made)},
                                        {"size", made.size()},
                                        {"artifactType", "application/vnd.test.invented"}});
        }
        res.set_content(index.dump(), content_type);
        break;
      }
      case Fault::kNextPage:
        // The lowered count serves as page number: a rule with count 3 links to page 2, then 1,
        // then 0, and the answer after that is not touched by it. No handler reads this parameter,
        // so following the link repeats the listing.
        res.set_header("Link", fmt::format("<{}{}?page={}>; rel=\"next\"", rule.redirect_to,
                                           req.path, rule.count));
        break;
      case Fault::kStall: {
        // Shared because the provider runs after the handler has returned, and a std::function can
        // hold only what can be copied.
        auto body = std::make_shared<std::string>(std::move(res.body));
        res.body.clear();
        const auto interval = std::chrono::milliseconds(rule.trickle_ms > 0 ? rule.trickle_ms : 50);
        const bool trickle = rule.trickle_ms > 0;
        // The server calls the provider until the declared length is sent or it returns false.
        // With trickle_ms at 10, each call waits 10 ms and sends one byte, so 500 bytes take at
        // least 5 seconds. At 0, each call waits 50 ms and sends nothing, which goes on until the
        // client leaves or the registry stops.
        res.set_content_provider(body->size(), content_type,
                                 [this, body, interval, trickle](std::size_t offset, std::size_t,
                                                                 httplib::DataSink& sink) {
                                   base::MutexLock lock(stop_mu);
                                   const auto deadline =
                                       std::chrono::steady_clock::now() + interval;
                                   // An early wake-up does not end the interval: the loop goes
                                   // back to waiting until the deadline has passed or stopping is
                                   // set.
                                   while (!stopping) {
                                     if (!stop_cv.WaitUntil(stop_mu, deadline)) break;
                                   }
                                   if (stopping) return false;
                                   if (!sink.is_writable()) return false;
                                   return !trickle || sink.write(body->data() + offset, 1);
                                 });
        break;
      }
      case Fault::kTruncate: {
        auto body = std::make_shared<std::string>(std::move(res.body));
        res.body.clear();
        // Declares the full size but sends half in the first call and then refuses to go on: of
        // 100 promised bytes the client gets 50 before the connection ends.
        res.set_content_provider(body->size(), content_type,
                                 [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   if (offset == 0) sink.write(body->data(), body->size() / 2);
                                   return false;
                                 });
        break;
      }
      default:
        break;
    }
  }

  // The action a request needs on its repository, and the repository; an
  // empty repository for the API root; "catalog" for the catalog.
  struct Access {
    std::string resource;  // "repository:name", "registry:catalog", "" for /v2/
    std::string action;    // "pull", "push", "delete", "*"
  };

  // True when the request may go on; otherwise res holds the challenge.
  bool Authorize(const httplib::Request& req, httplib::Response& res, const Access& access) {
    const std::string auth = req.get_header_value("Authorization");
    if (options.auth == Auth::kNone) return true;
    if (options.auth == Auth::kBasic) {
      // The right credentials allow every action; access plays no part in this scheme.
      if (auth == "Basic " + Base64(options.username + ":" + options.password)) return true;
    } else if (auth.starts_with("Bearer ")) {
      if (std::optional<std::vector<std::string>> granted = ReadToken(auth.substr(7))) {
        // Any readable token opens the API root. One that lacks the scope falls through to a 401
        // whose challenge names what is needed, so the client can ask for a wider token.
        if (access.resource.empty() || Grants(*granted, access.resource, access.action))
          return true;
      }
    }
    Refuse(res, access, "authentication required");
    return false;
  }

  // A 401 with message and the challenge of the registry's scheme for
  // access.
  void Refuse(httplib::Response& res, const Access& access, std::string_view message) {
    OciError(res, 401, "UNAUTHORIZED", message);
    // A registry without authentication gets here too, through kEchoAuthorization, and sends the
    // Basic challenge.
    if (options.auth != Auth::kToken) {
      res.set_header("WWW-Authenticate", "Basic realm=\"fake-registry\"");
      return;
    }
    std::string challenge = fmt::format("Bearer realm=\"{}\",service=\"{}\"", Realm(), kService);
    if (!access.resource.empty()) {
      // A challenge for a push asks for both actions, because Grants looks for exactly one at a
      // time: a token with push alone would fail on the reads that go with a push.
      const std::string actions = access.action == "push" ? "push,pull" : access.action;
      challenge += fmt::format(",scope=\"{}:{}\"", access.resource, actions);
    }
    res.set_header("WWW-Authenticate", challenge);
  }

  void Route(const httplib::Request& req, httplib::Response& res) {
    // The patterns must match the whole path, and the name part may contain slashes:
    // "/v2/a/b/blobs/uploads/" has the name "a/b".
    static const RE2 kUploads(R"(/v2/(.+)/blobs/uploads/?)");
    static const RE2 kUpload(R"(/v2/(.+)/blobs/uploads/([A-Za-z0-9-]+))");
    static const RE2 kBlob(R"(/v2/(.+)/blobs/([^/]+))");
    static const RE2 kManifest(R"(/v2/(.+)/manifests/([^/]+))");
    static const RE2 kTags(R"(/v2/(.+)/tags/list)");
    static const RE2 kReferrers(R"(/v2/(.+)/referrers/([^/]+))");
    const std::string& path = req.path;
    const std::string& m = req.method;
    const bool read = m == "GET" || m == "HEAD";
    std::string name, ref;

    // Comes before any access check, since a client asks here when it has no token yet.
    if (path == "/token") return Token(req, res);
    if (path == "/v2/" || path == "/v2") {
      if (!Authorize(req, res, {})) return;
      res.set_content("{}", "application/json");
      return;
    }
    if (path == "/v2/_catalog") {
      if (!Authorize(req, res, {"registry:catalog", "*"})) return;
      return Catalog(req, res);
    }
    // This and check_name read name by reference, so they may be called only after a match has
    // filled it in.
    auto access = [&](std::string_view action) {
      return Access{"repository:" + name, std::string(action)};
    };
    auto check_name = [&]() {
      if (ValidName(name)) return true;
      OciError(res, 400, "NAME_INVALID", "invalid repository name");
      return false;
    };
    if (RE2::FullMatch(path, kUploads, &name) && m == "POST") {
      // Whichever check fails has already written its answer, so res is left as it is. The name is
      // checked first: a bad one gives 400 even without credentials.
      if (!check_name() || !Authorize(req, res, access("push"))) return;
      return StartUpload(req, res, name);
    }
    if (RE2::FullMatch(path, kUpload, &name, &ref) && (m == "PATCH" || m == "PUT")) {
      if (!check_name() || !Authorize(req, res, access("push"))) return;
      return ContinueUpload(req, res, name, ref);
    }
    if (RE2::FullMatch(path, kBlob, &name, &ref) && read) {
      if (!check_name() || !Authorize(req, res, access("pull"))) return;
      return GetBlob(res, name, ref);
    }
    // The method is not part of this condition, so one that none of the branches takes goes on to
    // the 404 at the end.
    if (RE2::FullMatch(path, kManifest, &name, &ref)) {
      if (!check_name()) return;
      if (read) {
        if (!Authorize(req, res, access("pull"))) return;
        return GetManifest(res, name, ref);
      }
      if (m == "PUT") {
        if (!Authorize(req, res, access("push"))) return;
        return PutManifest(req, res, name, ref);
      }
      if (m == "DELETE") {
        if (!Authorize(req, res, access("delete"))) return;
        return DeleteManifest(res, name, ref);
      }
    }
    if (RE2::FullMatch(path, kTags, &name) && read) {
      if (!check_name() || !Authorize(req, res, access("pull"))) return;
      return ListTags(req, res, name);
    }
    // With the API turned off the path ends in the plain 404, as for a registry that does not know
    // it.
    if (RE2::FullMatch(path, kReferrers, &name, &ref) && read && options.referrers_api) {
      if (!check_name() || !Authorize(req, res, access("pull"))) return;
      return ListReferrers(req, res, name, ref);
    }
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
  }

  // ---- token service

  void Token(const httplib::Request& req, httplib::Response& res) {
    std::vector<std::string> wanted;
    bool authenticated = false;
    bool oauth = false;
    if (req.method == "POST") {
      oauth = true;
      std::map<std::string, std::string> form = ParseForm(req.body);
      wanted = SplitBlanks(form["scope"]);
      if (form["grant_type"] == "refresh_token") {
        // An unset option must not match an empty form field, hence the test for empty. The
        // password grant below does the same with the user name.
        authenticated =
            !options.refresh_token.empty() && form["refresh_token"] == options.refresh_token;
      } else if (form["grant_type"] == "password") {
        authenticated = !options.username.empty() && form["username"] == options.username &&
                        form["password"] == options.password;
      }
      // A grant type other than these two also ends here.
      if (!authenticated) {
        res.status = 401;
        res.set_content(R"({"error":"invalid_grant"})", "application/json");
        return;
      }
    } else {
      for (std::size_t i = 0; i < req.get_param_value_count("scope"); ++i) {
        // Scopes may come as repeated parameters, as blanks within one, or both.
        for (std::string& s : SplitBlanks(req.get_param_value("scope", i))) wanted.push_back(s);
      }
      const std::string auth = req.get_header_value("Authorization");
      if (!auth.empty()) {
        // Wrong credentials are refused even where anonymous pulls are allowed; only a request
        // without the header counts as anonymous.
        if (options.username.empty() ||
            auth != "Basic " + Base64(options.username + ":" + options.password)) {
          OciError(res, 401, "UNAUTHORIZED", "invalid credentials");
          return;
        }
        authenticated = true;
      } else if (!options.anonymous_pull) {
        OciError(res, 401, "UNAUTHORIZED", "authentication required");
        return;
      }
    }
    std::vector<std::string> granted;
    for (const std::string& scope : wanted) {
      if (authenticated) {
        // There are no rights per user: whoever is authenticated gets each scope as asked.
        granted.push_back(scope);
      } else if (scope.starts_with("repository:") &&
                 Grants({scope}, scope.substr(0, scope.rfind(':')), "pull")) {
        // An anonymous client gets pull alone: "repository:a:pull,push" is cut to
        // "repository:a:pull", and a scope without pull is dropped. The answer is still a 200 with
        // a token; the refusal comes when that token is used.
        granted.push_back(scope.substr(0, scope.rfind(':')) + ":pull");
      }
    }
    const std::string token = MakeToken(granted);
    base::json::Value body = base::json::Value::object();
    // The POST form always answers with access_token. For GET, token_field decides which of the
    // two names, or both, appear.
    if (oauth || options.token_field == "access_token" || options.token_field == "both") {
      body["access_token"] = token;
    }
    if (!oauth && (options.token_field == "token" || options.token_field == "both")) {
      body["token"] = token;
    }
    // Only told to the client: tokens carry no time, and ReadToken does not expire them.
    body["expires_in"] = 300;
    res.set_content(body.dump(), "application/json");
  }

  // ---- blobs

  void GetBlob(httplib::Response& res, const std::string& name, const std::string& digest) {
    base::MutexLock lock(mu);
    auto repo = repos.find(name);
    if (!IsDigest(digest)) return OciError(res, 400, "DIGEST_INVALID", "invalid digest");
    // Blobs belong to one repository, so content held by another is unknown here until it is
    // pushed or mounted.
    if (repo == repos.end() || !repo->second.blobs.contains(digest)) {
      return OciError(res, 404, "BLOB_UNKNOWN", "blob unknown to registry");
    }
    res.set_header("Docker-Content-Digest", digest);
    res.set_content(repo->second.blobs.at(digest), "application/octet-stream");
  }

  void StartUpload(const httplib::Request& req, httplib::Response& res, const std::string& name) {
    base::MutexLock lock(mu);
    const std::string mount = req.get_param_value("mount");
    const std::string from = req.get_param_value("from");
    if (!mount.empty() && !from.empty()) {
      auto source = repos.find(from);
      // A mount that cannot be done is no error. The request goes on as an ordinary upload, and
      // the client sees a 202 in place of the 201.
      if (source != repos.end() && source->second.blobs.contains(mount)) {
        // The new entry may be added to the map that source points into; insertion into a std::map
        // leaves its iterators valid.
        repos[name].blobs[mount] = source->second.blobs.at(mount);
        res.status = 201;
        res.set_header("Location", fmt::format("/v2/{}/blobs/{}", name, mount));
        res.set_header("Docker-Content-Digest", mount);
        return;
      }
    }
    const std::string digest = req.get_param_value("digest");
    if (!digest.empty()) {  // a monolithic upload
      if (!IsDigest(digest) || base::SHA256Digest(req.body) != digest) {
        return OciError(res, 400, "DIGEST_INVALID",
                        "provided digest did not match uploaded content");
      }
      repos[name].blobs[digest] = req.body;
      res.status = 201;
      res.set_header("Location", fmt::format("/v2/{}/blobs/{}", name, digest));
      res.set_header("Docker-Content-Digest", digest);
      return;
    }
    // Numbered under the lock from "upload-1" on, so no two uploads share an id.
    const std::string id = fmt::format("upload-{}", ++next_upload);
    uploads[id] = Upload{name, ""};
    res.status = 202;
    res.set_header("Location", fmt::format("/v2/{}/blobs/uploads/{}", name, id));
    res.set_header("Docker-Upload-UUID", id);
    res.set_header("Range", "0-0");
  }

  void ContinueUpload(const httplib::Request& req, httplib::Response& res, const std::string& name,
                      const std::string& id) {
    base::MutexLock lock(mu);
    auto upload = uploads.find(id);
    // An upload can be continued only under the repository name it was started with.
    if (upload == uploads.end() || upload->second.repository != name) {
      return OciError(res, 404, "BLOB_UPLOAD_UNKNOWN", "blob upload unknown to registry");
    }
    // Done for both methods, so a PUT may bring the last part or, with no PATCH before it, the
    // whole content.
    upload->second.data += req.body;
    if (req.method == "PATCH") {
      res.status = 202;
      res.set_header("Location", fmt::format("/v2/{}/blobs/uploads/{}", name, id));
      // The end of the range is the last byte's position: 10 bytes so far give "0-9".
      res.set_header("Range", fmt::format("0-{}", upload->second.data.size() - 1));
      return;
    }
    const std::string digest = req.get_param_value("digest");
    if (!IsDigest(digest) || base::SHA256Digest(upload->second.data) != digest) {
      // A failed PUT ends the upload: the id is unknown afterwards, and the client has to start
      // again.
      uploads.erase(upload);
      return OciError(res, 400, "DIGEST_INVALID", "provided digest did not match uploaded content");
    }
    // The data has to be moved out before the erase below destroys it.
    repos[name].blobs[digest] = std::move(upload->second.data);
    uploads.erase(upload);
    res.status = 201;
    res.set_header("Location", fmt::format("/v2/{}/blobs/{}", name, digest));
    res.set_header("Docker-Content-Digest", digest);
  }

  // ---- manifests

  void GetManifest(httplib::Response& res, const std::string& name, const std::string& ref) {
    base::MutexLock lock(mu);
    const Stored* stored = FindManifest(name, ref);
    if (stored == nullptr) return OciError(res, 404, "MANIFEST_UNKNOWN", "manifest unknown");
    // Worked out from the content, so a request by tag also learns the digest.
    res.set_header("Docker-Content-Digest", base::SHA256Digest(stored->content));
    res.set_content(stored->content, stored->media_type);
  }

  void PutManifest(const httplib::Request& req, httplib::Response& res, const std::string& name,
                   const std::string& ref) {
    const std::string media_type = req.get_header_value("Content-Type");
    if (media_type.empty()) return OciError(res, 400, "MANIFEST_INVALID", "no media type");
    const std::string digest = base::SHA256Digest(req.body);
    if (IsDigest(ref) && ref != digest) {
      return OciError(res, 400, "DIGEST_INVALID", "provided digest did not match uploaded content");
    }
    if (!IsDigest(ref)) {
      // A first character and at most 127 more make 128 the longest tag. A dot or hyphen cannot
      // come first.
      static const RE2 kTag(R"([A-Za-z0-9_][A-Za-z0-9._-]{0,127})");
      if (!RE2::FullMatch(ref, kTag)) return OciError(res, 400, "TAG_INVALID", "invalid tag");
    }
    std::string subject;
    {
      base::MutexLock lock(mu);
      StoreManifest(name, IsDigest(ref) ? "" : ref, media_type, req.body, &subject);
    }
    res.status = 201;
    res.set_header("Location", fmt::format("/v2/{}/manifests/{}", name, digest));
    res.set_header("Docker-Content-Digest", digest);
    // The header says that the registry has listed the referrer. With the API off it is left out,
    // although StoreManifest has recorded the referrer in either case.
    if (!subject.empty() && options.referrers_api) res.set_header("OCI-Subject", subject);
  }

  void DeleteManifest(httplib::Response& res, const std::string& name, const std::string& ref) {
    if (!IsDigest(ref)) return OciError(res, 400, "UNSUPPORTED", "delete by tag is not supported");
    base::MutexLock lock(mu);
    auto repo = repos.find(name);
    if (repo == repos.end() || !repo->second.manifests.contains(ref)) {
      return OciError(res, 404, "MANIFEST_UNKNOWN", "manifest unknown");
    }
    Repo& r = repo->second;
    r.manifests.erase(ref);
    // The tags must go with the manifest, or they would be listed but lead nowhere. The manifest
    // also leaves the list of referrers, while those that refer to it stay.
    std::erase_if(r.tags, [&](const auto& tag) { return tag.second == ref; });
    std::erase_if(r.referrers, [&](const Referrer& x) { return x.descriptor["digest"] == ref; });
    res.status = 202;
  }

  // ---- listings

  // One page of sorted names after last, with a Link to the next page.
  void Page(const httplib::Request& req, httplib::Response& res,
            const std::vector<std::string>& all, const std::string& path, base::json::Value body,
            const std::string& key) {
    int n = options.page_size;
    if (req.has_param("n")) {
      const int asked = std::atoi(req.get_param_value("n").c_str());
      // A client may ask for less than page_size but not for more: with a size of 5, n=2 gives 2
      // and n=100 gives 5. With a size of 0 the client's number is taken as it is.
      if (asked > 0) n = n > 0 ? std::min(n, asked) : asked;
    }
    const std::string last = req.get_param_value("last");
    std::vector<std::string> page;
    // The search needs sorted names, which both callers take from a std::map. It finds the place
    // after last even when that name has been deleted meanwhile.
    auto it = last.empty() ? all.begin() : std::upper_bound(all.begin(), all.end(), last);
    for (; it != all.end() && (n <= 0 || static_cast<int>(page.size()) < n); ++it) {
      page.push_back(*it);
    }
    // A link is given only when names remain: of a, b and c with n=2, the first page ends with
    // last=b, and the second holds c and has no link. A limit of 0 takes everything, so n is
    // positive here.
    if (it != all.end() && !page.empty()) {
      res.set_header("Link", fmt::format("<{}?last={}&n={}>; rel=\"next\"", path, page.back(), n));
    }
    body[key] = page;
    res.set_content(body.dump(), "application/json");
  }

  void ListTags(const httplib::Request& req, httplib::Response& res, const std::string& name) {
    std::vector<std::string> tags;
    {
      base::MutexLock lock(mu);
      auto repo = repos.find(name);
      if (repo == repos.end()) {
        return OciError(res, 404, "NAME_UNKNOWN", "repository name not known to registry");
      }
      // Copied under the lock, so that Page can work without it.
      for (const auto& [tag, digest] : repo->second.tags) tags.push_back(tag);
    }
    Page(req, res, tags, fmt::format("/v2/{}/tags/list", name), base::json::Value{{"name", name}},
         "tags");
  }

  void Catalog(const httplib::Request& req, httplib::Response& res) {
    std::vector<std::string> names;
    {
      base::MutexLock lock(mu);
      for (const auto& [name, repo] : repos) {
        // A repository stays in the map after its last manifest is deleted; without blobs it is
        // then left out of the catalog.
        if (!repo.manifests.empty() || !repo.blobs.empty()) names.push_back(name);
      }
    }
    Page(req, res, names, "/v2/_catalog", base::json::Value::object(), "repositories");
  }

  void ListReferrers(const httplib::Request& req, httplib::Response& res, const std::string& name,
                     const std::string& digest) {
    if (!IsDigest(digest)) return OciError(res, 400, "DIGEST_INVALID", "invalid digest");
    const std::string artifact_type = req.get_param_value("artifactType");
    base::json::Value manifests = base::json::Value::array();
    {
      base::MutexLock lock(mu);
      // An unknown repository, or a digest with no referrers, gives an empty index with status 200
      // and not a 404.
      if (auto repo = repos.find(name); repo != repos.end()) {
        for (const Referrer& r : repo->second.referrers) {
          if (r.subject != digest) continue;
          if (!artifact_type.empty() && r.descriptor.value("artifactType", "") != artifact_type) {
            continue;
          }
          manifests.push_back(r.descriptor);
        }
      }
    }
    base::json::Value body = base::json::Value::object();
    body["schemaVersion"] = 2;
    body["mediaType"] = "application/vnd.oci.image.index.v1+json";
    body["manifests"] = manifests;
    // Set whenever a filter was asked for, even if it removed nothing, so a client knows that it
    // need not filter again.
    if (!artifact_type.empty()) res.set_header("OCI-Filters-Applied", "artifactType");
    res.set_content(body.dump(), "application/vnd.oci.image.index.v1+json");
  }
};

// ------------------------------------------------------------ FakeRegistry

FakeRegistry::FakeRegistry(std::unique_ptr<State> state) : state_(std::move(state)) {}

FakeRegistry::~FakeRegistry() {
  if (!state_) return;
  // Stalled answers end first, then the server, whose handlers use the
  // rest of the state.
  {
    base::MutexLock lock(state_->stop_mu);
    // Set under the mutex, so that a waiter cannot miss it between testing the flag and going to
    // sleep.
    state_->stopping = true;
  }
  state_->stop_cv.NotifyAll();
  state_->server.reset();
}

std::unique_ptr<FakeRegistry> FakeRegistry::Start(Options options) {
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  // The handler keeps this plain pointer because the unique_ptr is moved below. The State stays at
  // the same address when its owner changes.
  State* s = state.get();
  state->server = TestServer::Start(
      {.tls = state->options.tls, .name = "fake registry"},
      [s](const httplib::Request& req, httplib::Response& res) { s->Handle(req, res); });
  if (!state->server) return nullptr;
  return std::unique_ptr<FakeRegistry>(new FakeRegistry(std::move(state)));
}

std::string FakeRegistry::TokenFor(const std::vector<std::string>& scopes) {
  return MakeToken(scopes);
}

std::string FakeRegistry::host() const {
  return fmt::format("127.0.0.1:{}", state_->server->port());
}

std::string FakeRegistry::URL(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", state_->server->scheme(), state_->server->port(), path);
}

std::string FakeRegistry::ca_file() const { return state_->server->ca_file(); }

std::string FakeRegistry::PutBlob(std::string_view repository, std::string_view content) {
  const std::string digest = base::SHA256Digest(content);
  base::MutexLock lock(state_->mu);
  // Goes straight into storage, without an access check or a record among the requests.
  state_->repos[std::string(repository)].blobs[digest] = std::string(content);
  return digest;
}

std::string FakeRegistry::PutManifest(std::string_view repository, std::string_view tag,
                                      std::string_view media_type, std::string_view content) {
  base::MutexLock lock(state_->mu);
  // The tag and media type are taken as given, without the checks that a push over HTTP goes
  // through.
  return state_->StoreManifest(std::string(repository), tag, media_type, std::string(content),
                               nullptr);
}

std::optional<std::string> FakeRegistry::Blob(std::string_view repository,
                                              std::string_view digest) const {
  base::MutexLock lock(state_->mu);
  auto repo = state_->repos.find(std::string(repository));
  if (repo == state_->repos.end()) return std::nullopt;
  auto blob = repo->second.blobs.find(std::string(digest));
  if (blob == repo->second.blobs.end()) return std::nullopt;
  return blob->second;
}

std::optional<std::string> FakeRegistry::Manifest(std::string_view repository,
                                                  std::string_view reference) const {
  base::MutexLock lock(state_->mu);
  const State::Stored* stored = state_->FindManifest(std::string(repository), reference);
  if (stored == nullptr) return std::nullopt;
  return stored->content;
}

std::vector<std::string> FakeRegistry::Tags(std::string_view repository) const {
  base::MutexLock lock(state_->mu);
  std::vector<std::string> out;
  auto repo = state_->repos.find(std::string(repository));
  // An unknown repository gives an empty list here, where the HTTP route answers 404.
  if (repo == state_->repos.end()) return out;
  for (const auto& [tag, digest] : repo->second.tags) out.push_back(tag);
  return out;
}

void FakeRegistry::Inject(FaultRule fault) {
  auto pattern = std::make_unique<RE2>(fault.path, RE2::Quiet);
  // A bad pattern fails the test but the rule is still added; an RE2 with an error matches
  // nothing, so the rule never applies.
  if (!pattern->ok()) ADD_FAILURE() << "fake registry: bad fault path pattern " << fault.path;
  base::MutexLock lock(state_->mu);
  state_->faults.push_back(State::ActiveFault{std::move(fault), std::move(pattern)});
}

int FakeRegistry::FaultsLeft() const {
  base::MutexLock lock(state_->mu);
  int left = 0;
  for (const State::ActiveFault& f : state_->faults) left += std::max(0, f.rule.count);
  return left;
}

std::vector<FakeRegistry::Seen> FakeRegistry::Requests() const {
  base::MutexLock lock(state_->mu);
  // A copy, which the test can go through while new requests arrive.
  return state_->seen;
}

namespace {

// How many of seen are method (any when empty) requests matching pattern.
int countSeen(const std::vector<FakeRegistry::Seen>& seen, std::string_view method,
              const RE2& pattern) {
  // The callers hold mu during the count, since seen grows with each request.
  int n = 0;
  for (const FakeRegistry::Seen& s : seen) {
    if (!method.empty() && s.method != method) continue;
    if (RE2::PartialMatch(s.path, pattern)) ++n;
  }
  return n;
}

}  // namespace

int FakeRegistry::Count(std::string_view method, std::string_view path) const {
  RE2 pattern{std::string(path), RE2::Quiet};
  base::MutexLock lock(state_->mu);
  return countSeen(state_->seen, method, pattern);
}

bool FakeRegistry::AwaitCount(std::string_view method, std::string_view path, int n,
                              std::chrono::milliseconds timeout) const {
  RE2 pattern{std::string(path), RE2::Quiet};
  // Fixed once, so that requests which do not match wake the loop without making the wait longer.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::MutexLock lock(state_->mu);
  while (countSeen(state_->seen, method, pattern) < n) {
    if (!state_->seen_cv.WaitUntil(state_->mu, deadline)) {
      // Counted once more, as the last request may have been recorded just as the time ran out.
      return countSeen(state_->seen, method, pattern) >= n;
    }
  }
  return true;
}

int FakeRegistry::connections() const {
  base::MutexLock lock(state_->mu);
  return static_cast<int>(state_->ports.size());
}

void FakeRegistry::ClearRequests() {
  base::MutexLock lock(state_->mu);
  state_->seen.clear();
  state_->ports.clear();
  // Requests still being answered go on counting, so the new maximum starts from their number and
  // not from 0.
  state_->max_in_flight = state_->OpenInFlight();
}

int FakeRegistry::MaxInFlight() const {
  base::MutexLock lock(state_->mu);
  return state_->max_in_flight;
}

}  // namespace qob::tests::support
