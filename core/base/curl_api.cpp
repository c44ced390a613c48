#include "core/base/curl_api.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace qob::base::http::internal {
namespace {

// The library by the name of its ABI (libcurl 7.x and 8.x alike).
#ifdef __APPLE__
constexpr const char* kLibrary = "libcurl.4.dylib";
#else
constexpr const char* kLibrary = "libcurl.so.4";
#endif

[[noreturn]] void Fail(const char* why) {
  std::fprintf(stderr, "error: cannot load %s, which registry connections need: %s\n", kLibrary,
               why != nullptr ? why : "unknown failure");
  std::fflush(stderr);
  std::_Exit(1);
}

template <typename F>
void Bind(void* library, F& slot, const char* name) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) Fail(dlerror());
  slot = reinterpret_cast<F>(symbol);
}

CurlApi Load() {
  // Local: libcurl's symbols (and those of its TLS library) stay out of
  // the program's own name space.
  void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) Fail(dlerror());
  CurlApi api{};
#define QOB_BIND_CURL(field) Bind(library, api.field, "curl_" #field)
  QOB_BIND_CURL(easy_init);
  QOB_BIND_CURL(easy_setopt);
  QOB_BIND_CURL(easy_getinfo);
  QOB_BIND_CURL(easy_cleanup);
  QOB_BIND_CURL(easy_reset);
  QOB_BIND_CURL(easy_strerror);
  QOB_BIND_CURL(free);
  QOB_BIND_CURL(multi_init);
  QOB_BIND_CURL(multi_add_handle);
  QOB_BIND_CURL(multi_remove_handle);
  QOB_BIND_CURL(multi_perform);
  QOB_BIND_CURL(multi_poll);
  QOB_BIND_CURL(multi_wakeup);
  QOB_BIND_CURL(multi_info_read);
  QOB_BIND_CURL(multi_strerror);
  QOB_BIND_CURL(multi_cleanup);
  QOB_BIND_CURL(share_init);
  QOB_BIND_CURL(share_setopt);
  QOB_BIND_CURL(share_cleanup);
  QOB_BIND_CURL(slist_append);
  QOB_BIND_CURL(slist_free_all);
  QOB_BIND_CURL(url);
  QOB_BIND_CURL(url_dup);
  QOB_BIND_CURL(url_get);
  QOB_BIND_CURL(url_set);
  QOB_BIND_CURL(url_strerror);
  QOB_BIND_CURL(url_cleanup);
#undef QOB_BIND_CURL
  // Found among the libraries libcurl brought: its own TLS library.
  Bind(library, api.ssl_ctx_get_cert_store, "SSL_CTX_get_cert_store");
  decltype(&::curl_global_init) global_init = nullptr;
  Bind(library, global_init, "curl_global_init");
  const CURLcode code = global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) Fail(api.easy_strerror(code));
  return api;
}

}  // namespace

const CurlApi& Curl() {
  static const CurlApi api = Load();
  return api;
}

}  // namespace qob::base::http::internal
