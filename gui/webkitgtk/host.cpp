// The window host on GTK 3 and WebKitGTK: one window with one web view, the
// custom URL scheme whose requests go to the program as tasks, the script
// message handler, document-start scripts, snapshots, and the main loop.
//
// Everything that touches GTK or WebKit runs on the main thread; the
// functions other threads call copy their inputs and queue the work on the
// main context, first in, first out.
//
// The page may only be the program's own: main-frame loads are allowed
// below <scheme>://app/ only, the documents of subframes are refused, http
// and https links open in the user's browser, anything else is dropped; a
// message counts only while the view shows a page below that prefix
// (WebKitGTK's message signal names no frame or origin, so only the main
// frame's document may be one that can post).

#include "gui/window/host.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "gui/webkitgtk/taskstream.hpp"

using qob::gui::webkitgtk::TaskStream;

struct qb_host : std::enable_shared_from_this<qb_host> {
  // One open custom-scheme request.
  struct task {
    WebKitURISchemeRequest* request = nullptr;  // a reference of ours
    TaskStream* stream = nullptr;               // the body, once the head was sent
  };

  uintptr_t go_handle = 0;
  std::string app_prefix;  // "<scheme>://app/"; empty without a scheme
  GtkWidget* window = nullptr;
  WebKitWebView* webview = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::map<int64_t, task> tasks;
  int64_t next_task = 0;
  bool closed = false;
  gulong delete_signal = 0;
  std::shared_ptr<qb_host> self;  // the caller's reference, dropped by qb_destroy

  ~qb_host() {
    for (auto& [id, t] : tasks) release(t);
  }
  static void release(task& t) {
    if (t.stream != nullptr) g_object_unref(t.stream);
    g_object_unref(t.request);
  }
  bool allowed(const char* uri) const {
    return !app_prefix.empty() && uri != nullptr && std::string_view(uri).starts_with(app_prefix);
  }
};

namespace {

GMainLoop* loop() {
  static GMainLoop* l = g_main_loop_new(nullptr, FALSE);
  return l;
}

// Runs fn on the main context after the work queued before it.
void queue(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs fn with the open task id of h on the main context, unless the task
// is gone or the host closed by then.
void onTask(qb_host* h, int64_t id, std::function<void(qb_host::task&)> fn) {
  queue([h = h->shared_from_this(), id, fn = std::move(fn)] {
    auto it = h->tasks.find(id);
    if (it != h->tasks.end() && !h->closed) fn(it->second);
  });
}

void forget(qb_host* h, int64_t id) {
  auto it = h->tasks.find(id);
  if (it == h->tasks.end()) return;
  qb_host::release(it->second);
  h->tasks.erase(it);
}

std::string text(const char* s) { return s == nullptr ? "" : s; }

void stopLoop() { g_main_loop_quit(loop()); }

bool ensureApp() {
  static bool ok = gtk_init_check(nullptr, nullptr);
  return ok;
}

// The whole body of a request, read from its stream; a failing stream ends
// the body at what was read.
std::string readBody(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (in == nullptr) return body;
  char buf[65536];
  for (;;) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  g_input_stream_close(in, nullptr, nullptr);
  g_object_unref(in);
  return body;
}

std::string headerJSON(WebKitURISchemeRequest* request) {
  nlohmann::json obj = nlohmann::json::object();
  if (SoupMessageHeaders* hs = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, hs);
    const char* name;
    const char* value;
    while (soup_message_headers_iter_next(&it, &name, &value)) obj[name] = value;
  }
  return obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void startTask(WebKitURISchemeRequest* request, gpointer data) {
  qb_host* h = static_cast<std::shared_ptr<qb_host>*>(data)->get();
  if (h->closed) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "window closed");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  int64_t id = ++h->next_task;
  h->tasks[id] = {.request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))};
  const std::string body = readBody(request);
  const std::string headers = headerJSON(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  qbGoSchemeStart(h->go_handle, id, method == nullptr ? "GET" : method,
                  webkit_uri_scheme_request_get_uri(request), headers.c_str(),
                  body.empty() ? nullptr : body.data(), static_cast<int32_t>(body.size()));
}

// The web view gave up a request whose body was streaming.
void stopTask(qb_host* h, int64_t id) {
  if (!h->tasks.contains(id)) return;
  forget(h, id);
  qbGoSchemeStop(h->go_handle, id);
}

void openExternal(qb_host* h, const char* uri) {
  gtk_show_uri_on_window(GTK_WINDOW(h->window), uri, GDK_CURRENT_TIME, nullptr);
}

gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      gpointer data) {
  qb_host* h = static_cast<qb_host*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Navigation decisions do not tell frames apart; the document of any
    // frame but the main one is refused when its response arrives.
    if (webkit_response_policy_decision_is_main_frame_main_resource(
            WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
      return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && h->allowed(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (uri != nullptr && (g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://")) &&
      webkit_navigation_action_is_user_gesture(action)) {
    openExternal(h, uri);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void messageReceived(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  qb_host* h = static_cast<qb_host*>(data);
  if (h->closed || !h->allowed(webkit_web_view_get_uri(h->webview))) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* s = jsc_value_to_string(value);
  qbGoMessage(h->go_handle, s);
  g_free(s);
}

gboolean deleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  qb_host* h = static_cast<qb_host*>(data);
  if (!h->closed) {
    qbGoClosed(h->go_handle);
    stopLoop();
  }
  return TRUE;  // the window stays until qb_destroy
}

// The menu bar: Quit (which ends the loop like the close button) and the
// editing commands, with their Control-key shortcuts.
GtkWidget* menuBar(qb_host* h, GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  auto add = [&](GtkWidget* menu, const char* label, guint key, std::function<void()> fn) {
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(label);
    gtk_widget_add_accelerator(item, "activate", accel, key, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
    g_signal_connect_data(
        item, "activate",
        G_CALLBACK(+[](GtkMenuItem*, gpointer d) { (*static_cast<std::function<void()>*>(d))(); }),
        new std::function<void()>(std::move(fn)),
        [](gpointer d, GClosure*) { delete static_cast<std::function<void()>*>(d); },
        GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  };
  auto submenu = [&](const char* label) {
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(label);
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), item);
    return menu;
  };
  GtkWidget* app = submenu("_File");
  add(app, "_Quit", GDK_KEY_q, [h] { deleteEvent(nullptr, nullptr, h); });
  GtkWidget* edit = submenu("_Edit");
  auto command = [h](const char* name) {
    return [h, name] { webkit_web_view_execute_editing_command(h->webview, name); };
  };
  add(edit, "Cu_t", GDK_KEY_x, command(WEBKIT_EDITING_COMMAND_CUT));
  add(edit, "_Copy", GDK_KEY_c, command(WEBKIT_EDITING_COMMAND_COPY));
  add(edit, "_Paste", GDK_KEY_v, command(WEBKIT_EDITING_COMMAND_PASTE));
  add(edit, "Select _All", GDK_KEY_a, command(WEBKIT_EDITING_COMMAND_SELECT_ALL));
  return bar;
}

}  // namespace

extern "C" {

qb_host* qb_create(uintptr_t handle, const char* title, int32_t width, int32_t height,
                   int32_t debug, const char* scheme) {
  if (!ensureApp()) return nullptr;
  auto h = std::make_shared<qb_host>();
  h->go_handle = handle;
  WebKitWebContext* context = webkit_web_context_new();
  if (!text(scheme).empty()) {
    h->app_prefix = text(scheme) + "://app/";
    webkit_web_context_register_uri_scheme(
        context, scheme, startTask, new std::shared_ptr<qb_host>(h),
        [](gpointer d) { delete static_cast<std::shared_ptr<qb_host>*>(d); });
  }
  h->content = webkit_user_content_manager_new();
  g_signal_connect(h->content, "script-message-received::zorvik", G_CALLBACK(messageReceived),
                   h.get());
  webkit_user_content_manager_register_script_message_handler(h->content, "zorvik");
  h->webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", h->content, nullptr));
  g_object_unref(context);
  g_object_ref_sink(h->webview);
  if (debug != 0) {
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(h->webview), TRUE);
  }
  g_signal_connect(h->webview, "decide-policy", G_CALLBACK(decidePolicy), h.get());

  h->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(h->window), text(title).c_str());
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(h->window), accel);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* bar = menuBar(h.get(), accel);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  g_object_unref(accel);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(h->webview), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(h->window), box);
  // The web view gets width x height when the window opens; the user may
  // then make the window smaller as well as larger.
  int bar_height = 0;
  gtk_widget_show_all(bar);  // a hidden bar has no height yet
  gtk_widget_get_preferred_height(bar, nullptr, &bar_height);
  gtk_window_set_default_size(GTK_WINDOW(h->window), width, height + bar_height);
  gtk_window_set_position(GTK_WINDOW(h->window), GTK_WIN_POS_CENTER);
  h->delete_signal = g_signal_connect(h->window, "delete-event", G_CALLBACK(deleteEvent), h.get());
  gtk_widget_show_all(h->window);
  gtk_window_present(GTK_WINDOW(h->window));
  h->self = h;
  return h.get();
}

void qb_add_script(qb_host* h, const char* script) {
  WebKitUserScript* s =
      webkit_user_script_new(text(script).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(h->content, s);
  webkit_user_script_unref(s);
}

void qb_navigate(qb_host* h, const char* url) {
  webkit_web_view_load_uri(h->webview, text(url).c_str());
}

void qb_eval(qb_host* h, const char* script) {
  if (h->closed) return;
  const std::string s = text(script);
  webkit_web_view_evaluate_javascript(h->webview, s.data(), static_cast<gssize>(s.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void qb_dispatch(uintptr_t fn) {
  queue([fn] { qbGoDispatch(fn); });
}

void qb_run(void) { g_main_loop_run(loop()); }

void qb_stop(void) { stopLoop(); }

void qb_destroy(qb_host* h) {
  h->closed = true;
  for (auto& [id, t] : h->tasks) {
    if (t.stream != nullptr) {
      t.stream->Fail("cancelled");
    } else {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "cancelled");
      webkit_uri_scheme_request_finish_error(t.request, err);
      g_error_free(err);
    }
    qb_host::release(t);
  }
  h->tasks.clear();
  webkit_web_view_stop_loading(h->webview);
  g_signal_handlers_disconnect_by_data(h->content, h);
  webkit_user_content_manager_unregister_script_message_handler(h->content, "zorvik");
  webkit_user_content_manager_remove_all_scripts(h->content);
  g_signal_handlers_disconnect_by_data(h->webview, h);
  g_signal_handler_disconnect(h->window, h->delete_signal);
  gtk_widget_destroy(h->window);
  g_object_unref(h->webview);
  g_object_unref(h->content);
  h->window = nullptr;
  h->webview = nullptr;
  h->content = nullptr;
  h->self.reset();  // queued work keeps its own references
}

void qb_task_respond(qb_host* h, int64_t id, int32_t status, const char* headers, const char* url) {
  nlohmann::json fields = nlohmann::json::parse(text(headers), nullptr, false);
  (void)url;  // the response belongs to the request's own URL
  onTask(h, id, [h = h->shared_from_this(), id, status, fields](qb_host::task& t) {
    if (t.stream != nullptr) return;
    t.stream = TaskStream::New([w = std::weak_ptr<qb_host>(h), id] {
      if (auto host = w.lock()) stopTask(host.get(), id);
    });
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(G_INPUT_STREAM(t.stream), -1);
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
    SoupMessageHeaders* hs = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (fields.is_object()) {
      for (const auto& [name, value] : fields.items()) {
        if (!value.is_string()) continue;
        const std::string v = value.get<std::string>();
        soup_message_headers_append(hs, name.c_str(), v.c_str());
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
          webkit_uri_scheme_response_set_content_type(resp, v.c_str());
        }
      }
    }
    webkit_uri_scheme_response_set_http_headers(resp, hs);
    webkit_uri_scheme_request_finish_with_response(t.request, resp);
    g_object_unref(resp);
  });
}

void qb_task_data(qb_host* h, int64_t id, const void* data, int32_t length) {
  auto bytes =
      std::make_shared<std::string>(static_cast<const char*>(data), static_cast<size_t>(length));
  onTask(h, id, [bytes](qb_host::task& t) {
    if (t.stream != nullptr) t.stream->Push(std::move(*bytes));
  });
}

void qb_task_finish(qb_host* h, int64_t id, const char* error) {
  const bool failed = error != nullptr;
  const std::string message = text(error);
  onTask(h, id, [h = h->shared_from_this(), id, failed, message](qb_host::task& t) {
    if (t.stream != nullptr && failed) {
      t.stream->Fail(message);
    } else if (t.stream != nullptr) {
      t.stream->End();
    } else {
      // No head was sent: the request fails.
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED,
                                        failed ? message.c_str() : "no response");
      webkit_uri_scheme_request_finish_error(t.request, err);
      g_error_free(err);
    }
    forget(h.get(), id);
  });
}

void qb_snapshot(qb_host* h) {
  webkit_web_view_get_snapshot(
      h->webview, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<qb_host>> host(
            static_cast<std::shared_ptr<qb_host>*>(data));
        const uintptr_t handle = (*host)->go_handle;
        GError* err = nullptr;
        cairo_surface_t* s =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &err);
        if (s == nullptr) {
          qbGoSnapshotDone(
              handle, err != nullptr && err->message != nullptr ? err->message : "snapshot failed",
              nullptr, 0);
          if (err != nullptr) g_error_free(err);
          return;
        }
        // Encoded in memory: the window layer writes the file.
        std::string png;
        cairo_status_t st = cairo_surface_write_to_png_stream(
            s,
            [](void* into, const unsigned char* bytes, unsigned int length) {
              static_cast<std::string*>(into)->append(reinterpret_cast<const char*>(bytes), length);
              return CAIRO_STATUS_SUCCESS;
            },
            &png);
        cairo_surface_destroy(s);
        if (st != CAIRO_STATUS_SUCCESS) {
          qbGoSnapshotDone(handle, cairo_status_to_string(st), nullptr, 0);
        } else {
          qbGoSnapshotDone(handle, nullptr, png.data(), static_cast<int32_t>(png.size()));
        }
      },
      new std::shared_ptr<qb_host>(h->shared_from_this()));
}

}  // extern "C"
