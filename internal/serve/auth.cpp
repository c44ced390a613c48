/*
 * Guards the web server with one access token kept in a file of the state directory. A login
 * trades that token for a session made of a cookie id, a secret the client sends in a header, and
 * a CSRF token for requests that change something. Sessions, counted login failures and the digest
 * of the current token live in memory under one mutex. Methods whose names end in Locked expect it
 * to be held, so the digest, whose lookup takes the mutex itself, has to be fetched before
 * locking.
 */
#include "internal/serve/auth.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/authority.hpp"
#include "core/base/base64/base64.hpp"
#include "core/base/fs.hpp"
#include "core/base/hash.hpp"
#include "core/base/json.hpp"
#include "core/base/random.hpp"
#include "core/base/root.hpp"
#include "core/base/unicode.hpp"
#include "internal/serve/answers.hpp"
#include "webui/layout.hpp"

namespace qob::serve {
namespace {

// Accepts 0x21 to 0x7e, so a blank inside a token is refused. Bytes above 0x7f fail whether char
// is signed (negative, so below 0x20) or unsigned.
bool ValidToken(std::string_view token) {
  return token.size() >= kMinTokenLength &&
         std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// Tokens are kept in memory and compared as digests. These have one fixed length, whatever the
// length of the text a client sends.
std::string Digest(std::string_view token) { return base::SHA256Hex(token); }

}  // namespace

// The file name must stay the same as the one RotateToken writes.
std::string TokenPath(const std::string& state_dir) { return state_dir + "/token"; }

// 32 random bytes are 256 bits, which makes 43 characters of unpadded URL-safe base64. They need
// no quoting in a cookie or header. Also used for session ids, secrets and CSRF tokens.
std::string randomToken() {
  return base::base64::Encode(base::RandomBytes(32), base::base64::Variant::kURLRaw);
}

// The owner must be this user or root, and neither group nor others may write: mode 0755 passes,
// while 0775 fails because 0775 & 022 is 020. Reading by others is not refused here, as the token
// file has its own mode.
base::Error CheckStateDir(const std::string& state_dir) {
  struct stat st {};
  if (::stat(state_dir.c_str(), &st) != 0) {
    // A missing one is made (private) when the token is written.
    if (errno == ENOENT) return {};
    return base::Errorf("stat {}: {}", state_dir, std::strerror(errno));
  }
  // Whoever may write the directory may plant a token they know, or links.
  if (!S_ISDIR(st.st_mode) || (st.st_uid != ::geteuid() && st.st_uid != 0) ||
      (st.st_mode & 022) != 0) {
    return base::Errorf(
        "the state directory {} is not private (owner uid {}, mode {:04o}): it must be a "
        "directory of this user that only its owner can write (chmod 700)",
        state_dir, st.st_uid, st.st_mode & 07777);
  }
  return {};
}

// Creates the directory first and checks it afterwards, because the check accepts a missing
// directory and would say nothing about one that already existed.
base::Result<std::string> RotateToken(const std::string& state_dir) {
  base::Result<base::fs::Root> root = base::fs::Root::Create(state_dir, 0700);
  if (!root) return std::unexpected(root.error());
  if (base::Error err = CheckStateDir(state_dir)) return std::unexpected(err);
  std::string token = randomToken();
  // Replaced atomically, so a server reading the file at that moment gets the old token or the new
  // one, not a part. The newline is trimmed again on reading.
  if (base::Error err = root->WriteFileAtomic("token", token + "\n", ".token.tmp*", 0600)) {
    return std::unexpected(err);
  }
  return token;
}

base::Result<std::string> LoadOrCreateToken(const std::string& state_dir) {
  if (base::Error err = CheckStateDir(state_dir)) return std::unexpected(err);
  // With O_NOFOLLOW a symbolic link in place of the token file fails to open. That is not the
  // "does not exist" case, so it is reported and not replaced.
  auto text = base::fs::ReadFile(TokenPath(state_dir), O_NOFOLLOW);
  if (!text) {
    if (base::fs::IsNotExist(text.error())) return RotateToken(state_dir);
    return std::unexpected(text.error());
  }
  std::string token(base::TrimSpace(*text));
  // A blank file counts as a missing one and gets a new token.
  if (token.empty()) return RotateToken(state_dir);
  // A hand-written short or odd token would protect the whole store.
  if (!ValidToken(token)) {
    return std::unexpected(base::Errorf(
        "the access token in {} is shorter than {} characters or holds characters other than "
        "printable ASCII; make a new one with \"qob serve token --rotate\"",
        TokenPath(state_dir), kMinTokenLength));
  }
  return token;
}

auth::auth(Options options) : options_(std::move(options)) {}

// Browsers do not separate cookies by port, so the port is put into the name: two servers on one
// host would otherwise overwrite each other's session. "localhost:8080" gives the suffix "_8080".
// The header comes from the client, so just one to five digits are taken over; anything else gives
// the plain name.
std::string SessionCookieName(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  base::Result<base::HostPort> split = base::SplitHostPort(host);
  if (!split) return std::string(kSessionCookie);
  std::string port(split->port);
  bool digits = !port.empty() && port.size() <= 5 &&
                std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits ? std::string(kSessionCookie) + "_" + port : std::string(kSessionCookie);
}

// Both login and logout build the cookie here, since a browser replaces one only if its name and
// path agree. A max_age of 0 makes it drop the cookie.
std::string auth::cookie(const httplib::Request& req, const std::string& value, int max_age) const {
  std::string c = SessionCookieName(req) + "=" + value + "; Path=" + options_.cookie_path +
                  "; Max-Age=" + std::to_string(max_age) + "; HttpOnly";
  if (options_.secure_cookie) c += "; Secure";
  return c + "; SameSite=Strict";
}

// A session ends by whichever limit comes first: sessionIdle since it was last seen or sessionMax
// since it was made. Use extends just the first.
void auth::expireLocked(const base::Time& now) {
  std::erase_if(sessions_, [&now](const auto& entry) {
    const Session& s = entry.second;
    return now.Sub(s.seen) > sessionIdle || now.Sub(s.created) > sessionMax;
  });
}

void auth::remember(const std::string& digest) {
  struct stat st {};
  bool known = ::stat(TokenPath(options_.state_dir).c_str(), &st) == 0;
  base::MutexLock lock(mu_);
  digest_ = digest;
  // If the file could not be examined, a zeroed record is stored; it should match no real file, so
  // the next recheck reads the token again.
  file_ = known ? st : (struct stat){};
  checked_ = std::chrono::steady_clock::now();
}

// Finds the current token's digest with as little file access as possible: within token_recheck
// the remembered one is returned, after that the file is examined, and its text is read just if it
// looks changed. mu_ must not be held by the caller.
std::string auth::currentDigest() {
  auto now = std::chrono::steady_clock::now();
  {
    base::MutexLock lock(mu_);
    if (!digest_.empty() && now - checked_ < options_.token_recheck) return digest_;
  }
  // The file's identity, size and time stand for its text: a rotation
  // changes one of them, and the file is not read on every request.
  struct stat st {};
  bool same = false;
  if (::stat(TokenPath(options_.state_dir).c_str(), &st) == 0) {
    base::MutexLock lock(mu_);
    same = !digest_.empty() && st.st_dev == file_.st_dev && st.st_ino == file_.st_ino &&
           st.st_size == file_.st_size && st.st_mtim.tv_sec == file_.st_mtim.tv_sec &&
           st.st_mtim.tv_nsec == file_.st_mtim.tv_nsec;
  }
  if (!same) {
    // An unreadable file keeps what was known.
    if (auto token = LoadOrCreateToken(options_.state_dir)) remember(Digest(*token));
  }
  base::MutexLock lock(mu_);
  // Moved on even if the load failed, so an unreadable file is tried again after the next interval
  // and not on each request.
  checked_ = now;
  return digest_;
}

// Addresses left without recent failures are removed, so the map's size counts those that still
// matter, and countFailureLocked can rely on back() finding an entry.
void auth::dropExpiredLocked(const base::Time& now) {
  for (auto it = failures_.begin(); it != failures_.end();) {
    std::erase_if(it->second,
                  [&now](const base::Time& t) { return now.Sub(t) >= failedLoginWindow; });
    it = it->second.empty() ? failures_.erase(it) : std::next(it);
  }
}

void auth::countFailureLocked(const std::string& addr, const base::Time& now) {
  // An address already in the map needs no new room, so eviction is for newcomers at the limit.
  if (!failures_.contains(addr) && failures_.size() >= kMaxFailingAddresses) {
    // The address with the fewest wrong tokens, the longest ago, goes: a
    // throttled one stays throttled while new addresses keep coming.
    auto fewest =
        std::min_element(failures_.begin(), failures_.end(), [](const auto& a, const auto& b) {
          // With one failure against five, the address with one is dropped; on equal counts, the
          // one whose latest failure is older.
          if (a.second.size() != b.second.size()) return a.second.size() < b.second.size();
          return a.second.back() < b.second.back();
        });
    failures_.erase(fewest);
  }
  failures_[addr].push_back(now);
}

std::size_t auth::failingAddresses() {
  base::MutexLock lock(mu_);
  return failures_.size();
}

base::Result<auth::Admitted> auth::login(httplib::Response& res, const httplib::Request& req,
                                         const std::string& token) {
  const std::string& addr = req.remote_addr;
  base::Time now = options_.clock.Now();
  // Decided before the token is compared but applied after a mismatch, so that the right token
  // still gets in.
  bool throttled = false;
  {
    base::MutexLock lock(mu_);
    dropExpiredLocked(now);
    auto it = failures_.find(addr);
    throttled = it != failures_.end() && it->second.size() >= maxFailedLogins;
  }
  // Reads the file itself and does not rely on currentDigest, so a rotated token works for login
  // at once, without waiting for the recheck interval.
  auto current = LoadOrCreateToken(options_.state_dir);
  if (!current) return std::unexpected(current.error());
  std::string digest = Digest(*current);
  remember(digest);
  bool match = !token.empty() && base::ConstantTimeEqual(Digest(token), digest);
  if (!match) {
    // A throttled address is answered at once and its attempt not counted;
    // only the right token gets through it, so the owner is not locked out.
    if (throttled) return std::unexpected(errTooManyLogins);
    base::MutexLock lock(mu_);
    countFailureLocked(addr, now);
    return std::unexpected(errWrongToken);
  }
  std::string id = randomToken();
  // The id goes into the cookie and the secret into the answer's body, so the cookie by itself
  // does not make a session usable.
  Admitted admitted{.csrf = randomToken(), .secret = randomToken()};
  {
    base::MutexLock lock(mu_);
    // Expired sessions go first, so a live one is not pushed out while a dead one takes up room.
    expireLocked(now);
    // A login always gets a session: the oldest one makes room.
    if (sessions_.size() >= maxSessions) {
      auto oldest = std::min_element(
          sessions_.begin(), sessions_.end(),
          [](const auto& a, const auto& b) { return a.second.created < b.second.created; });
      sessions_.erase(oldest);
    }
    // The session remembers the digest of the token it was opened with, which is how a later
    // rotation ends it.
    sessions_[id] = Session{admitted.csrf, admitted.secret, digest, now, now};
  }
  res.set_header("Set-Cookie",
                 cookie(req, id, static_cast<int>(std::chrono::seconds(sessionMax).count())));
  return admitted;
}

// Ends the session if the request proves it with cookie and secret. The cookie is cleared either
// way.
void auth::logout(httplib::Response& res, const httplib::Request& req) {
  std::string digest = currentDigest();
  base::Time now = options_.clock.Now();
  {
    base::MutexLock lock(mu_);
    if (auto it = liveLocked(req, digest, now); it != sessions_.end()) sessions_.erase(it);
  }
  res.set_header("Set-Cookie", cookie(req, "", 0));
}

// Finds the session that a request proves, or end(). Needs mu_ held, and the iterator is good just
// as long as it is. Drops expired sessions and those of an older token on the way.
auth::Sessions::iterator auth::liveLocked(const httplib::Request& req, const std::string& digest,
                                          const base::Time& now) {
  std::string secret = req.get_header_value(std::string(kSessionHeader));
  if (secret.empty()) return sessions_.end();
  expireLocked(now);
  // A request may carry several cookies of this name, for example from different paths, so a stale
  // one must not hide a good one.
  for (const std::string& id : webui::RequestCookies(req, SessionCookieName(req))) {
    auto it = sessions_.find(id);
    if (id.empty() || it == sessions_.end()) continue;
    // A session of a token that was rotated away ends here.
    if (!base::ConstantTimeEqual(it->second.token_digest, digest)) {
      sessions_.erase(it);
      continue;
    }
    // A wrong secret leaves the session alone: the cookie alone must not be
    // enough to end it either.
    if (base::ConstantTimeEqual(it->second.secret, secret)) return it;
  }
  return sessions_.end();
}

// Returns a copy of the CSRF token, so the caller needs no lock, and marks the session as used,
// which puts off its idle end.
std::optional<std::string> auth::session(const httplib::Request& req) {
  std::string digest = currentDigest();
  base::Time now = options_.clock.Now();
  base::MutexLock lock(mu_);
  auto it = liveLocked(req, digest, now);
  if (it == sessions_.end()) return std::nullopt;
  // A timer's poll proves the session but is no sign of its user.
  if (req.get_header_value(std::string(kBackgroundHeader)) != "1") it->second.seen = now;
  return it->second.csrf;
}

// The same proof as session(), but it leaves the idle time alone.
bool auth::authenticated(const httplib::Request& req) {
  std::string digest = currentDigest();
  base::Time now = options_.clock.Now();
  base::MutexLock lock(mu_);
  return liveLocked(req, digest, now) != sessions_.end();
}

// Wraps a handler so that it runs just for a proven session. The returned handler holds a plain
// pointer to this object, which must outlive it.
webui::httpsec::Handler auth::require(webui::httpsec::Handler next) {
  return [this, next = std::move(next)](const httplib::Request& req, httplib::Response& res) {
    auto csrf = session(req);
    if (!csrf) {
      writeErrorKind(res, 401, "unauthenticated", "log in first");
      return;
    }
    // GET and HEAD need no CSRF token, so routes with those methods must not change anything on a
    // client's behalf. For other methods the header must equal the session's token.
    if (req.method != "GET" && req.method != "HEAD") {
      std::string sent = req.get_header_value(std::string(kCSRFHeader));
      if (sent.empty() || !base::ConstantTimeEqual(sent, *csrf)) {
        writeErrorKind(res, 403, "csrf", "missing or wrong X-Qob-CSRF header (reload the page)");
        return;
      }
    }
    next(req, res);
  };
}

namespace {

// Leaves out the session secret, as handleSession sends this state again and again.
base::json::Value SessionState(const std::string& csrf, const auth::Facts& facts) {
  return {
      {"authenticated", true}, {"csrf", csrf}, {"scope", facts.scope}, {"version", facts.version}};
}

// The login's answer: the session state and, this once, the secret.
base::json::Value LoginState(const auth::Admitted& admitted, const auth::Facts& facts) {
  base::json::Value state = SessionState(admitted.csrf, facts);
  state["session"] = admitted.secret;
  return state;
}

}  // namespace

// Having no session is a normal answer here, 200 with "authenticated" false, so a page can ask
// before anyone has logged in.
webui::httpsec::Handler auth::handleSession(Facts facts) {
  return [this, facts = std::move(facts)](const httplib::Request& req, httplib::Response& res) {
    auto csrf = session(req);
    writeJSON(res, 200,
              csrf ? SessionState(*csrf, facts) : base::json::Value{{"authenticated", false}});
  };
}

webui::httpsec::Handler auth::handleLogin(Facts facts) {
  return [this, facts = std::move(facts)](const httplib::Request& req, httplib::Response& res) {
    std::string token;
    if (!readJSON(res, req, {"token"}, [&token](const base::json::Value& body) {
          return base::json::Field(body, "token", token);
        })) {
      return;
    }
    // Trimmed as the file's text is, so a token pasted with a newline still matches.
    auto admitted = login(res, req, std::string(base::TrimSpace(token)));
    if (admitted) {
      writeJSON(res, 200, LoginState(*admitted, facts));
    } else if (base::Is(admitted.error(), errTooManyLogins)) {
      writeErrorKind(res, 429, "throttled", errTooManyLogins.message());
    } else if (base::Is(admitted.error(), errWrongToken)) {
      // Slows down guessing. The pause holds up this request's thread but no lock, so other
      // requests go on; a throttled address is answered without it.
      std::this_thread::sleep_for(facts.wrong_pause);
      writeErrorKind(res, 401, "unauthenticated",
                     "wrong access token (see \"qob serve token\" on the host)");
    } else {
      writeError(res, admitted.error());
    }
  };
}

webui::httpsec::Handler auth::handleLogout() {
  return [this](const httplib::Request& req, httplib::Response& res) {
    logout(res, req);
    writeJSON(res, 200, base::json::Value{{"ok", true}});
  };
}

}  // namespace qob::serve
