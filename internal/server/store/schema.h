// The database as a format: the schema script and the evolution steps that bring a
// database written by an older server to the current shape. Used by Store::Open; each
// step is idempotent, so a database already in the current shape is left unchanged and
// nothing is logged.
//
// Thread-safety: run only by Open, before the Store is shared.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/server/store/db.h"

namespace tarno::server::store {

// Creates every table (without the columns that evolution appends) and index that does
// not exist, and seeds `meta` with epoch "0" and next_cidr_index "1".
extern const std::string_view kSchemaScript;

// A column appended to a table by evolution, in the order they are added.
struct AddedColumn {
  std::string_view table;
  std::string_view column;
  std::string_view declaration;
};
extern const std::array<AddedColumn, 14> kAddedColumns;

// Retired objects that evolution removes.
inline constexpr std::string_view kRetiredTable = "freed_cidrs";
inline constexpr std::string_view kRetiredIndex = "exposures_host_port";
inline constexpr std::string_view kRetiredColumnTable = "vms";
inline constexpr std::string_view kRetiredColumn = "ssh_host_key";

// Adds `column` to `table` unless it is there. "ensure <table>.<column>: <cause>" / "add <table>.<column>: <cause>".
base::Status ensureColumn(Db& db, std::string_view table, std::string_view column,
                          std::string_view declaration);
// "drop <table>: <cause>".
base::Status dropTable(Db& db, std::string_view name);
// "drop index <index>: <cause>".
base::Status dropIndex(Db& db, std::string_view name);
// Drops `column` if it is there and logs "dropped retired column".
// "check <table>.<column>: <cause>" / "drop <table>.<column>: <cause>".
base::Status dropColumn(Db& db, base::Logger& log, std::string_view table,
                        std::string_view column);
// The table's primary-key columns in key order. "read primary key of <table>: <cause>".
base::Result<std::vector<std::string>> pkColumns(Db& db, std::string_view table);
// Rebuilds `revoked_ssh_certs` under the key (tenant, serial) unless it has it already.
base::Status rekeyRevokedSSHCerts(Db& db, base::Logger& log);

}  // namespace tarno::server::store
