#pragma once

// The libcurl functions the HTTP transport calls, loaded from the system's
// libcurl the first time one is needed. The program is not linked against
// libcurl: the loader would otherwise map and relocate libcurl and the
// forty libraries it brings (TLS, HTTP/2, IDN, Kerberos, LDAP, SSH) at
// every start, also for the many commands that never talk to a registry
// (list, env, version, completion). Used by http.cpp only.
//
// Curl() is safe to call from any thread; the first call loads the library
// and initialises it (curl_global_init) once. A library that cannot be
// loaded, or lacks a function, ends the process with a message naming it:
// as before, when the program did not start without it.

#include <curl/curl.h>

struct ssl_ctx_st;     // OpenSSL's SSL_CTX
struct x509_store_st;  // OpenSSL's X509_STORE

namespace qob::base::http::internal {

struct CurlApi {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_free) free;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_dup) url_dup;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_url_cleanup) url_cleanup;
  // From the TLS library that libcurl loads with it: the store of trusted
  // roots of a TLS context, for the extra CA file.
  x509_store_st* (*ssl_ctx_get_cert_store)(const ssl_ctx_st* ssl_ctx);
};

// The loaded, initialised library.
const CurlApi& Curl();

}  // namespace qob::base::http::internal
