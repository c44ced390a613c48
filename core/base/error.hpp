#pragma once

// Error values. An Error is empty when there is no error; otherwise it holds
// a message, the errors it wraps (one for a wrapped error, several for a
// joined one) and an optional typed payload that callers find with As<T>.
// Errors are immutable and cheap to copy (one shared pointer); they are safe
// to share between threads.
//
//   base::Error err = Step();
//   if (err) return base::Errorf("pull {}: {}", ref, err);  // wraps err
//   if (base::Is(err, ErrNotFound)) ...                       // walks the chain

#include <fmt/format.h>

#include <concepts>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace qob::base {

class [[nodiscard]] Error;
template <class T>
Error WithPayload(std::string message, T payload, std::vector<Error> causes);
template <class T>
const T* As(const Error& err);

// Marked [[nodiscard]]: a caller that drops an error unseen does not
// compile (the build treats warnings as errors); one that means to ignore
// it says so with a cast to void.
class [[nodiscard]] Error {
 public:
  // The empty error: no error.
  Error() = default;

  // True when this is an error.
  explicit operator bool() const { return rep_ != nullptr; }

  // The whole text; empty for no error.
  const std::string& message() const;

  // The errors this one wraps, outermost first; empty when it wraps none.
  const std::vector<Error>& Unwrap() const;

  // Identity: two errors are equal when they are the same value or copies
  // of it (as a sentinel and the copy returned by a function).
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    const std::type_info* payload_type = nullptr;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  friend Error NewError(std::string message, std::vector<Error> causes);
  template <class T>
  friend Error WithPayload(std::string message, T payload, std::vector<Error> causes);
  template <class T>
  friend const T* As(const Error& err);

  // Null for no error.
  std::shared_ptr<const Rep> rep_;
};

// The value of an operation that may fail, or its error: std::expected with
// an Error, and like Error a value the caller must look at. A class rather
// than an alias because an alias cannot carry [[nodiscard]].
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): a plain expected converts.
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}

  // The comparisons of std::expected, spelled out for Result: found through
  // the base class, its comparison with a value would take a Result for the
  // value. Equal when both hold equal values or the same error, or when this
  // holds a value equal to v.
  friend bool operator==(const Result& a, const Result& b) { return Base(a) == Base(b); }
  template <class U>
  requires(!std::derived_from<U, std::expected<T, Error>>) friend bool operator==(const Result& a,
                                                                                  const U& v) {
    return Base(a) == v;
  }

 private:
  static const std::expected<T, Error>& Base(const Result& r) { return r; }
};

// An error with the message and the given wrapped causes (empty ones are
// dropped).
Error NewError(std::string message, std::vector<Error> causes = {});

// An error with a fixed message that callers test for with Is; declare it as
// `inline const base::Error ErrX = base::Sentinel("...")`.
inline Error Sentinel(std::string message) { return NewError(std::move(message)); }

// An error carrying a typed payload, found again by As<T> anywhere in a
// chain that wraps it.
template <class T>
Error WithPayload(std::string message, T payload, std::vector<Error> causes) {
  auto rep = std::make_shared<Error::Rep>();
  rep->message = std::move(message);
  for (auto& c : causes) {
    if (c) rep->causes.push_back(std::move(c));
  }
  rep->payload = std::make_shared<const T>(std::move(payload));
  rep->payload_type = &typeid(T);
  return Error(std::move(rep));
}
// As above, wrapping no cause. An overload rather than a default argument
// of the declaration above, where Error is still incomplete (clang rejects
// that default).
template <class T>
Error WithPayload(std::string message, T payload) {
  return WithPayload(std::move(message), std::move(payload), {});
}

// The errors joined into one whose message is their messages separated by
// line feeds, and which wraps each of them. Empty errors are dropped; the
// result is empty when nothing is left.
Error Join(std::vector<Error> errs);

// True when err or any error it wraps (depth-first, in the order listed) is
// target. Is(err, Error{}) is true only for the empty err.
bool Is(const Error& err, const Error& target);

// The payload of type T of the first error in err's chain (depth-first) that
// carries one, or null. The pointer stays valid while err lives.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (err.rep_->payload_type != nullptr && *err.rep_->payload_type == typeid(T)) {
    return static_cast<const T*>(err.rep_->payload.get());
  }
  for (const Error& cause : err.rep_->causes) {
    if (const T* found = As<T>(cause)) return found;
  }
  return nullptr;
}

namespace internal {
inline void CollectCause(std::vector<Error>& causes, const Error& err) {
  if (err) causes.push_back(err);
}
template <class T>
void CollectCause(std::vector<Error>&, const T&) {}
}  // namespace internal

// Formats a message with fmt syntax. Every Error argument prints its message
// and becomes a wrapped cause (the "%w" of a message format), so
// Errorf("pull {}: {}", ref, err) keeps err reachable by Is and As.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (internal::CollectCause(causes, args), ...);
  return NewError(fmt::format(format, std::forward<Args>(args)...), std::move(causes));
}

}  // namespace qob::base

// An Error prints as its message, or "<nil>" when empty.
template <>
struct fmt::formatter<qob::base::Error> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const qob::base::Error& err, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(
        err ? std::string_view(err.message()) : std::string_view("<nil>"), ctx);
  }
};
