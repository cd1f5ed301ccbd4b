#pragma once

// Private to the state component: the schema batch and the numbered migrations.

#include <span>

#include "core/error.h"
#include "state/db.h"

namespace lorvane::state {

// One numbered schema change; `statements` run as one batch that stops at the first failure.
struct Migration {
  int version;
  const char* description;
  const char* statements;
};

// The migrations in the order they are applied; the last one's version is the latest.
std::span<const Migration> Migrations();

// Creates every table of the schema that is missing (one batch).
Status setupSchema(DB& db);

}  // namespace lorvane::state
