#include "state/db.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "logger/logger.h"
#include "state/migrations.h"
#include "state/sqlite.h"
#include "util/file_io.h"

namespace lorvane::state {
namespace {

// Idle connections kept for reuse; a burst of callers beyond this opens extra connections that
// are closed when handed back. Opening one costs far more than keeping it (files, locks, the
// schema, its prepared statements), so the pool covers the callers a busy node has at once.
constexpr size_t kMaxIdleConns = 16;

Error ClosedError() { return Error(ErrorCode::kDatabase, "database is closed"); }

Error TxDoneError() {
  return Error(ErrorCode::kDatabase, "transaction has already been committed or rolled back");
}

}  // namespace

// --- Tx ---

Tx::Tx(DB* db, std::unique_ptr<Conn> conn, bool gated)
    : db_(db), conn_(std::move(conn)), gated_(gated) {}

Tx::Tx(Tx&& other) noexcept
    : db_(other.db_), conn_(std::move(other.conn_)), gated_(other.gated_), done_(other.done_) {
  other.gated_ = false;
  other.done_ = true;
}

Tx::~Tx() {
  if (done_ || conn_ == nullptr) return;
  (void)conn_->Exec("ROLLBACK", {});
  finish();
}

Status Tx::checkOpen() const {
  if (done_ || conn_ == nullptr) return TxDoneError();
  return OkStatus();
}

void Tx::finish() {
  done_ = true;
  db_->release(std::move(conn_));
  if (gated_) {
    gated_ = false;
    db_->gate_->Leave();
  }
}

Result<int64_t> Tx::Exec(std::string_view sql, const std::vector<Value>& args) {
  LORVANE_RETURN_IF_ERROR(checkOpen());
  return conn_->Exec(sql, args);
}

Status Tx::Query(std::string_view sql, const std::vector<Value>& args, const RowFn& each) {
  LORVANE_RETURN_IF_ERROR(checkOpen());
  auto rows = conn_->Query(sql, args, each);
  if (!rows) return rows.error();
  return OkStatus();
}

Status Tx::QueryRow(std::string_view sql, const std::vector<Value>& args, const RowFn& row) {
  LORVANE_RETURN_IF_ERROR(checkOpen());
  auto rows = conn_->Query(sql, args, row, 1);
  if (!rows) return rows.error();
  if (*rows == 0) return Error::NotFound("no rows in result set");
  return OkStatus();
}

Status Tx::Commit() {
  LORVANE_RETURN_IF_ERROR(checkOpen());
  auto committed = conn_->Exec("COMMIT", {});
  if (!committed) {
    // A failed COMMIT (e.g. a deferred foreign key) leaves the transaction open.
    if (conn_->InTransaction()) (void)conn_->Exec("ROLLBACK", {});
    finish();
    return committed.error();
  }
  finish();
  return OkStatus();
}

// --- DB ---

DB::DB(std::filesystem::path path) : path_(std::move(path)), gate_(std::make_unique<WriteGate>()) {}

DB::~DB() { Close(); }

Result<std::unique_ptr<Conn>> DB::acquire() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return ClosedError();
    if (!idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
  }
  // Opened outside the lock: opening touches the file and may wait on the busy timeout.
  auto conn = Conn::Open(path_, gate_.get());
  if (!conn) return conn.error();
  (void)(*conn)->ApplyPragmas();  // the WAL mode is kept in the file; it was reported at open
  return conn;
}

void DB::release(std::unique_ptr<Conn> conn) {
  if (conn == nullptr) return;
  if (conn->TakeIndexChanged()) index_generation_.fetch_add(1);
  // A connection left inside a transaction (a plain "BEGIN" through Exec) is closed rather than
  // pooled, which rolls the transaction back; nothing holds a transaction across calls.
  if (!conn->InTransaction()) {
    std::lock_guard lock(mu_);
    if (!closed_ && idle_.size() < kMaxIdleConns) {
      idle_.push_back(std::move(conn));
      return;
    }
  }
  conn.reset();  // closed outside the lock
}

Result<int64_t> DB::Exec(std::string_view sql, const std::vector<Value>& args) {
  auto conn = acquire();
  if (!conn) return conn.error();
  auto changed = (*conn)->Exec(sql, args);
  release(std::move(*conn));
  return changed;
}

Status DB::Query(std::string_view sql, const std::vector<Value>& args, const RowFn& each) {
  auto conn = acquire();
  if (!conn) return conn.error();
  auto rows = (*conn)->Query(sql, args, each);
  release(std::move(*conn));
  if (!rows) return rows.error();
  return OkStatus();
}

Status DB::QueryRow(std::string_view sql, const std::vector<Value>& args, const RowFn& row) {
  auto conn = acquire();
  if (!conn) return conn.error();
  auto rows = (*conn)->Query(sql, args, row, 1);
  release(std::move(*conn));
  if (!rows) return rows.error();
  if (*rows == 0) return Error::NotFound("no rows in result set");
  return OkStatus();
}

Result<Tx> DB::Begin() {
  auto conn = acquire();
  if (!conn) return conn.error();
  // The gate is held for the whole transaction: its writes are one writer's turn.
  const bool gated = gate_->Enter(kBusyTimeout);
  auto begun = (*conn)->Exec("BEGIN IMMEDIATE", {});
  if (!begun) {
    release(std::move(*conn));
    if (gated) gate_->Leave();
    return begun.error();
  }
  return Tx(this, std::move(*conn), gated);
}

void DB::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
  // Connections still lent out are closed when they come back.
}

Result<std::unique_ptr<DB>> NewDB(const std::filesystem::path& path) {
  if (auto made = util::MakeDirectories(path.parent_path(), 0755); !made) {
    return made.error().Wrap("failed to create db directory");
  }
  std::unique_ptr<DB> db(new DB(path));
  auto conn = Conn::Open(path, db->gate_.get());
  if (!conn) return conn.error().Wrap("failed to open database");
  // Opening is lazy in SQLite: a file that is not a database is only noticed on first read.
  if (auto ping = (*conn)->Ping(); !ping) {
    return ping.error().Wrap("failed to connect to database");
  }
  if (auto wal = (*conn)->ApplyPragmas(); !wal) {
    logger::Print("DB: Warning: Failed to set WAL mode: %s", wal.error().message());
  }
  db->release(std::move(*conn));

  if (auto schema = setupSchema(*db); !schema) {
    db->Close();
    return schema.error().Wrap("failed to set up database schema");
  }
  if (auto migrated = db->Migrate(); !migrated) {
    db->Close();
    return migrated.error().Wrap("failed to run migrations");
  }
  return db;
}

}  // namespace lorvane::state
