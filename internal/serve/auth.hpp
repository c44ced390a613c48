#pragma once

// The access token, login and sessions of the web server. A browser proves
// knowledge of the one access token (the file "token" in the state
// directory) and gets a server-side session: an HTTP-only cookie, a session
// secret and a CSRF token. A request is the session's only with both the
// cookie and the secret (header X-Qob-Session); every changing request
// also repeats the CSRF token in the X-Qob-CSRF header. Browsers send a
// host's cookies to every port of that host, so the cookie alone would
// admit any page another local user serves on another port of 127.0.0.1;
// the secret is handed out only in the login's answer, and the page keeps
// it in storage that only its own origin can read. The cookie's name holds
// the port the browser used, so servers on two ports of one host keep
// their sessions side by side. Each session remembers the digest of the
// token it logged in with, so rotating the token ends the sessions of the
// old one. A session ends after sessionIdle without use: every
// authenticated request is use but one that says "X-Qob-Background: 1",
// which the page sends from its own timers, so a tab left open does not
// keep its session forever. Wrong tokens are counted per client address.
//
// Concurrency: one mutex guards the sessions, the failure counts and the
// cached token digest; it is never held while the token file is read or
// written, nor during a pause.

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/mutex.hpp"
#include "core/base/thread_annotations.hpp"
#include "core/base/time.hpp"
#include "webui/httpsec/httpsec.hpp"

namespace qob::serve {

// The session cookie's name, followed by "_" and the port of the request's
// Host when it names one.
inline constexpr std::string_view kSessionCookie = "qob_serve_session";
inline constexpr std::string_view kSessionHeader = "X-Qob-Session";
inline constexpr std::string_view kCSRFHeader = "X-Qob-CSRF";
// With the value "1": a request the client made on its own timer, not
// for its user. It is authenticated as any other but does not count as
// use of the session; it can only shorten its sender's own session.
inline constexpr std::string_view kBackgroundHeader = "X-Qob-Background";
inline constexpr std::size_t maxSessions = 64;
inline constexpr std::chrono::hours sessionIdle{2};
inline constexpr std::chrono::hours sessionMax{12};
inline constexpr std::size_t maxFailedLogins = 20;
inline constexpr std::chrono::minutes failedLoginWindow{5};
// Client addresses whose wrong tokens are remembered at most.
inline constexpr std::size_t kMaxFailingAddresses = 1024;
// The shortest access token accepted from the token file.
inline constexpr std::size_t kMinTokenLength = 32;

inline const base::Error errTooManyLogins =
    base::Sentinel("too many failed logins; try again in a few minutes");
inline const base::Error errWrongToken = base::Sentinel("wrong access token");

// The token file of a state directory.
std::string TokenPath(const std::string& state_dir);
// The current token, creating one when the file is missing or empty. A
// token shorter than kMinTokenLength or holding anything but printable
// ASCII without blanks is refused with a message naming "qob serve token
// --rotate".
base::Result<std::string> LoadOrCreateToken(const std::string& state_dir);
// Refuses a state directory that others could write (group or others may
// write it, or it belongs to another user than this one and root): they
// could plant a token they know, or links. A missing one passes.
base::Error CheckStateDir(const std::string& state_dir);
// Writes a new token (atomically, mode 0600 in a 0700 directory).
base::Result<std::string> RotateToken(const std::string& state_dir);
// 32 random bytes as unpadded URL-safe base64 (43 characters).
std::string randomToken();
// The name of the session cookie for a request: kSessionCookie, plus "_"
// and the port of its Host header when that has one.
std::string SessionCookieName(const httplib::Request& req);

class auth {
 public:
  struct Options {
    std::string state_dir{};
    bool secure_cookie = false;
    std::string cookie_path = "/";
    base::Clock clock{};
    // How often the token file is looked at again for a rotation.
    std::chrono::milliseconds token_recheck{1000};
  };
  explicit auth(Options options);

  // What a login hands to the page.
  struct Admitted {
    std::string csrf, secret;
  };
  // Logs req's client in with the offered token: sets the session cookie
  // and returns the new session's CSRF token and secret; errWrongToken
  // (counted for the client's address), errTooManyLogins (the address has
  // maxFailedLogins wrong tokens in the window: a further wrong one is
  // answered at once and not counted; the right token still gets through),
  // or a token-file error. Nothing waits.
  base::Result<Admitted> login(httplib::Response& res, const httplib::Request& req,
                               const std::string& token);
  // Ends the request's session (if any) and clears the cookie.
  void logout(httplib::Response& res, const httplib::Request& req);
  // The CSRF token of the live session whose cookie and secret the request
  // carries; marks it used unless the request is a background one
  // (kBackgroundHeader).
  std::optional<std::string> session(const httplib::Request& req);
  // Whether the request carries a live session's cookie and secret; does
  // not mark it used.
  bool authenticated(const httplib::Request& req);
  // The guard of every API route but health, session and login: 401
  // "log in first" without a live session's cookie and secret, 403 "csrf"
  // for a changing request without the session's X-Qob-CSRF header.
  webui::httpsec::Handler require(webui::httpsec::Handler next);

  // The three session routes: "GET /api/session", "POST /api/login" (a
  // wrong token answered after wrong_pause; the only answer that holds the
  // session secret) and "POST /api/logout" (to be put behind require).
  // scope and version are shown to a logged-in page.
  struct Facts {
    std::string scope, version;
    std::chrono::milliseconds wrong_pause{300};
  };
  webui::httpsec::Handler handleSession(Facts facts);
  webui::httpsec::Handler handleLogin(Facts facts);
  webui::httpsec::Handler handleLogout();

  // How many client addresses have wrong tokens remembered.
  std::size_t failingAddresses();

 private:
  struct Session {
    std::string csrf;
    std::string secret;        // what the page sends in X-Qob-Session
    std::string token_digest;  // SHA-256 of the token it logged in with
    base::Time created, seen;
  };
  void expireLocked(const base::Time& now) QOB_REQUIRES(mu_);
  using Sessions = std::map<std::string, Session>;
  // The live session whose cookie and secret req carries, or end(); each
  // cookie of the session's name is tried, so that one another page
  // planted (which the browser may send first) hides nothing. A session of
  // a token rotated away (digest is the current one's) ends.
  Sessions::iterator liveLocked(const httplib::Request& req, const std::string& digest,
                                const base::Time& now) QOB_REQUIRES(mu_);
  // Forgets the wrong tokens of every address that are out of the window.
  void dropExpiredLocked(const base::Time& now) QOB_REQUIRES(mu_);
  // Counts a wrong token of addr, making room when kMaxFailingAddresses
  // addresses are remembered.
  void countFailureLocked(const std::string& addr, const base::Time& now) QOB_REQUIRES(mu_);
  // The digest of the current token, the file looked at again when it
  // changed (identity, size, time), at most once per token_recheck.
  std::string currentDigest();
  // Caches digest as the current token's, with the file as it is now.
  void remember(const std::string& digest);
  std::string cookie(const httplib::Request& req, const std::string& value, int max_age) const;

  const Options options_;
  base::Mutex mu_;
  Sessions sessions_ QOB_GUARDED_BY(mu_);
  // The times of recent wrong tokens by client address, oldest first; no
  // empty list is kept.
  std::map<std::string, std::vector<base::Time>> failures_ QOB_GUARDED_BY(mu_);
  // The cached token digest and what the file looked like then.
  std::string digest_ QOB_GUARDED_BY(mu_);
  struct stat file_ QOB_GUARDED_BY(mu_) {};
  std::chrono::steady_clock::time_point checked_ QOB_GUARDED_BY(mu_){};
};

}  // namespace qob::serve
