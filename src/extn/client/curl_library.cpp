#include "curl_library.hpp"

#include "common/lazy_library.hpp"

#include <stdexcept>
#include <string>
#include <type_traits>

namespace kelvane::extn {

#if LIBCURL_VERSION_NUM >= 0x074200
static_assert(std::is_same_v<decltype(CurlFunctions::multi_poll), decltype(&::curl_multi_poll)>);
#endif

namespace {

#ifndef KELVANE_CURL_SONAME
#define KELVANE_CURL_SONAME "libcurl.so.4"
#endif
constexpr const char* kCurlSoname = KELVANE_CURL_SONAME;

common::LazyLibrary& library() {
  static common::LazyLibrary lib(kCurlSoname);
  return lib;
}

std::string version_text(unsigned version) {
  return std::to_string(version >> 16) + "." + std::to_string((version >> 8) & 0xff) + "." +
         std::to_string(version & 0xff);
}

CurlFunctions bind_functions() {
  CurlFunctions f;
  common::LazyLibrary& lib = library();
  try {
    lib.bind(f.version_info, "curl_version_info");
    // The version first: an older library may lack a later function, and its version
    // says more than the missing name.
    const curl_version_info_data* info = f.version_info(CURLVERSION_NOW);
    if (info == nullptr || info->version_num < kMinimumCurlVersion) {
      throw std::runtime_error(std::string(kCurlSoname) + " is version " +
                               (info != nullptr && info->version != nullptr ? info->version : "unknown") +
                               "; the client needs " + version_text(kMinimumCurlVersion) + " or later");
    }
    lib.bind(f.global_init, "curl_global_init");
    lib.bind(f.easy_init, "curl_easy_init");
    lib.bind(f.easy_cleanup, "curl_easy_cleanup");
    lib.bind(f.easy_setopt, "curl_easy_setopt");
    lib.bind(f.easy_getinfo, "curl_easy_getinfo");
    lib.bind(f.easy_strerror, "curl_easy_strerror");
    lib.bind(f.multi_init, "curl_multi_init");
    lib.bind(f.multi_cleanup, "curl_multi_cleanup");
    lib.bind(f.multi_add_handle, "curl_multi_add_handle");
    lib.bind(f.multi_remove_handle, "curl_multi_remove_handle");
    lib.bind(f.multi_perform, "curl_multi_perform");
    lib.bind(f.multi_wait, "curl_multi_wait");
    lib.bind(f.multi_timeout, "curl_multi_timeout");
    lib.bind(f.multi_info_read, "curl_multi_info_read");
    lib.bind(f.multi_strerror, "curl_multi_strerror");
    lib.bind(f.slist_append, "curl_slist_append");
    lib.bind(f.slist_free_all, "curl_slist_free_all");
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("cannot create an HTTPS session: ") + e.what());
  }
  // Since 7.66.0; the session waits with curl_multi_wait without it.
  try {
    lib.bind(f.multi_poll, "curl_multi_poll");
  } catch (const std::runtime_error&) {
    f.multi_poll = nullptr;
  }
  return f;
}

}  // namespace

const CurlFunctions& libcurl() {
  static const CurlFunctions functions = bind_functions();  // a throw leaves it unset
  static const CURLcode initialised = functions.global_init(CURL_GLOBAL_DEFAULT);
  if (initialised != CURLE_OK) {
    throw std::runtime_error(std::string("cannot initialise libcurl: ") + functions.easy_strerror(initialised));
  }
  return functions;
}

}  // namespace kelvane::extn
