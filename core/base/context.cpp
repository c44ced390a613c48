#include "core/base/context.hpp"

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "core/base/mutex.hpp"

namespace qob::base {
namespace internal {

using Clock = Context::Clock;

// The cancellation state of one WithCancel/WithDeadline context.
struct CancelState {
  ~CancelState();

  // Marks the state done with reason (first reason wins), cancels the
  // children and runs the callbacks on this thread.
  void Cancel(const Error& reason);
  // Forgets a child that went away or was cancelled by itself.
  void RemoveChild(uint64_t id);
  // Takes the first callback out and marks it running on this thread;
  // nullopt when none is left.
  std::optional<std::function<void()>> TakeCallback() QOB_EXCLUDES(mu);

  // Set before the state is shared, then read-only.
  std::shared_ptr<CancelState> parent;  // null under the background context
  uint64_t id_in_parent = 0;            // key in parent->children
  std::optional<Clock::time_point> deadline;

  std::atomic<bool> done{false};  // mirrors err != empty for a lock-free Done()
  Mutex mu;
  CondVar cv;  // signalled on done and when a callback returns
  Error err QOB_GUARDED_BY(mu);
  std::map<uint64_t, std::weak_ptr<CancelState>> children QOB_GUARDED_BY(mu);
  // In registration order.
  std::map<uint64_t, std::function<void()>> callbacks QOB_GUARDED_BY(mu);
  uint64_t next_id QOB_GUARDED_BY(mu) = 1;
  // The id of the callback running now, 0 for none.
  uint64_t running_callback QOB_GUARDED_BY(mu) = 0;
  std::thread::id running_thread QOB_GUARDED_BY(mu);
  // The pending deadline in the timer, 0 for none.
  uint64_t timer_id QOB_GUARDED_BY(mu) = 0;
};

// One node of a context chain: a cancel state and/or a value.
struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<CancelState> cancel;  // the nearest cancel state; null: never done
  const std::type_info* value_type = nullptr;
  std::shared_ptr<const void> value;
};

namespace {

// Stays true while the timer below exists; trivially destructible, so it is
// safe to read during static destruction.
std::atomic<bool> timer_alive{false};

// The process's single deadline thread: it cancels each deadline context
// when its time comes. Started with the first deadline.
class Timer {
 public:
  Timer() { timer_alive = true; }
  ~Timer() {
    timer_alive = false;
    {
      MutexLock lock(mu_);
      stop_ = true;
    }
    cv_.NotifyAll();
    if (!thread_.joinable()) return;
    // At exit the last callback may be the one calling exit.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  uint64_t Add(Clock::time_point when, std::weak_ptr<CancelState> state) {
    MutexLock lock(mu_);
    const uint64_t id = next_id_++;
    queue_.emplace(std::make_pair(when, id), std::move(state));
    when_.emplace(id, when);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    cv_.NotifyAll();
    return id;
  }

  void Remove(uint64_t id) {
    MutexLock lock(mu_);
    auto it = when_.find(id);
    if (it == when_.end()) return;
    queue_.erase(std::make_pair(it->second, id));
    when_.erase(it);
  }

 private:
  void Run() {
    while (std::optional<std::weak_ptr<CancelState>> due = NextDue()) {
      // The state may die here with the last reference; its destructor
      // takes mu_, which is not held now.
      if (std::shared_ptr<CancelState> state = due->lock()) state->Cancel(ErrDeadlineExceeded);
    }
  }

  // Waits for the first deadline to come and takes it out of the queue;
  // nullopt once the timer stops.
  std::optional<std::weak_ptr<CancelState>> NextDue() QOB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      auto first = queue_.begin();
      const Clock::time_point when = first->first.first;
      if (Clock::now() < when) {
        cv_.WaitUntil(mu_, when);
        continue;
      }
      std::weak_ptr<CancelState> due = std::move(first->second);
      when_.erase(first->first.second);
      queue_.erase(first);
      return due;
    }
    return std::nullopt;
  }

  Mutex mu_;
  CondVar cv_;  // signalled on Add and stop
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<CancelState>> queue_
      QOB_GUARDED_BY(mu_);
  std::map<uint64_t, Clock::time_point> when_ QOB_GUARDED_BY(mu_);  // id -> its key in queue_
  uint64_t next_id_ QOB_GUARDED_BY(mu_) = 1;
  bool stop_ QOB_GUARDED_BY(mu_) = false;
  std::thread thread_ QOB_GUARDED_BY(mu_);  // started by the first Add
};

Timer& TheTimer() {
  static Timer timer;
  return timer;
}

void RemoveFromTimer(uint64_t id) {
  if (id != 0 && timer_alive) TheTimer().Remove(id);
}

}  // namespace

CancelState::~CancelState() {
  if (parent) parent->RemoveChild(id_in_parent);
  RemoveFromTimer(timer_id);
}

void CancelState::RemoveChild(uint64_t id) {
  MutexLock lock(mu);
  children.erase(id);
}

std::optional<std::function<void()>> CancelState::TakeCallback() {
  MutexLock lock(mu);
  if (callbacks.empty()) return std::nullopt;
  auto first = callbacks.begin();
  std::function<void()> fn = std::move(first->second);
  running_callback = first->first;
  running_thread = std::this_thread::get_id();
  callbacks.erase(first);
  return fn;
}

void CancelState::Cancel(const Error& reason) {
  std::map<uint64_t, std::weak_ptr<CancelState>> to_cancel;
  uint64_t timer;
  {
    MutexLock lock(mu);
    if (err) return;
    err = reason;
    done.store(true, std::memory_order_release);
    to_cancel.swap(children);
    timer = std::exchange(timer_id, 0);
  }
  cv.NotifyAll();
  RemoveFromTimer(timer);
  for (auto& [id, weak] : to_cancel) {
    if (std::shared_ptr<CancelState> child = weak.lock()) child->Cancel(reason);
  }
  // Run the callbacks one at a time without the lock, so that they may
  // stop other registrations or cancel other contexts.
  while (std::optional<std::function<void()>> fn = TakeCallback()) {
    (*fn)();
    MutexLock lock(mu);
    running_callback = 0;
    running_thread = {};
    cv.NotifyAll();
  }
  if (parent) parent->RemoveChild(id_in_parent);
}

Context AddContextValue(const Context& parent, const std::type_info& type,
                        std::shared_ptr<const void> value) {
  auto node = std::make_shared<ContextNode>();
  node->parent = parent.node_;
  node->cancel = parent.node_ ? parent.node_->cancel : nullptr;
  node->value_type = &type;
  node->value = std::move(value);
  return Context(std::move(node));
}

const void* FindContextValue(const Context& ctx, const std::type_info& type) {
  for (const ContextNode* n = ctx.node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->value_type != nullptr && *n->value_type == type) return n->value.get();
  }
  return nullptr;
}

}  // namespace internal

using internal::CancelState;

namespace {
CancelState* StateOf(const std::shared_ptr<const internal::ContextNode>& node) {
  return node ? node->cancel.get() : nullptr;
}
}  // namespace

bool Context::Done() const {
  const CancelState* state = StateOf(node_);
  return state != nullptr && state->done.load(std::memory_order_acquire);
}

Error Context::Err() const {
  CancelState* state = StateOf(node_);
  if (state == nullptr) return {};
  MutexLock lock(state->mu);
  return state->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  const CancelState* state = StateOf(node_);
  if (state == nullptr) return std::nullopt;
  return state->deadline;
}

void Context::Wait() const {
  CancelState* state = StateOf(node_);
  if (state == nullptr) {
    // Never done: block for good, as the caller asked.
    while (true) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  MutexLock lock(state->mu);
  while (!state->err) state->cv.Wait(state->mu);
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  const Clock::time_point now = Clock::now();
  if (timeout >= Clock::time_point::max() - now) {
    Wait();
    return true;
  }
  return WaitUntil(now + std::chrono::duration_cast<Clock::duration>(timeout));
}

bool Context::WaitUntil(Clock::time_point deadline) const {
  CancelState* state = StateOf(node_);
  if (state == nullptr) {
    std::this_thread::sleep_until(deadline);
    return false;
  }
  MutexLock lock(state->mu);
  while (!state->err) {
    if (!state->cv.WaitUntil(state->mu, deadline)) return static_cast<bool>(state->err);
  }
  return true;
}

Context::Context() = default;

Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Context::Registration::Stop() {
  if (!state_) return;
  {
    MutexLock lock(state_->mu);
    if (state_->callbacks.erase(id_) == 0) {
      // Already taken by Cancel: wait until it has returned, unless this is
      // the callback itself.
      while (state_->running_callback == id_ &&
             state_->running_thread != std::this_thread::get_id()) {
        state_->cv.Wait(state_->mu);
      }
    }
  }
  state_.reset();
  id_ = 0;
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  if (!node_ || !node_->cancel) return {};
  const std::shared_ptr<CancelState>& state = node_->cancel;
  {
    MutexLock lock(state->mu);
    if (!state->err) {
      const uint64_t id = state->next_id++;
      state->callbacks.emplace(id, std::move(fn));
      return Registration(state, id);
    }
  }
  fn();
  return {};
}

namespace {

// A new cancel state under parent with the given deadline, linked so that
// cancelling parent cancels it.
std::shared_ptr<CancelState> NewCancelState(const std::shared_ptr<CancelState>& parent,
                                            std::optional<Context::Clock::time_point> deadline) {
  auto state = std::make_shared<CancelState>();
  state->parent = parent;
  state->deadline = deadline;
  if (!parent) return state;
  Error parent_err;
  {
    MutexLock lock(parent->mu);
    if (parent->err) {
      parent_err = parent->err;
    } else {
      state->id_in_parent = parent->next_id++;
      parent->children.emplace(state->id_in_parent, state);
    }
  }
  if (parent_err) state->Cancel(parent_err);
  return state;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  const std::shared_ptr<CancelState> parent_state = parent.node_ ? parent.node_->cancel : nullptr;
  std::shared_ptr<CancelState> state =
      NewCancelState(parent_state, parent_state ? parent_state->deadline : std::nullopt);
  auto node = std::make_shared<internal::ContextNode>();
  node->parent = parent.node_;
  node->cancel = state;
  return {Context(std::move(node)), [state] { state->Cancel(ErrCanceled); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline) {
  const std::shared_ptr<CancelState> parent_state = parent.node_ ? parent.node_->cancel : nullptr;
  if (parent_state && parent_state->deadline && *parent_state->deadline <= deadline) {
    return WithCancel(parent);
  }
  std::shared_ptr<CancelState> state = NewCancelState(parent_state, deadline);
  if (Context::Clock::now() >= deadline) {
    state->Cancel(ErrDeadlineExceeded);
  } else if (!state->done.load()) {
    const uint64_t id = internal::TheTimer().Add(deadline, state);
    bool cancelled;
    {
      MutexLock lock(state->mu);
      cancelled = static_cast<bool>(state->err);
      if (!cancelled) state->timer_id = id;
    }
    // Cancelled meanwhile (by the timer or the parent): drop what may still
    // be pending.
    if (cancelled) internal::RemoveFromTimer(id);
  }
  auto node = std::make_shared<internal::ContextNode>();
  node->parent = parent.node_;
  node->cancel = state;
  return {Context(std::move(node)), [state] { state->Cancel(ErrCanceled); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::nanoseconds timeout) {
  const Context::Clock::time_point now = Context::Clock::now();
  if (timeout >= Context::Clock::time_point::max() - now) return WithCancel(parent);
  return WithDeadline(parent, now + std::chrono::duration_cast<Context::Clock::duration>(timeout));
}

}  // namespace qob::base
