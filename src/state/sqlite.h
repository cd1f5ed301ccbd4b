#pragma once

// Private to the state component: a thin RAII layer over the sqlite3 C API.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "state/db.h"

namespace lorvane::state {

template <auto Free>
struct CFree {
  template <typename T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, CFree<&sqlite3_finalize>>;
using SqlitePtr = std::unique_ptr<sqlite3, CFree<&sqlite3_close_v2>>;

// One SQLite connection. Opened without SQLite's own mutex: the pool hands a connection to one
// caller at a time, so it is never used by two threads at once.
class Conn {
 public:
  // Opens (creating) the database file. Nothing is read yet; see Ping.
  static Result<std::unique_ptr<Conn>> Open(const std::filesystem::path& path);

  // Reads the schema, so that a file that is not a database fails here rather than later.
  Status Ping();

  // Applies the connection settings in order: WAL journal, 30 s busy timeout, foreign keys,
  // synchronous=NORMAL. Only the WAL result is reported (the other failures are ignored).
  Status ApplyPragmas();

  // Runs every statement of `sql` in order, each taking its parameters from `args` in turn;
  // stops at the first failing statement. Returns the rows changed by all of them.
  Result<int64_t> Exec(std::string_view sql, const std::vector<Value>& args);

  // Runs one query and calls `each` per row, at most `limit` rows (negative: all). Returns the
  // number of rows visited.
  Result<int64_t> Query(std::string_view sql, const std::vector<Value>& args, const RowFn& each,
                        int64_t limit = -1);

  // True while a transaction is open on this connection.
  bool InTransaction() const;

 private:
  explicit Conn(SqlitePtr db) : db_(std::move(db)) {}
  Error lastError() const;
  // Prepares the first statement of `sql`; `tail` receives the rest. A null statement means
  // `sql` held only white space or comments.
  Result<StmtPtr> prepare(std::string_view sql, std::string_view* tail);
  // Binds the next parameters of the statement from `args` starting at `*next`.
  Status bind(sqlite3_stmt* stmt, const std::vector<Value>& args, size_t* next);

  SqlitePtr db_;
};

}  // namespace lorvane::state
