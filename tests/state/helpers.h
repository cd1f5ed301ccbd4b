#pragma once

// Helpers shared by the state tests: raw SQLite access for preparing old databases, and short
// readers for single values.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "state/db.h"

namespace lorvane::state {

// Runs `sql` on a plain connection (no pragmas, foreign keys off), as an older program would.
inline void RawExec(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string message = err != nullptr ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

inline std::unique_ptr<DB> MustOpen(const std::filesystem::path& path) {
  auto db = NewDB(path);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
  return db ? std::move(db).value() : nullptr;
}

inline int64_t QueryInt(DB& db, std::string_view sql, const std::vector<Value>& args = {}) {
  int64_t value = -1;
  auto read = db.QueryRow(sql, args, [&](const Row& row) {
    value = row.Int(0);
    return OkStatus();
  });
  EXPECT_TRUE(read.has_value()) << sql << ": " << (read ? "" : read.error().message());
  return value;
}

inline std::string QueryText(DB& db, std::string_view sql, const std::vector<Value>& args = {}) {
  std::string value;
  auto read = db.QueryRow(sql, args, [&](const Row& row) {
    value = row.Text(0);
    return OkStatus();
  });
  EXPECT_TRUE(read.has_value()) << sql << ": " << (read ? "" : read.error().message());
  return value;
}

inline std::set<std::string> QueryTexts(DB& db, std::string_view sql,
                                        const std::vector<Value>& args = {}) {
  std::set<std::string> values;
  auto read = db.Query(sql, args, [&](const Row& row) {
    values.insert(row.Text(0));
    return OkStatus();
  });
  EXPECT_TRUE(read.has_value()) << sql << ": " << (read ? "" : read.error().message());
  return values;
}

// Names of the columns of `table`, in declaration order.
inline std::vector<std::string> Columns(DB& db, const std::string& table) {
  std::vector<std::string> names;
  auto read =
      db.Query("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table}, [&](const Row& row) {
        names.push_back(row.Text(0));
        return OkStatus();
      });
  EXPECT_TRUE(read.has_value());
  return names;
}

}  // namespace lorvane::state
