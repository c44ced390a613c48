// The task set's one rule: a newer task of a kind replaces the one in
// flight, leaving a task's owner cancels it, and only a task in flight is
// answered.

#include "internal/tui/tasks.hpp"

#include <gtest/gtest.h>

namespace qob::tui {
namespace {

TEST(TaskSet, ANewerTaskOfItsKindReplacesIt) {
  taskSet tasks(base::Background());
  const taskSet::started first = tasks.start("check", {});
  const taskSet::started other = tasks.start("listing", {});
  const taskSet::started second = tasks.start("check", {});
  EXPECT_TRUE(first.ctx.Done());
  EXPECT_FALSE(tasks.finish(first.id)) << "a replaced task's answer counts";
  EXPECT_FALSE(other.ctx.Done());
  EXPECT_TRUE(tasks.finish(second.id));
  EXPECT_TRUE(second.ctx.Done()) << "a finished task keeps its context";
  EXPECT_FALSE(tasks.finish(second.id)) << "answered twice";
}

TEST(TaskSet, LeavingAnOwnerCancelsItsTasks) {
  struct Case {
    std::string name;
    taskOwner owner;
    taskWhere where;
    bool left;
  };
  const std::vector<Case> cases = {
      {"the UI's, anywhere", {}, {.view = 2}, false},
      {"a view's, shown", {.view = 3}, {.view = 3}, false},
      {"a view's, another shown", {.view = 3}, {.view = 1}, true},
      {"a place's, in effect", {.place = "level:a"}, {.view = 1, .places = {"level:a"}}, false},
      {"a place's, left", {.place = "level:a"}, {.view = 1, .places = {"level:b"}}, true},
      {"a place in a view, the view left",
       {.view = 1, .place = "level:a"},
       {.view = 0, .places = {"level:a"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    taskSet tasks(base::Background());
    const taskSet::started t = tasks.start("kind", c.owner);
    tasks.leaveAllBut(c.where);
    EXPECT_EQ(t.ctx.Done(), c.left);
    EXPECT_EQ(tasks.running(t.id), !c.left);
    // The kind is free again: a new task of it starts in flight.
    const taskSet::started next = tasks.start("kind", c.owner);
    EXPECT_TRUE(tasks.running(next.id));
  }
}

TEST(TaskSet, ACancelledTaskIsAnsweredNoMore) {
  taskSet tasks(base::Background());
  const taskSet::started t = tasks.start("describe a", {});
  tasks.cancel(t.id);
  EXPECT_TRUE(t.ctx.Done());
  EXPECT_FALSE(tasks.running(t.id));
  EXPECT_FALSE(tasks.finish(t.id));
}

}  // namespace
}  // namespace qob::tui
