#pragma once

// Cancellation, deadlines and request-scoped values for long operations.
// A Context is a cheap handle (one shared pointer) to an immutable chain of
// nodes; copies see the same state. Every member is thread-safe: a context
// may be waited on, tested and cancelled from any thread at once.
//
//   auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(20));
//   base::Context::Registration kill = ctx.OnCancel([&] { child.Kill(); });
//   ...
//   if (ctx.Err()) return base::Errorf("ping {}: {}", host, ctx.Err());
//   cancel();
//
// Cancelling a context cancels every context derived from it. Operations
// that may take long take `const Context&` as their first parameter.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <typeinfo>
#include <utility>

#include "core/base/error.hpp"

namespace qob::base {

// The error of a context that was cancelled by its cancel function.
inline const Error ErrCanceled = Sentinel("context canceled");
// The error of a context whose deadline passed.
inline const Error ErrDeadlineExceeded = Sentinel("context deadline exceeded");

class Context;

// Cancels its context (and every context derived from it) with ErrCanceled;
// later calls do nothing. Safe to call from any thread and to copy.
using CancelFunc = std::function<void()>;

namespace internal {
struct CancelState;
struct ContextNode;
// Reach the node chain for WithValue and Value.
Context AddContextValue(const Context& parent, const std::type_info& type,
                        std::shared_ptr<const void> value);
const void* FindContextValue(const Context& ctx, const std::type_info& type);
}  // namespace internal

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context (as Background()): never done, no deadline, no
  // values. Made out of line, so that every object that makes one shows it
  // (scripts/check-rules keeps such contexts out of the terminal UI).
  Context();

  // True once the context is cancelled or its deadline passed.
  bool Done() const;

  // Empty while not done; then ErrCanceled or ErrDeadlineExceeded (the first
  // reason that reached this context, possibly from an ancestor).
  Error Err() const;

  // The time after which the context is done by itself, when it has one.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done.
  void Wait() const;
  // Blocks until the context is done or the timeout passed; true when done.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // Blocks until the context is done or the time point passed; true when
  // done.
  bool WaitUntil(Clock::time_point deadline) const;

  // Unregisters a cancel callback when it goes away (see OnCancel). Move-only.
  class Registration {
   public:
    Registration() = default;
    ~Registration() { Stop(); }
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    // Unregisters the callback; when it is running on another thread, waits
    // until it has returned. After Stop the callback never runs. Stop from
    // inside the callback itself does not wait.
    void Stop();

   private:
    friend class Context;
    Registration(std::shared_ptr<internal::CancelState> state, uint64_t id)
        : state_(std::move(state)), id_(id) {}
    std::shared_ptr<internal::CancelState> state_;  // null when nothing is registered
    uint64_t id_ = 0;                               // the callback's key in state_
  };

  // Registers fn to run once when the context is done: on the thread that
  // cancels it (the timer thread for a deadline), so fn must be short and
  // must not block (kill a child, abort a transfer). When the context is
  // already done, fn runs at once on this thread. The callback stays
  // registered while the returned Registration lives; keep it alive as long
  // as what fn refers to. A background context never runs fn.
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

 private:
  friend Context internal::AddContextValue(const Context&, const std::type_info&,
                                           std::shared_ptr<const void>);
  friend const void* internal::FindContextValue(const Context&, const std::type_info&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  explicit Context(std::shared_ptr<const internal::ContextNode> node) : node_(std::move(node)) {}

  // Null for the background context.
  std::shared_ptr<const internal::ContextNode> node_;
};

// The root of every context tree.
inline Context Background() { return Context(); }

// A child of parent that is done when parent is, or when cancel is called.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// A child that is also done (ErrDeadlineExceeded) once deadline passes. A
// parent with an earlier deadline keeps its own.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline);

// WithDeadline at now + timeout.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

// A child of parent that carries value, found again by Value<T> of it and of
// every context derived from it. One value per type: a later WithValue<T>
// hides an earlier one for its descendants.
template <class T>
Context WithValue(const Context& parent, T value);

// The value of type T of the nearest context in ctx's chain that carries
// one, or null. The pointer stays valid while ctx (or a copy) lives.
template <class T>
const T* Value(const Context& ctx);

template <class T>
Context WithValue(const Context& parent, T value) {
  return internal::AddContextValue(parent, typeid(T), std::make_shared<const T>(std::move(value)));
}

template <class T>
const T* Value(const Context& ctx) {
  return static_cast<const T*>(internal::FindContextValue(ctx, typeid(T)));
}

}  // namespace qob::base
