// SQLite, loaded when the stored manifest is first opened rather than when the
// toolkit loads: most commands never touch the manifest database and should not pay
// for loading the library.
#pragma once

#include <sqlite3.h>

namespace kelvane::toolkit {

/// The functions of SQLite that the manifest store calls, bound from the loaded library.
struct SqliteFunctions {
  decltype(&::sqlite3_open_v2) open_v2 = nullptr;
  decltype(&::sqlite3_close) close = nullptr;
  decltype(&::sqlite3_errmsg) errmsg = nullptr;
  decltype(&::sqlite3_busy_timeout) busy_timeout = nullptr;
  decltype(&::sqlite3_prepare_v2) prepare_v2 = nullptr;
  decltype(&::sqlite3_finalize) finalize = nullptr;
  decltype(&::sqlite3_exec) exec = nullptr;
  decltype(&::sqlite3_bind_text) bind_text = nullptr;
  decltype(&::sqlite3_step) step = nullptr;
  decltype(&::sqlite3_column_text) column_text = nullptr;
  decltype(&::sqlite3_column_bytes) column_bytes = nullptr;
};

/// SQLite's functions. The first call loads libsqlite3.so.0 (kept loaded for the life
/// of the process) and binds the functions. Throws std::runtime_error naming the
/// soname when the library cannot be loaded (so for the process) or lacks a function
/// (reported again by the next call).
const SqliteFunctions& libsqlite3();

}  // namespace kelvane::toolkit
