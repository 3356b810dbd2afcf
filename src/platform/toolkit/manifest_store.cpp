// The stored manifest: the INI text of the manifest in a one-row SQLite table under
// the root. Only parameterized statements touch the text.
#include "toolkit_internal.hpp"

#include "common/fd.hpp"
#include "common/file_read.hpp"
#include "sqlite_library.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace kelvane::toolkit {

namespace {

std::string db_path() { return detail::root_path(detail::rel::kManifestDb); }

struct DbCloser {
  void operator()(sqlite3* db) const { libsqlite3().close(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { libsqlite3().finalize(stmt); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

[[noreturn]] void fail(sqlite3* db, const std::string& path, std::string_view what) {
  throw std::runtime_error("manifest database " + path + ": " + std::string(what) + ": " +
                           (db ? libsqlite3().errmsg(db) : "out of memory"));
}

Db open_db(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = libsqlite3().open_v2(path.c_str(), &raw, flags, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) fail(db.get(), path, "cannot open");
  libsqlite3().busy_timeout(db.get(), 5000);
  return db;
}

Stmt prepare(sqlite3* db, const std::string& path, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (libsqlite3().prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) fail(db, path, "bad statement");
  return Stmt(raw);
}

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS manifest ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " content TEXT NOT NULL)";

}  // namespace

void save_manifest_to_db(const std::string& path) {
  const std::string text = common::read_whole_file(path);
  // A manifest that cannot be read back must not be stored.
  detail::parse_ini_text(text, path);

  const std::string db_file = db_path();
  detail::create_parent_dirs(db_file);
  // Private from the start: the manifest holds the database password.
  if (const common::Fd created(::open(db_file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)); !created)
    throw std::system_error(errno, std::generic_category(), "cannot create the manifest database " + db_file);
  Db db = open_db(db_file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (libsqlite3().exec(db.get(), kCreateTable, nullptr, nullptr, nullptr) != SQLITE_OK)
    fail(db.get(), db_file, "cannot create the manifest table");
  ::chmod(db_file.c_str(), 0600);  // the manifest holds the database password

  Stmt stmt = prepare(db.get(), db_file,
                      "INSERT INTO manifest (id, content) VALUES (1, ?1)"
                      " ON CONFLICT (id) DO UPDATE SET content = excluded.content");
  if (libsqlite3().bind_text(stmt.get(), 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    fail(db.get(), db_file, "cannot bind the manifest");
  if (libsqlite3().step(stmt.get()) != SQLITE_DONE) fail(db.get(), db_file, "cannot store the manifest");
  detail::toolkit_logger()->info("stored the manifest {} in {}", path, db_file);
}

std::optional<Manifest> get_manifest_from_db() {
  const std::string db_file = db_path();
  struct stat st {};
  if (::stat(db_file.c_str(), &st) != 0) return std::nullopt;

  // Read-write where the caller may write: a store that was killed in the middle left a
  // hot journal, which SQLite must roll back before anything can be read (a read-only
  // connection fails then). A file the caller may not write is opened read-only.
  Db db = open_db(db_file, SQLITE_OPEN_READWRITE);
  Stmt exists = prepare(db.get(), db_file, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'manifest'");
  if (libsqlite3().step(exists.get()) != SQLITE_ROW) return std::nullopt;

  Stmt stmt = prepare(db.get(), db_file, "SELECT content FROM manifest WHERE id = 1");
  const int rc = libsqlite3().step(stmt.get());
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) fail(db.get(), db_file, "cannot read the manifest");
  const auto* data = reinterpret_cast<const char*>(libsqlite3().column_text(stmt.get(), 0));
  const int size = libsqlite3().column_bytes(stmt.get(), 0);
  const std::string text = data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
  return detail::parse_ini_text(text, db_file + " (stored manifest)");
}

}  // namespace kelvane::toolkit
