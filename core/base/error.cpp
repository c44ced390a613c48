/*
 * Builds error trees and searches them: Join gathers the non-empty inputs and hands them to
 * NewError, which fills a Rep before sharing it as const, and Is recurses through the causes.
 */
#include "core/base/error.hpp"

namespace qob::base {

const std::string& Error::message() const {
  // Static, so the reference returned for an empty error outlives the call.
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

const std::vector<Error>& Error::Unwrap() const {
  static const std::vector<Error> kNone;
  return rep_ ? rep_->causes : kNone;
}

Error NewError(std::string message, std::vector<Error> causes) {
  auto rep = std::make_shared<Error::Rep>();
  rep->message = std::move(message);
  for (auto& c : causes) {
    if (c) rep->causes.push_back(std::move(c));
  }
  return Error(std::move(rep));
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  std::string message;
  for (auto& e : errs) {
    if (!e) continue;
    // Tests kept rather than message, so a first error with empty text still gets its separator.
    if (!kept.empty()) message += '\n';
    message += e.message();
    kept.push_back(std::move(e));
  }
  if (kept.empty()) return Error();
  return NewError(std::move(message), std::move(kept));
}

bool Is(const Error& err, const Error& target) {
  if (err == target) return true;
  for (const Error& cause : err.Unwrap()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

}  // namespace qob::base
