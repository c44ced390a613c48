#pragma once

// The body of one custom-scheme response as a GInputStream that the program
// feeds while WebKit reads it: Push appends bytes, End ends the body, Fail
// makes the next read fail. WebKit reads asynchronously; a read that finds
// nothing waits for the next Push, End or Fail.
//
// Main thread only, like WebKit itself.

#include <gio/gio.h>

#include <functional>
#include <string>

namespace qob::gui::webkitgtk {

struct TaskStream {
  GInputStream parent;
  struct state* st;

  // A new stream (one reference, the caller's). on_stop runs once when the
  // reader gives up before the end: a cancelled read or an early close.
  static TaskStream* New(std::function<void()> on_stop);
  void Push(std::string bytes);
  void End();
  void Fail(const std::string& message);
};

}  // namespace qob::gui::webkitgtk
