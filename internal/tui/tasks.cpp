/*
 * Keeps the tasks in flight in two maps, by number and by kind, that change together. Starting a
 * task adds to both, while finishing, cancelling, replacing or leaving one goes through drop,
 * which cancels its context and removes its entries. An answer whose number is gone therefore no
 * longer counts.
 */
#include "internal/tui/tasks.hpp"

#include <iterator>
#include <utility>

namespace qob::tui {

taskSet::taskSet() = default;

taskSet::taskSet(base::Context parent) : parent_(std::move(parent)) {}

taskSet::started taskSet::start(const std::string& kind, taskOwner owner) {
  if (auto same = by_kind_.find(kind); same != by_kind_.end()) drop(tasks_.find(same->second));
  auto [ctx, cancel] = base::WithCancel(parent_);
  // Numbers count up from 1 without reuse, so a replaced task's late answer cannot match its
  // successor.
  const uint64_t id = ++last_;
  tasks_.emplace(id, task{.kind = kind, .owner = std::move(owner), .cancel = std::move(cancel)});
  by_kind_[kind] = id;
  return {.id = id, .ctx = ctx};
}

bool taskSet::finish(uint64_t id) {
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return false;
  drop(it);  // releases the finished task's context
  return true;
}

void taskSet::cancel(uint64_t id) {
  if (auto it = tasks_.find(id); it != tasks_.end()) drop(it);
}

void taskSet::leaveAllBut(const taskWhere& where) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // Taken first, because drop erases it and so invalidates that iterator.
    const auto next = std::next(it);
    const taskOwner& owner = it->second.owner;
    if ((owner.view && *owner.view != where.view) ||
        (!owner.place.empty() && !where.places.contains(owner.place))) {
      drop(it);
    }
    it = next;
  }
}

bool taskSet::running(uint64_t id) const { return tasks_.contains(id); }

void taskSet::drop(std::map<uint64_t, task>::iterator it) {
  if (it == tasks_.end()) return;
  // The entry is erased last, since its cancel function, kind and number are still read here.
  it->second.cancel();
  if (auto k = by_kind_.find(it->second.kind); k != by_kind_.end() && k->second == it->first) {
    by_kind_.erase(k);
  }
  tasks_.erase(it);
}

}  // namespace qob::tui
