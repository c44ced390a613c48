#pragma once

// Partial<T>: a result that carries its value even when it carries an error
// too, for operations that do part of their work before they fail (a sweep
// that removed some files, a run that wrote some of its output). Unlike
// Result<T>, the value is meaningful with the error. It is an aggregate, so
//
//   auto [report, err] = store::GC(...);
//   return {report, err};
//
// read and build it; ignoring one is a warning, as ignoring an Error is.

#include "core/base/error.hpp"

namespace qob::base {

template <class T>
struct [[nodiscard]] Partial {
  T value{};
  Error error;
};

}  // namespace qob::base
