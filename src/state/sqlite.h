#pragma once

// Private to the state component: a thin RAII layer over the sqlite3 C API.

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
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

// Lets one connection of the process write at a time. Writers then queue here, woken as soon as
// the previous one is done, instead of in SQLite's busy handler, which polls in sleeps of several
// milliseconds; other processes are still kept out by SQLite's own locking. Thread-safe.
class WriteGate {
 public:
  // Waits until no other writer is inside, for at most `timeout`. False when it gave up, or when
  // the calling thread is inside already (a transaction that writes through a second
  // connection): the caller then goes on without the gate, leaving the wait to SQLite, and must
  // not call Leave.
  bool Enter(std::chrono::milliseconds timeout);
  // Lets the next writer in; may be called from any thread.
  void Leave();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;      // guarded by mu_
  std::thread::id owner_;  // guarded by mu_
};

// How long a writer waits for another, in the gate as in SQLite's busy handler.
inline constexpr std::chrono::milliseconds kBusyTimeout{30000};

// One SQLite connection. Opened without SQLite's own mutex: the pool hands a connection to one
// caller at a time, so it is never used by two threads at once. Statements are prepared once
// per connection and kept for reuse.
class Conn {
 public:
  // Opens (creating) the database file. Nothing is read yet; see Ping. Writes outside a
  // transaction pass `gate` (may be null; must outlive the connection).
  static Result<std::unique_ptr<Conn>> Open(const std::filesystem::path& path,
                                            WriteGate* gate = nullptr);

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

  // True when a statement changed a row of the file index (or of the folder list, whose
  // deletions remove index rows) since the last call; clears the mark.
  bool TakeIndexChanged() { return std::exchange(index_changed_, false); }

 private:
  // Kept statements are keyed by the text they were prepared from (the statement and what
  // follows it); `length` is how much of that text the statement took.
  struct Kept {
    StmtPtr stmt;
    size_t length = 0;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  Conn(SqlitePtr db, WriteGate* gate) : db_(std::move(db)), gate_(gate) {}
  Error lastError() const;
  // The first statement of `sql`, kept or freshly prepared; `tail` receives the rest. A null
  // statement means `sql` held only white space or comments. Hand it back with `giveBack`.
  Result<StmtPtr> take(std::string_view sql, std::string_view* tail);
  // Resets the statement taken for `sql` and keeps it for the next use.
  void giveBack(std::string_view sql, std::string_view tail, StmtPtr stmt);
  // Binds the next parameters of the statement from `args` starting at `*next`.
  Status bind(sqlite3_stmt* stmt, const std::vector<Value>& args, size_t* next);
  // Passes the gate for a statement that writes outside a transaction; true when the caller
  // must Leave it once the statement has been reset.
  bool enterGate(sqlite3_stmt* stmt);

  static void onUpdate(void* self, int op, const char* database, const char* table,
                       sqlite3_int64 rowid);

  SqlitePtr db_;
  WriteGate* const gate_;
  bool index_changed_ = false;
  std::unordered_map<std::string, Kept, TextHash, std::equal_to<>> kept_;
};

}  // namespace lorvane::state
