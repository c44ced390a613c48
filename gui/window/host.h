#pragma once

// The flat interface between the window layer (window.cpp) and a native
// window host. The host never holds a pointer into the program's objects:
// it gets integer handles and passes them back in its callbacks.
//
// Texts are NUL-terminated UTF-8 that the host copies before it returns, so
// the caller may free them right after the call; a null text counts as the
// empty text. The qb_* functions marked "main thread" run there only; the
// others may be called from any thread and queue their work on the main
// loop in the order of the calls. Every qbGo* callback is called on the
// main thread.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qb_host qb_host;

// Main thread. Creates the application once, then the web view and a
// visible window of width x height; scheme is the custom URL scheme to
// serve (empty: none). Null when nothing could be created.
qb_host* qb_create(uintptr_t handle, const char* title, int32_t width, int32_t height,
                   int32_t debug, const char* scheme);
// Main thread. Adds a script run at the start of every main-frame document.
void qb_add_script(qb_host* h, const char* script);
// Main thread. Starts loading url.
void qb_navigate(qb_host* h, const char* url);
// Main thread. Evaluates script unless the host is closed; no result.
void qb_eval(qb_host* h, const char* script);
// Any thread. Queues fn on the main loop; qbGoDispatch(fn) runs there.
void qb_dispatch(uintptr_t fn);
// Main thread. Runs the event loop until qb_stop or the window's closing.
void qb_run(void);
// Any thread. Stops the event loop, also when it is idle.
void qb_stop(void);
// Main thread. Marks the host closed, fails the open tasks, detaches the
// message handler and the window's close signal, closes the window and
// releases the host.
void qb_destroy(qb_host* h);
// Any thread. Sends the response head of task id, if it is still open;
// headers is a JSON object of names to texts.
void qb_task_respond(qb_host* h, int64_t id, int32_t status, const char* headers, const char* url);
// Any thread. Copies the bytes and sends them, if task id is still open.
void qb_task_data(qb_host* h, int64_t id, const void* data, int32_t length);
// Any thread. Finishes (error null) or fails task id and forgets it.
void qb_task_finish(qb_host* h, int64_t id, const char* error);
// Main thread. Takes a PNG of the web view's visible content;
// qbGoSnapshotDone hands it over (the window layer writes the file).
void qb_snapshot(qb_host* h);

// Main thread; macOS host only, and qob-installer calls none of the three.
// Sets the window's appearance: 1 light, 2 dark, anything else the system's.
void qb_set_appearance(qb_host* h, int32_t value);
// Writes the system's accent colour as "#RRGGBB" into buf (size bytes with
// the NUL), or the empty text when it has no sRGB form.
void qb_accent_color(char* buf, int32_t size);
// Sets the application's icon from PNG or other image bytes, unless the
// program runs from an app bundle, whose icon stays.
void qb_set_app_icon(const void* data, int32_t length);

// Callbacks, implemented by the window layer.
void qbGoDispatch(uintptr_t fn);
void qbGoMessage(uintptr_t handle, const char* message);
// error null: the snapshot's PNG is data's length bytes, valid during the
// call; else error tells why there is none.
void qbGoSnapshotDone(uintptr_t handle, const char* error, const void* data, int32_t length);
void qbGoClosed(uintptr_t handle);
void qbGoSchemeStart(uintptr_t handle, int64_t id, const char* method, const char* url,
                     const char* headers, const void* body, int32_t length);
void qbGoSchemeStop(uintptr_t handle, int64_t id);

#ifdef __cplusplus
}
#endif
