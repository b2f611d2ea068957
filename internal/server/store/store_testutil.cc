/*
 * Renders a database's schema or contents as text, so that tests can compare two databases as
 * strings. Each dump holds one connection throughout, lists the tables by name and runs its
 * queries through a shared helper that turns every value into a string. Stable order comes from
 * ORDER BY in the schema queries and from sorting the finished lines in the data dump. A failing
 * query fails the running test but does not stop the dump, which goes on with the rows read so
 * far.
 */
#include "internal/server/store/store_testutil.h"

#include <algorithm>

#include <fmt/format.h>

namespace tarno::server::store::testutil {
namespace {

// An empty `arg` means that nothing is bound, so an empty string cannot be passed as a parameter.
std::vector<std::vector<std::string>> Rows(Conn& c, const std::string& sql, std::string_view arg,
                                           int ncols) {
  std::vector<std::vector<std::string>> out;
  auto st = arg.empty() ? c.Query(sql) : c.Query(sql, arg);
  EXPECT_TRUE(st) << sql << ": " << st.error().Text();
  if (!st) return out;
  for (;;) {
    // An error and the end of the rows both leave the loop; only the error fails the test.
    auto row = st->Step();
    EXPECT_TRUE(row) << sql << ": " << row.error().Text();
    if (!row || !*row) break;
    std::vector<std::string> r;
    for (int i = 0; i < ncols; ++i) r.push_back(st->IsNull(i) ? "NULL" : st->Text(i));
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> Tables(Conn& c) {
  std::vector<std::string> out;
  for (auto& r : Rows(c,
                      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                      "'sqlite_%' ORDER BY name",
                      "", 1)) {
    out.push_back(r[0]);
  }
  return out;
}

// The bar also follows the last item: {"0", "id"} gives "0|id|".
std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "|";
  return s;
}

}  // namespace

std::string SchemaDump(Db& db) {
  auto c = db.Acquire();
  std::string out;
  for (const std::string& t : Tables(*c)) {
    out += "table " + t + "\n";
    for (auto& r : Rows(*c,
                        "SELECT cid, name, type, \"notnull\", dflt_value, pk FROM "
                        "pragma_table_info(?1) ORDER BY cid",
                        t, 6)) {
      out += "  column " + Join(r) + "\n";
    }
    for (auto& r : Rows(*c,
                        "SELECT name, \"unique\", origin, partial FROM pragma_index_list(?1) "
                        "ORDER BY origin, name",
                        t, 4)) {
      std::string cols;
      // SQLite reports no name for an indexed expression, so such a column appears as "NULL".
      for (auto& ic : Rows(*c, "SELECT name FROM pragma_index_info(?1) ORDER BY seqno", r[0], 1)) {
        cols += ic[0] + ",";
      }
      // Automatic indexes are named after their table; what matters is what they cover.
      bool automatic = r[0].starts_with("sqlite_autoindex_");
      std::string sql;
      if (!automatic) {
        auto s = Rows(*c, "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?1",
                      r[0], 1);
        if (!s.empty()) sql = s[0][0];
      }
      out += fmt::format("  index {} unique={} origin={} partial={} cols={} {}\n",
                         automatic ? "(auto)" : r[0], r[1], r[2], r[3], cols, sql);
    }
    for (auto& r : Rows(*c,
                        "SELECT \"table\", \"from\", \"to\", on_delete FROM "
                        "pragma_foreign_key_list(?1) ORDER BY id, seq",
                        t, 4)) {
      out += "  fk " + Join(r) + "\n";
    }
  }
  for (auto& r : Rows(*c,
                      "SELECT type, name FROM sqlite_master WHERE type IN ('view', 'trigger') "
                      "ORDER BY name",
                      "", 2)) {
    out += r[0] + " " + r[1] + "\n";
  }
  return out;
}

std::string DataDump(Db& db) {
  auto c = db.Acquire();
  std::string out;
  for (const std::string& t : Tables(*c)) {
    std::vector<std::string> cols;
    for (auto& r : Rows(*c, "SELECT name FROM pragma_table_info(?1) ORDER BY cid", t, 1)) {
      // quote() turns a NULL into text; a bare NULL would make the whole concatenated row NULL. It
      // also keeps a NULL distinct from the string 'NULL'.
      cols.push_back(fmt::format("quote(\"{}\")", r[0]));
    }
    std::string expr;
    for (size_t i = 0; i < cols.size(); ++i) expr += (i ? " || ',' || " : "") + cols[i];
    std::vector<std::string> lines;
    for (auto& r : Rows(*c, fmt::format("SELECT {} FROM \"{}\"", expr, t), "", 1)) {
      lines.push_back(r[0]);
    }
    // The query has no ORDER BY, so the order is fixed here. Duplicate rows stay as repeated
    // lines.
    std::sort(lines.begin(), lines.end());
    out += "table " + t + "\n";
    for (auto& l : lines) out += "  " + l + "\n";
  }
  return out;
}

}  // namespace tarno::server::store::testutil
