/* A libcurl.so.4 that stands for the oldest libcurl the client supports, 7.61.1: it
   forwards to the real library (KELVANE_REAL_LIBCURL, loaded on first use) but reports
   that version and, like that version, knows no later option or information code
   (CURLE_UNKNOWN_OPTION) and has no later function (curl_multi_poll is absent).

   Options and information codes are numbered in the order they were added, so the
   last ones of 7.61.1 bound what it knows: CURLOPT_DISALLOW_USERNAME_IN_URL (278) and
   CURLINFO_APPCONNECT_TIME_T (56). */
/* The type-checking macros would replace the definitions of the two variadic functions. */
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#define LAST_OPTION_NUMBER 278
#define LAST_INFO_NUMBER 56

static void* real(const char* name) {
  static void* library;
  if (library == NULL) {
    library = dlopen(KELVANE_REAL_LIBCURL, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
      fprintf(stderr, "oldest_libcurl: %s\n", dlerror());
      abort();
    }
  }
  void* function = dlsym(library, name);
  if (function == NULL) {
    fprintf(stderr, "oldest_libcurl: the real libcurl lacks %s\n", name);
    abort();
  }
  return function;
}

#define REAL(name) ((__typeof__(&name))real(#name))

curl_version_info_data* curl_version_info(CURLversion stamp) {
  static curl_version_info_data info;
  info = *REAL(curl_version_info)(stamp);
  info.version = "7.61.1";
  info.version_num = 0x073d01;
  return &info;
}

CURLcode curl_global_init(long flags) { return REAL(curl_global_init)(flags); }
CURL* curl_easy_init(void) { return REAL(curl_easy_init)(); }
void curl_easy_cleanup(CURL* curl) { REAL(curl_easy_cleanup)(curl); }
const char* curl_easy_strerror(CURLcode code) { return REAL(curl_easy_strerror)(code); }

/* The argument's type follows from the option's number, as in libcurl itself. */
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  if (option % 10000 > LAST_OPTION_NUMBER || option >= CURLOPTTYPE_BLOB) return CURLE_UNKNOWN_OPTION;
  va_list arguments;
  va_start(arguments, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = REAL(curl_easy_setopt)(curl, option, va_arg(arguments, long));
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = REAL(curl_easy_setopt)(curl, option, va_arg(arguments, void*));
  } else {
    code = REAL(curl_easy_setopt)(curl, option, va_arg(arguments, curl_off_t));
  }
  va_end(arguments);
  return code;
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  if ((info & CURLINFO_MASK) > LAST_INFO_NUMBER) return CURLE_UNKNOWN_OPTION;
  va_list arguments;
  va_start(arguments, info);
  const CURLcode code = REAL(curl_easy_getinfo)(curl, info, va_arg(arguments, void*));
  va_end(arguments);
  return code;
}

CURLM* curl_multi_init(void) { return REAL(curl_multi_init)(); }
CURLMcode curl_multi_cleanup(CURLM* multi) { return REAL(curl_multi_cleanup)(multi); }
CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) { return REAL(curl_multi_add_handle)(multi, curl); }
CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) { return REAL(curl_multi_remove_handle)(multi, curl); }
CURLMcode curl_multi_perform(CURLM* multi, int* running) { return REAL(curl_multi_perform)(multi, running); }
CURLMcode curl_multi_wait(CURLM* multi, struct curl_waitfd* extra, unsigned extra_count, int timeout_ms, int* events) {
  return REAL(curl_multi_wait)(multi, extra, extra_count, timeout_ms, events);
}
CURLMcode curl_multi_timeout(CURLM* multi, long* timeout_ms) { return REAL(curl_multi_timeout)(multi, timeout_ms); }
CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) { return REAL(curl_multi_info_read)(multi, queued); }
const char* curl_multi_strerror(CURLMcode code) { return REAL(curl_multi_strerror)(code); }
struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  return REAL(curl_slist_append)(list, text);
}
void curl_slist_free_all(struct curl_slist* list) { REAL(curl_slist_free_all)(list); }
