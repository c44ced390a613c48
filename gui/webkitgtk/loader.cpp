// The program's side of the window host: the host functions of host.h,
// forwarded to the host module (qob-window-host.so) that this object carries
// as bytes. The first qb_create loads the module from an anonymous memory
// file, so a program that never opens a window never loads GTK and WebKit,
// and the program stays one file.
//
// Loading happens once, on the thread of the first qb_create (the main
// thread). The functions that take a host get one that qb_create returned,
// so the module is loaded by then; qb_dispatch, qb_run and qb_stop do
// nothing before a module is loaded, as there is no loop yet.

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/base/fs.hpp"
#include "gui/window/host.h"

// The module's bytes, included by the assembler from the build's module file.
extern "C" const unsigned char qob_window_host_start[];
extern "C" const unsigned char qob_window_host_end[];
asm(".section .rodata.qob_window_host,\"a\",@progbits\n"
    ".balign 64\n"
    ".globl qob_window_host_start\n"
    ".hidden qob_window_host_start\n"
    "qob_window_host_start:\n"
    ".incbin \"" QOB_WINDOW_HOST_MODULE
    "\"\n"
    ".globl qob_window_host_end\n"
    ".hidden qob_window_host_end\n"
    "qob_window_host_end:\n"
    ".previous\n");

namespace {

// The host functions of the loaded module.
struct hostModule {
  decltype(&qb_create) create = nullptr;
  decltype(&qb_add_script) add_script = nullptr;
  decltype(&qb_navigate) navigate = nullptr;
  decltype(&qb_eval) eval = nullptr;
  decltype(&qb_dispatch) dispatch = nullptr;
  decltype(&qb_run) run = nullptr;
  decltype(&qb_stop) stop = nullptr;
  decltype(&qb_destroy) destroy = nullptr;
  decltype(&qb_task_respond) task_respond = nullptr;
  decltype(&qb_task_data) task_data = nullptr;
  decltype(&qb_task_finish) task_finish = nullptr;
  decltype(&qb_snapshot) snapshot = nullptr;
  std::string error;  // why the module could not be loaded; empty once loaded
};

// Linux 6.3's MFD_EXEC: an executable memory file where the system makes
// them non-executable by default. Older kernels refuse the flag.
constexpr unsigned kMemfdExec = 0x0010U;

template <class F>
bool resolve(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  return out != nullptr;
}

hostModule load() {
  hostModule m;
  int fd = memfd_create("qob-window-host", MFD_CLOEXEC | kMemfdExec);
  if (fd < 0 && errno == EINVAL) fd = memfd_create("qob-window-host", MFD_CLOEXEC);
  if (fd < 0) {
    m.error = std::string("memfd_create: ") + std::strerror(errno);
    return m;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(qob_window_host_start),
                               static_cast<size_t>(qob_window_host_end - qob_window_host_start));
  // The descriptor stays open for the life of the process: the module is
  // opened by a path of this process that other programs (the sanitizers'
  // symbolizer, a debugger) can open as well.
  const std::string path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
  if (qob::base::Error err = qob::base::fs::WriteAll(fd, bytes, path)) {
    close(fd);
    m.error = err.message();
    return m;
  }
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    close(fd);
    m.error = dlerror();
    return m;
  }
  if (!resolve(lib, "qb_create", m.create) || !resolve(lib, "qb_add_script", m.add_script) ||
      !resolve(lib, "qb_navigate", m.navigate) || !resolve(lib, "qb_eval", m.eval) ||
      !resolve(lib, "qb_dispatch", m.dispatch) || !resolve(lib, "qb_run", m.run) ||
      !resolve(lib, "qb_stop", m.stop) || !resolve(lib, "qb_destroy", m.destroy) ||
      !resolve(lib, "qb_task_respond", m.task_respond) ||
      !resolve(lib, "qb_task_data", m.task_data) ||
      !resolve(lib, "qb_task_finish", m.task_finish) || !resolve(lib, "qb_snapshot", m.snapshot)) {
    m.error = dlerror();
  }
  return m;
}

// The module once the first qb_create loaded it; null before.
std::atomic<const hostModule*> loaded{nullptr};

}  // namespace

extern "C" {

qb_host* qb_create(uintptr_t handle, const char* title, int32_t width, int32_t height,
                   int32_t debug, const char* scheme) {
  static const hostModule module = load();
  if (!module.error.empty()) {
    std::fprintf(stderr, "window host: %s\n", module.error.c_str());
    return nullptr;
  }
  loaded.store(&module);
  return module.create(handle, title, width, height, debug, scheme);
}

void qb_add_script(qb_host* h, const char* script) { loaded.load()->add_script(h, script); }
void qb_navigate(qb_host* h, const char* url) { loaded.load()->navigate(h, url); }
void qb_eval(qb_host* h, const char* script) { loaded.load()->eval(h, script); }
void qb_destroy(qb_host* h) { loaded.load()->destroy(h); }
void qb_snapshot(qb_host* h) { loaded.load()->snapshot(h); }

void qb_dispatch(uintptr_t fn) {
  if (const hostModule* m = loaded.load()) m->dispatch(fn);
}
void qb_run(void) {
  if (const hostModule* m = loaded.load()) m->run();
}
void qb_stop(void) {
  if (const hostModule* m = loaded.load()) m->stop();
}

void qb_task_respond(qb_host* h, int64_t id, int32_t status, const char* headers, const char* url) {
  loaded.load()->task_respond(h, id, status, headers, url);
}
void qb_task_data(qb_host* h, int64_t id, const void* data, int32_t length) {
  loaded.load()->task_data(h, id, data, length);
}
void qb_task_finish(qb_host* h, int64_t id, const char* error) {
  loaded.load()->task_finish(h, id, error);
}

}  // extern "C"

// In sanitizer builds: GTK, GLib, fontconfig, D-Bus and JavaScriptCore keep
// allocations for the life of the process, which the leak checker would
// report at exit. Without a sanitizer nothing reads this.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libdbus-1.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:__vasprintf_internal\n";
}
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
