#pragma once
// The libcurl entry points one transfer uses, as a table: the linked libcurl, or
// another build of the same API opened at run time (a second TLS implementation).
#include <curl/curl.h>

namespace quorvi::net::http_client {

struct CurlApi {
  const char* label;  // for diagnostics: "linked", "gnutls"
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* handle);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  void (*easy_cleanup)(CURL* handle);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
};

// The libcurl this program is linked with (OpenSSL, system certificate store).
const CurlApi& linked_curl();

}  // namespace quorvi::net::http_client
