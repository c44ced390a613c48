/*
 * Queues body bytes as chunks and serves them to GInputStream reads, keeping at most one
 * asynchronous read waiting. readAsync answers at once when a chunk, the end or a failure is
 * there; otherwise it parks its GTask in the state, and the next Push, End or Fail completes it
 * through wake. Synchronous, immediate and woken reads all get their result from take, so they
 * share one order: queued bytes, then failure, then end. A cancelled read or an early close goes
 * through stop, which tells the producer. The state has no lock, so the calls must stay on one
 * thread.
 */
#include "gui/webkitgtk/taskstream.hpp"

#include <algorithm>
#include <cstring>
#include <deque>

namespace qob::gui::webkitgtk {

struct state {
  std::deque<std::string> chunks;
  size_t offset = 0;  // into chunks.front()
  bool ended = false;
  bool failed = false;
  std::string error;
  std::function<void()> on_stop;  // cleared once run
  // The read that waits for data.
  GTask* pending = nullptr;
  void* buffer = nullptr;
  size_t count = 0;
  GCancellable* cancellable = nullptr;
  gulong cancel_id = 0;
};

namespace {

struct TaskStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(TaskStream, task_stream, G_TYPE_INPUT_STREAM)

bool ready(const state& s) { return !s.chunks.empty() || s.ended || s.failed; }

// What a read of at most count bytes gets now: bytes, 0 at the end, or -1
// with the error set.
gssize take(state& s, void* buffer, size_t count, GError** error) {
  // Queued bytes go out before a failure or the end is reported. One read never spans two chunks:
  // with a 10-byte chunk and count 4, three reads return 4, 4 and 2, and the last pops the chunk
  // and resets offset.
  if (!s.chunks.empty()) {
    const std::string& front = s.chunks.front();
    size_t n = std::min(count, front.size() - s.offset);
    std::memcpy(buffer, front.data() + s.offset, n);
    s.offset += n;
    if (s.offset == front.size()) {
      s.chunks.pop_front();
      s.offset = 0;
    }
    return static_cast<gssize>(n);
  }
  if (s.failed) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, s.error.c_str());
    return -1;
  }
  if (s.ended) return 0;
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "no data yet");
  return -1;
}

// Empties on_stop before the call, so a second stop, even one made from inside fn, finds nothing
// to run.
void stop(state& s) {
  std::function<void()> fn;
  fn.swap(s.on_stop);
  if (fn) fn();
}

// Consumes the caller's reference to task; the GTask takes over err.
void complete(GTask* task, state& s, void* buffer, size_t count) {
  GError* err = nullptr;
  gssize n = take(s, buffer, count, &err);
  if (n < 0) {
    g_task_return_error(task, err);
  } else {
    g_task_return_int(task, n);
  }
  g_object_unref(task);
}

// Hands the waiting read what there is now.
void wake(state& s) {
  if (s.pending == nullptr || !ready(s)) return;
  GTask* task = s.pending;
  // Cleared before completing, because the reader's callback may start the next read, which parks
  // itself in the same fields.
  s.pending = nullptr;
  if (s.cancel_id != 0) g_cancellable_disconnect(s.cancellable, s.cancel_id);
  s.cancel_id = 0;
  complete(task, s, s.buffer, s.count);
}

void cancelled(GCancellable*, gpointer data) {
  state& s = *static_cast<TaskStream*>(data)->st;
  if (s.pending == nullptr) return;
  GTask* task = s.pending;
  s.pending = nullptr;
  // Disconnecting from inside the handler would deadlock: finalize does it.
  g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "read cancelled");
  g_object_unref(task);
  stop(s);
}

// Never waits: with nothing queued and no end or failure, it fails with G_IO_ERROR_WOULD_BLOCK.
gssize readSync(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  return take(*reinterpret_cast<TaskStream*>(stream)->st, buffer, count, error);
}

void readAsync(GInputStream* stream, void* buffer, gsize count, int, GCancellable* cancellable,
               GAsyncReadyCallback callback, gpointer user_data) {
  auto* self = reinterpret_cast<TaskStream*>(stream);
  state& s = *self->st;
  GTask* task = g_task_new(stream, cancellable, callback, user_data);
  if (g_task_return_error_if_cancelled(task)) {
    g_object_unref(task);
    stop(s);
    return;
  }
  if (ready(s)) {
    complete(task, s, buffer, count);
    return;
  }
  s.pending = task;
  s.buffer = buffer;
  s.count = count;
  if (cancellable != nullptr) {
    // A cancelled read leaves its handler id set, so that handler is disconnected here before its
    // cancellable is replaced.
    if (s.cancellable != nullptr && s.cancel_id != 0) {
      g_cancellable_disconnect(s.cancellable, s.cancel_id);
    }
    g_set_object(&s.cancellable, cancellable);
    s.cancel_id = g_cancellable_connect(cancellable, G_CALLBACK(cancelled), self, nullptr);
  }
}

gssize readFinish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

gboolean closeSync(GInputStream* stream, GCancellable*, GError**) {
  state& s = *reinterpret_cast<TaskStream*>(stream)->st;
  if (!s.ended && !s.failed) stop(s);
  return TRUE;
}

void finalize(GObject* object) {
  state* s = reinterpret_cast<TaskStream*>(object)->st;
  if (s->cancel_id != 0) g_cancellable_disconnect(s->cancellable, s->cancel_id);
  g_clear_object(&s->cancellable);
  // No read can be waiting here, as its GTask holds a reference to the stream.
  delete s;
  G_OBJECT_CLASS(task_stream_parent_class)->finalize(object);
}

void task_stream_class_init(TaskStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = finalize;
  GInputStreamClass* in = G_INPUT_STREAM_CLASS(klass);
  in->read_fn = readSync;
  in->read_async = readAsync;
  in->read_finish = readFinish;
  in->close_fn = closeSync;
}

void task_stream_init(TaskStream* self) { self->st = new state; }

}  // namespace

TaskStream* TaskStream::New(std::function<void()> on_stop) {
  auto* self = static_cast<TaskStream*>(g_object_new(task_stream_get_type(), nullptr));
  self->st->on_stop = std::move(on_stop);
  return self;
}

void TaskStream::Push(std::string bytes) {
  // An empty chunk must not be queued: take would return 0 for it, which a reader understands as
  // the end.
  if (st->ended || st->failed || bytes.empty()) return;
  st->chunks.push_back(std::move(bytes));
  wake(*st);
}

void TaskStream::End() {
  st->ended = true;
  wake(*st);
}

void TaskStream::Fail(const std::string& message) {
  // A finished body stays finished, whereas End after Fail still reports the failure, since take
  // checks failed first.
  if (st->ended) return;
  st->failed = true;
  st->error = message;
  wake(*st);
}

}  // namespace qob::gui::webkitgtk
