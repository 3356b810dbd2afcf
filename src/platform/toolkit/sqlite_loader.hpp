// SQLite, loaded when the stored manifest is first opened rather than when the
// toolkit loads: most commands never touch the manifest database and should not pay
// for loading the library.
//
// Each function below has the name and signature of SQLite's own and forwards to it
// once the library is loaded; a macro of the same name sends the calls of the file
// that includes this header to it (a function of the same name in our namespace would
// be ambiguous with the global one, found through the arguments' types). The library
// is not linked, so a call of a function missing here fails the link.
#pragma once

#include "common/lazy_library.hpp"

#include <sqlite3.h>

#ifndef KELVANE_SQLITE_SONAME
#define KELVANE_SQLITE_SONAME "libsqlite3.so.0"
#endif

namespace kelvane::toolkit::lazy_sqlite {

inline common::LazyLibrary& sqlite_library() {
  static common::LazyLibrary library(KELVANE_SQLITE_SONAME);
  return library;
}

inline int sqlite3_open_v2(const char* file, sqlite3** db, int flags, const char* vfs) {
  KELVANE_LAZY_FUNCTION(sqlite_library(), sqlite3_open_v2);
  return function(file, db, flags, vfs);
}
inline int sqlite3_close(sqlite3* db) {
  KELVANE_LAZY_FUNCTION(sqlite_library(), sqlite3_close);
  return function(db);
}
inline const char* sqlite3_errmsg(sqlite3* db) {
  KELVANE_LAZY_FUNCTION(sqlite_library(), sqlite3_errmsg);
  return function(db);
}
inline int sqlite3_busy_timeout(sqlite3* db, int ms) {
  KELVANE_LAZY_FUNCTION(sqlite_library(), sqlite3_busy_timeout);
  return function(db, ms);
}
inline int sqlite3_prepare_v2(sqlite3* db, const char* sql, int bytes, sqlite3_stmt** stmt, const char** tail) {
  KELVANE_LAZY_FUNCTION(sqlite_library(), sqlite3_prepare_v2);
  return function(db, sql, bytes, stmt, tail);
}
inline int sqlite3_finalize(sqlite3_stmt* stmt) {
  KELVANE_LAZY_FUNCTION(sqlite_library(), sqlite3_finalize);
  return function(stmt);
}
inline int sqlite3_exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**), void* arg,
                        char** error) {
  KELVANE_LAZY_FUNCTION(sqlite_library(), sqlite3_exec);
  return function(db, sql, callback, arg, error);
}
inline int sqlite3_bind_text(sqlite3_stmt* stmt, int index, const char* text, int bytes, void (*destructor)(void*)) {
  KELVANE_LAZY_FUNCTION(sqlite_library(), sqlite3_bind_text);
  return function(stmt, index, text, bytes, destructor);
}
inline int sqlite3_step(sqlite3_stmt* stmt) {
  KELVANE_LAZY_FUNCTION(sqlite_library(), sqlite3_step);
  return function(stmt);
}
inline const unsigned char* sqlite3_column_text(sqlite3_stmt* stmt, int column) {
  KELVANE_LAZY_FUNCTION(sqlite_library(), sqlite3_column_text);
  return function(stmt, column);
}
inline int sqlite3_column_bytes(sqlite3_stmt* stmt, int column) {
  KELVANE_LAZY_FUNCTION(sqlite_library(), sqlite3_column_bytes);
  return function(stmt, column);
}

}  // namespace kelvane::toolkit::lazy_sqlite

// The calls of the code that includes this header go to the forwarders.
#define sqlite3_open_v2 ::kelvane::toolkit::lazy_sqlite::sqlite3_open_v2
#define sqlite3_close ::kelvane::toolkit::lazy_sqlite::sqlite3_close
#define sqlite3_errmsg ::kelvane::toolkit::lazy_sqlite::sqlite3_errmsg
#define sqlite3_busy_timeout ::kelvane::toolkit::lazy_sqlite::sqlite3_busy_timeout
#define sqlite3_prepare_v2 ::kelvane::toolkit::lazy_sqlite::sqlite3_prepare_v2
#define sqlite3_finalize ::kelvane::toolkit::lazy_sqlite::sqlite3_finalize
#define sqlite3_exec ::kelvane::toolkit::lazy_sqlite::sqlite3_exec
#define sqlite3_bind_text ::kelvane::toolkit::lazy_sqlite::sqlite3_bind_text
#define sqlite3_step ::kelvane::toolkit::lazy_sqlite::sqlite3_step
#define sqlite3_column_text ::kelvane::toolkit::lazy_sqlite::sqlite3_column_text
#define sqlite3_column_bytes ::kelvane::toolkit::lazy_sqlite::sqlite3_column_bytes
