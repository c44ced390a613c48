#pragma once

// The page bridge's session: protocol version 1 between the page in the web
// view and the program. The page posts JSON messages through the window's
// native binding (Post); the program answers by evaluating
// "window.__zorvik_recv&&window.__zorvik_recv(<message JSON>)" in the page
// through the Dispatcher. On top of that channel:
//
// - a handshake ("hello" -> "ready") gives each loaded document a new
//   generation; calls of older generations end (ErrStale) and their late
//   answers are dropped, so a reload never sees answers meant for the page
//   before it;
// - "req" carries a page-local request to the Router and its answer back,
//   whole ("res") or streamed ("res" with stream, "chunk"s, "end"), under a
//   time-out; "abort" ends a call early; "log" forwards console lines;
// - Close ends every call (ErrClosed) and waits a while for their handlers.
//
// A message is acted on only when it belongs to the current generation of
// an open session; everything else is dropped without answer.
//
// Thread safety: Post runs on the UI thread and never waits for a handler;
// each accepted request runs on a thread of its own. Delivery may happen
// from any thread; evaluation in the page only on the UI thread (inside a
// function given to Dispatch), after a second look at the session's state.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "gui/bridge/router.hpp"

namespace qob::gui::bridge {

inline constexpr int ProtocolVersion = 1;

// The causes with which a call's context ends.
inline const base::Error ErrAborted = base::Sentinel("request aborted by page");
inline const base::Error ErrTimeout = base::Sentinel("request timed out");
inline const base::Error ErrStale =
    base::Sentinel("document generation replaced (reload/navigation)");
inline const base::Error ErrClosed = base::Sentinel("session closed");

// Zero values are replaced by the defaults noted.
struct Options {
  int64_t MaxBody = 0;                             // largest request body; 8 MiB
  std::chrono::milliseconds MaxTimeout{0};         // longest life of one call; 60 s
  std::chrono::milliseconds CloseWait{0};          // how long Close waits for handlers; 5 s
  std::function<void(const std::string&)> Logf{};  // the bridge's diagnostics; discarded
  std::function<void(const std::string& level, const std::string& msg)> OnPageLog{};
  std::function<void(uint64_t generation)> OnHello{};  // after each handshake
};

// Runs functions on the UI thread and evaluates script in the page;
// implemented by the native window.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // Runs fn later on the UI thread, in submission order (or drops it when
  // the window is gone).
  virtual void Dispatch(std::function<void()> fn) = 0;
  // Evaluates script in the page; called on the UI thread only.
  virtual void Eval(const std::string& script) = 0;
};

// The page configuration written into the page before the page script.
struct PageConfig {
  std::string external{};        // "reject" (when empty) or "passthrough"
  std::string transport{};       // "native": loaded through the custom scheme
  std::string origin{};          // the app origin; omitted when empty
  int64_t defaultTimeoutMs = 0;  // omitted when 0
  int64_t handshakeTimeoutMs = 0;
  bool forwardConsole = false;  // omitted when false
  bool selftest = false;
  int64_t run = 0;
  int64_t protocolOverride = 0;  // the version the page announces instead of 1
};

// The document-start script: "window.__zorvik_config=<JSON>;\n" followed by
// the page script.
std::string InitScript(const PageConfig& cfg);

// The page script alone (the page side of the protocol).
std::string_view PageScript();

class Session;

// A new session over router, whose route table it freezes. The router is
// shared with the request threads, which may outlive the session.
std::unique_ptr<Session> NewSession(std::shared_ptr<Router> router, Options opt);

class Session {
 public:
  // Ends the session like Close, without waiting for handlers.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sets (or replaces) the dispatcher that answers reach the page through.
  void Attach(std::shared_ptr<Dispatcher> d);

  // Handles one message the page posted (raw JSON text). UI thread.
  void Post(std::string_view message);

  // Ends the session: every call ends with ErrClosed, nothing reaches the
  // page any more; waits up to CloseWait for running handlers and fails with
  // "bridge: handlers still running <wait> after close (they ignore their
  // context)" when they outlive it. A second call returns no error at once.
  base::Error Close();

  // The session's id: 16 lower-case hexadecimal digits.
  const std::string& ID() const;

  struct State;  // shared with the request threads

 private:
  friend std::unique_ptr<Session> NewSession(std::shared_ptr<Router> router, Options opt);
  explicit Session(std::shared_ptr<State> state) : s_(std::move(state)) {}
  std::shared_ptr<State> s_;
};

}  // namespace qob::gui::bridge
