#pragma once

// The owners of the UI's background work. Every command that waits on a
// registry, a file or a rendering is a task: it has a kind, and a newer
// task of the same kind replaces the one in flight (cancels it, and its
// answer no longer counts); and it has an owner, the place of the UI its
// answer is for (a view, a place within the views such as a browse level
// or a topic, or the UI as a whole), and is cancelled once the user has
// left its owner. One rule for every task: the model asks it after each
// message (taskSet::leaveAllBut). Touched by the loop only, like the model.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/base/context.hpp"

namespace qob::tui {

// Where a task's answer is shown: a view (none for any view) and a place
// (empty for anywhere in it). A task for the UI as a whole has neither.
struct taskOwner {
  std::optional<int> view{};  // a viewKind
  std::string place{};

  friend bool operator==(const taskOwner&, const taskOwner&) = default;
};

// Where the user is: the view shown and the places in effect.
struct taskWhere {
  int view = 0;
  std::set<std::string> places{};
};

class taskSet {
 public:
  // Tasks run with children of parent, the UI's context. Both are made in
  // tasks.cpp, which alone makes the contexts of the UI's background work
  // (scripts/check-rules, rule "tui-tasks"); a default-made set's tasks run
  // until they are replaced, cancelled or left.
  taskSet();
  explicit taskSet(base::Context parent);

  // A task started: its number, which its answer carries, and its context
  // (a child of the parent given), which its command must run with.
  struct started {
    uint64_t id = 0;
    base::Context ctx{};
  };

  // Starts a task of kind for owner, cancelling the one of that kind in
  // flight.
  started start(const std::string& kind, taskOwner owner);
  // Takes the answer of task id: true when it is in flight (not replaced
  // nor cancelled), and then it is done.
  bool finish(uint64_t id);
  // Cancels task id, if it is in flight.
  void cancel(uint64_t id);
  // Cancels every task whose owner the user has left: its view is not
  // the one shown, or its place is not among those in effect.
  void leaveAllBut(const taskWhere& where);
  // Whether task id is in flight.
  bool running(uint64_t id) const;

 private:
  struct task {
    std::string kind;
    taskOwner owner;
    base::CancelFunc cancel;
  };
  void drop(std::map<uint64_t, task>::iterator it);

  base::Context parent_{};
  std::map<uint64_t, task> tasks_;           // in flight, by number
  std::map<std::string, uint64_t> by_kind_;  // the task in flight of each kind
  uint64_t last_ = 0;                        // the number of the last task started
};

}  // namespace qob::tui
