// libcurl behind the client's HTTPS session, loaded by its soname when the first
// session is made, not when the client library loads: a process whose clients answer
// from the extension secret file never pays for loading libcurl and its thirty-odd
// dependencies.
#pragma once

#include <curl/curl.h>

namespace kelvane::extn {

/// The oldest libcurl the session works with: 7.61.1, the oldest that the supported
/// RPM distributions ship. What the session takes from later versions it finds at run
/// time and does without otherwise: CURLOPT_PROTOCOLS_STR (7.85.0, else
/// CURLOPT_PROTOCOLS), CURLOPT_PREREQFUNCTION (7.80.0, else the transfer's counters)
/// and curl_multi_poll (7.66.0, else curl_multi_wait).
inline constexpr unsigned kMinimumCurlVersion = 0x073d01;

/// The functions of libcurl that the session calls, bound from the loaded library.
struct CurlFunctions {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_version_info) version_info = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  /// curl_multi_poll, null before 7.66.0 (typed here: older headers lack it).
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned, int, int*) = nullptr;
  decltype(&::curl_multi_wait) multi_wait = nullptr;
  decltype(&::curl_multi_timeout) multi_timeout = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

/// libcurl's functions. The first call loads libcurl (libcurl.so.4, kept loaded for
/// the life of the process), binds the functions, checks that the loaded library is
/// at least kMinimumCurlVersion and initialises it once for the process. Throws
/// std::runtime_error: "cannot create an HTTPS session: " followed by what failed
/// (the library cannot be loaded, lacks a function, or is too old), or "cannot
/// initialise libcurl: " with libcurl's reason. A library that cannot be loaded or
/// initialised stays so for the process; a missing function or an old version is
/// reported again by the next call.
const CurlFunctions& libcurl();

}  // namespace kelvane::extn
