#include "sqlite_library.hpp"

#include "common/lazy_library.hpp"

namespace kelvane::toolkit {

namespace {

#ifndef KELVANE_SQLITE_SONAME
#define KELVANE_SQLITE_SONAME "libsqlite3.so.0"
#endif

SqliteFunctions bind_functions() {
  static common::LazyLibrary lib(KELVANE_SQLITE_SONAME);
  SqliteFunctions f;
  lib.bind(f.open_v2, "sqlite3_open_v2");
  lib.bind(f.close, "sqlite3_close");
  lib.bind(f.errmsg, "sqlite3_errmsg");
  lib.bind(f.busy_timeout, "sqlite3_busy_timeout");
  lib.bind(f.prepare_v2, "sqlite3_prepare_v2");
  lib.bind(f.finalize, "sqlite3_finalize");
  lib.bind(f.exec, "sqlite3_exec");
  lib.bind(f.bind_text, "sqlite3_bind_text");
  lib.bind(f.step, "sqlite3_step");
  lib.bind(f.column_text, "sqlite3_column_text");
  lib.bind(f.column_bytes, "sqlite3_column_bytes");
  return f;
}

}  // namespace

const SqliteFunctions& libsqlite3() {
  static const SqliteFunctions functions = bind_functions();  // a throw leaves it unset
  return functions;
}

}  // namespace kelvane::toolkit
