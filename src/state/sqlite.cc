/*
 * Runs SQL on one SQLite connection and reports the results as Status and Result values. Exec and
 * Query share a path: take a prepared statement, bind its arguments, enter the write gate if it
 * writes outside a transaction, step it, hand it back for reuse, then leave the gate. Exec works
 * through a batch and adds up changed rows, while Query accepts one statement and passes its rows
 * to a callback.
 */
#include "state/sqlite.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

namespace lorvane::state {
namespace {

bool IsBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

int64_t Row::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

double Row::Double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Row::Text(int col) const {
  // This call has to precede sqlite3_column_bytes, which then gives the length of the UTF-8 form.
  // The pointer does not outlive the next step, hence the copy. NULL reads as an empty string;
  // IsNull tells the two apart.
  const unsigned char* text = sqlite3_column_text(stmt_, col);
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

bool Row::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

// Returns false on timeout, and at once when this thread already holds the gate, since it would
// otherwise wait for itself. Only a caller that got true may call Leave.
bool WriteGate::Enter(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (busy_ && owner_ == std::this_thread::get_id()) return false;
  if (!cv_.wait_for(lock, timeout, [&] { return !busy_; })) return false;
  busy_ = true;
  owner_ = std::this_thread::get_id();
  return true;
}

void WriteGate::Leave() {
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    owner_ = std::thread::id();
  }
  cv_.notify_one();
}

Result<std::unique_ptr<Conn>> Conn::Open(const std::filesystem::path& path, WriteGate* gate) {
  sqlite3* raw = nullptr;
  // NOMUTEX leaves the connection without a lock of its own, so two threads must not use it at the
  // same time.
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  SqlitePtr db(raw);  // SQLite may hand out a handle even on failure; it must be closed
  if (rc != SQLITE_OK) {
    return Error(ErrorCode::kDatabase, raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  }
  std::unique_ptr<Conn> conn(new Conn(std::move(db), gate));
  // The hook keeps this raw address, which stays valid because the Conn does not move when its
  // unique_ptr does.
  sqlite3_update_hook(conn->db_.get(), &Conn::onUpdate, conn.get());
  return conn;
}

// Runs in the middle of a step, so it only sets a flag. The flag is set before any commit and
// stays set after a rollback.
void Conn::onUpdate(void* self, int /*op*/, const char* /*database*/, const char* table,
                    sqlite3_int64 /*rowid*/) {
  if (std::strcmp(table, "file_index") == 0 || std::strcmp(table, "folders") == 0) {
    static_cast<Conn*>(self)->index_changed_ = true;
  }
}

// SQLite opens files lazily; reading sqlite_master makes it read the file and exposes one that is
// not a database.
Status Conn::Ping() {
  auto visited =
      Query("SELECT count(*) FROM sqlite_master", {}, [](const Row&) { return OkStatus(); });
  if (!visited) return visited.error();
  return OkStatus();
}

// Only the outcome for WAL is returned; the other settings are tried either way. foreign_keys is
// set per connection, and the schema's ON DELETE CASCADE clauses depend on it.
Status Conn::ApplyPragmas() {
  Status wal;
  std::string mode;
  auto visited = Query("PRAGMA journal_mode=WAL;", {}, [&](const Row& row) {
    mode = row.Text(0);
    return OkStatus();
  });
  if (!visited) {
    wal = visited.error();
  } else if (mode != "wal") {
    // SQLite answers with the mode it kept when it cannot switch (an in-memory file, a VFS
    // without shared memory); that is a failure too.
    wal = Error(ErrorCode::kDatabase, fmt::format("journal mode is {}", mode));
  }
  (void)Exec("PRAGMA busy_timeout=30000;", {});
  (void)Exec("PRAGMA foreign_keys=ON;", {});
  (void)Exec("PRAGMA synchronous=NORMAL;", {});
  return wal;
}

bool Conn::InTransaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

Error Conn::lastError() const { return Error(ErrorCode::kDatabase, sqlite3_errmsg(db_.get())); }

// Statements are kept under the whole remaining text, with the length of the first statement. For
// "SELECT 1; SELECT 2" that length is 9 and the tail is " SELECT 2". Text holding only comments
// yields a null statement.
Result<StmtPtr> Conn::take(std::string_view sql, std::string_view* tail) {
  if (auto it = kept_.find(sql); it != kept_.end()) {
    // Taken out while in use, so that a statement run again from inside its own row callback
    // gets a fresh copy instead of this one.
    Kept kept = std::move(it->second);
    kept_.erase(it);
    *tail = sql.substr(kept.length);
    return std::move(kept.stmt);
  }
  sqlite3_stmt* raw = nullptr;
  const char* rest = nullptr;
  int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &raw, &rest);
  StmtPtr stmt(raw);
  if (rc != SQLITE_OK) return lastError();
  *tail = rest != nullptr ? sql.substr(static_cast<size_t>(rest - sql.data())) : std::string_view();
  return stmt;
}

void Conn::giveBack(std::string_view sql, std::string_view tail, StmtPtr stmt) {
  // Kept statements are few (the store's queries are fixed texts); a connection that has seen
  // many different ones (migrations, one-off batches) starts its collection over.
  constexpr size_t kMaxKept = 64;
  if (stmt == nullptr) return;
  sqlite3_reset(stmt.get());
  sqlite3_clear_bindings(stmt.get());
  // Finalizes idle statements only, as those in use were taken out of the map. If a copy of this
  // text was handed back earlier, try_emplace keeps that one and this one is finalized.
  if (kept_.size() >= kMaxKept) kept_.clear();
  kept_.try_emplace(std::string(sql), Kept{std::move(stmt), sql.size() - tail.size()});
}

// On false the caller must not call Leave. A gate timeout gives false too, and the statement then
// runs without the gate.
bool Conn::enterGate(sqlite3_stmt* stmt) {
  if (gate_ == nullptr || sqlite3_stmt_readonly(stmt) != 0 || InTransaction()) return false;
  return gate_->Enter(kBusyTimeout);
}

// next runs on across a batch: if the first statement has two placeholders and the second one,
// they take arguments 0 and 1, then 2.
Status Conn::bind(sqlite3_stmt* stmt, const std::vector<Value>& args, size_t* next) {
  int count = sqlite3_bind_parameter_count(stmt);
  size_t left = args.size() - *next;
  if (static_cast<size_t>(count) > left) {
    return Error::Invalid(
        fmt::format("statement takes {} arguments, {} left to bind", count, left));
  }
  for (int i = 1; i <= count; ++i) {
    const Value& value = args[(*next)++];
    int rc = std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            return sqlite3_bind_null(stmt, i);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return sqlite3_bind_int64(stmt, i, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(stmt, i, v);
          } else {
            return sqlite3_bind_text64(stmt, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          }
        },
        value);
    if (rc != SQLITE_OK) return lastError();
  }
  return OkStatus();
}

// Stops at the first failure and opens no transaction, so the effects of earlier statements stay
// unless the caller has one to roll back.
Result<int64_t> Conn::Exec(std::string_view sql, const std::vector<Value>& args) {
  sqlite3* db = db_.get();
  int64_t changed = 0;
  size_t next = 0;
  std::string_view rest = sql;
  while (!IsBlank(rest)) {
    std::string_view tail;
    auto stmt = take(rest, &tail);
    if (!stmt) return stmt.error();
    if (*stmt == nullptr) {  // only comments
      if (tail.size() >= rest.size()) break;
      rest = tail;
      continue;
    }
    const std::string_view text = rest;
    rest = tail;
    if (auto bound = bind(stmt->get(), args, &next); !bound) {
      giveBack(text, tail, std::move(*stmt));
      return bound.error();
    }
    // sqlite3_changes keeps the count of the last INSERT/UPDATE/DELETE, so DDL and queries are
    // told apart by whether the total moved at all.
    const bool gated = enterGate(stmt->get());
    int64_t before = sqlite3_total_changes64(db);
    int rc;
    while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    }
    // The message is read at once, before later calls on the connection can replace it.
    std::optional<Error> failed;
    if (rc != SQLITE_DONE) failed = lastError();
    // sqlite3_changes leaves out cascaded rows: deleting a folder with 50 indexed files adds 1. An
    // insert skipped by DO NOTHING adds 0, which LinkMutualShare relies on.
    if (sqlite3_total_changes64(db) != before) changed += sqlite3_changes64(db);
    giveBack(text, tail, std::move(*stmt));
    if (gated) gate_->Leave();
    if (failed) return *failed;
  }
  // The number of arguments used is known only after the last statement, so this error comes when
  // the batch has already run.
  if (next != args.size()) {
    return Error::Invalid(fmt::format("{} arguments given, {} used", args.size(), next));
  }
  return changed;
}

Result<int64_t> Conn::Query(std::string_view sql, const std::vector<Value>& args, const RowFn& each,
                            int64_t limit) {
  std::string_view tail;
  auto stmt = take(sql, &tail);
  if (!stmt) return stmt.error();
  if (*stmt == nullptr) return Error::Invalid("empty query");
  const auto done = [&](auto result) {
    giveBack(sql, tail, std::move(*stmt));
    return result;
  };
  if (!IsBlank(tail)) {
    // Trailing text is accepted if it compiles to nothing, such as a comment; a second statement
    // or a syntax error is refused before anything runs.
    std::string_view ignored;
    auto more = take(tail, &ignored);
    const bool one_statement = more && *more == nullptr;
    if (more) giveBack(tail, ignored, std::move(*more));
    if (!one_statement) return done(Result<int64_t>(Error::Invalid("a query takes one statement")));
  }
  size_t next = 0;
  if (auto bound = bind(stmt->get(), args, &next); !bound) {
    return done(Result<int64_t>(bound.error()));
  }
  if (next != args.size()) {
    return done(Result<int64_t>(
        Error::Invalid(fmt::format("{} arguments given, {} used", args.size(), next))));
  }
  const bool gated = enterGate(stmt->get());
  int64_t rows = 0;
  Result<int64_t> result = rows;
  // A negative limit means no limit. With limit 1 and three matching rows, the callback runs once
  // and the result is 1.
  while (limit < 0 || rows < limit) {
    int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      result = lastError();
      break;
    }
    ++rows;
    if (auto handled = each(Row(stmt->get())); !handled) {
      result = handled.error();
      break;
    }
  }
  if (result) result = rows;
  // The reset in giveBack ends a statement that was stopped early, so its locks are released
  // before the next writer enters the gate.
  giveBack(sql, tail, std::move(*stmt));
  if (gated) gate_->Leave();
  return result;
}

}  // namespace lorvane::state
