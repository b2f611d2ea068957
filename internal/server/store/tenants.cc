// Tenants and browser sessions.
#include <fmt/format.h>

#include "internal/base/quote.h"
#include "internal/server/store/internal.h"
#include "internal/server/store/store.h"
#include "internal/server/store/timetext.h"

namespace tarno::server::store {

using base::Error;
using base::Fail;
using base::Failw;
using base::Result;
using base::Status;

namespace {

// scanTenant reads these columns by position, so both must change together.
constexpr std::string_view kTenantColumns =
    "id, name, created_at, oidc_issuer, oidc_subject, email";

Tenant scanTenant(const Stmt& row) {
  return Tenant{
      .ID = row.Text(0),
      .Name = row.Text(1),
      .CreatedAt = parseTime(row.Text(2)),
      .OIDCIssuer = row.Text(3),
      .OIDCSubject = row.Text(4),
      .Email = row.Text(5),
  };
}

// Maps one code point to what it becomes in a handle: a-z, 0-9 and "-" stay, ASCII
// capitals lower-case, and so do the two other code points whose Unicode lower case is an
// ASCII letter (KELVIN SIGN and CAPITAL I WITH DOT ABOVE); everything else is "-".
char HandleChar(char32_t c) {
  if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
  if (c == 0x212A) c = 'k';
  if (c == 0x0130) c = 'i';
  // Only ASCII passes this test, so the narrowing cast loses nothing.
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') return static_cast<char>(c);
  return '-';
}

}  // namespace

std::string handleFromEmail(std::string_view email) {
  std::string_view local = email.substr(0, email.find('@'));
  std::string out;
  while (!local.empty()) {
    // An invalid byte is one character of its own.
    base::DecodedRune r = base::DecodeRune(local);
    // U+FFFD is outside the kept ranges, so an invalid byte ends up as "-".
    out.push_back(HandleChar(r.valid ? r.rune : U'\uFFFD'));
    local.remove_prefix(r.size);
  }
  // Only the ends are trimmed: "--a--b--" becomes "a--b". If nothing but dashes is left, or the
  // input was empty, the handle is "user".
  size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "user";
  size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

// An unknown identity is a success holding nullopt; an error means that the lookup itself failed.
Result<std::optional<Tenant>> Store::TenantByIdentity(std::string_view issuer,
                                                      std::string_view subject) {
  auto c = db_->Acquire();
  if (!c) return Failw(c.error(), "tenant by identity");
  auto row = c->QueryRow(fmt::format("SELECT {} FROM tenants WHERE oidc_issuer = ?1 AND "
                                     "oidc_subject = ?2",
                                     kTenantColumns),
                         issuer, subject);
  if (!row) {
    if (base::Is(row.error(), ErrNotFound)) return std::nullopt;
    return Failw(row.error(), "tenant by identity");
  }
  return scanTenant(*row);
}

Result<std::optional<Tenant>> Store::TenantByID(std::string_view id) {
  auto c = db_->Acquire();
  if (!c) return Failw(c.error(), "tenant by id");
  auto row =
      c->QueryRow(fmt::format("SELECT {} FROM tenants WHERE id = ?1", kTenantColumns), id);
  if (!row) {
    if (base::Is(row.error(), ErrNotFound)) return std::nullopt;
    return Failw(row.error(), "tenant by id");
  }
  return scanTenant(*row);
}

// Tries handles in turn inside one write transaction and commits only after an insert succeeds, so
// a refused identity leaves no row behind.
Result<Tenant> Store::CreateTenantForIdentity(std::string_view issuer, std::string_view subject,
                                              std::string_view email) {
  auto tx = db_->BeginWrite();
  if (!tx) return Fail(tx.error());
  const std::string handle = handleFromEmail(email);
  // One reading of the clock serves both the row and the returned tenant, so a later lookup gives
  // the same creation time.
  const base::TimePoint now = Now();
  const std::string now_text = timeText(now);
  // alice, alice-2, alice-3, ...: the database's primary key decides which is free, and
  // its identity index that one person never gets two tenants.
  for (int64_t n = 1;; ++n) {
    std::string id = n == 1 ? handle : fmt::format("{}-{}", handle, n);
    if (id == SystemTenant) continue;
    // A constraint failure undoes only this statement and leaves the transaction open, so the next
    // number can be tried in it.
    auto ins = tx->Exec(
        "INSERT INTO tenants (id, name, created_at, oidc_issuer, oidc_subject, email) "
        "VALUES (?1, ?1, ?2, ?3, ?4, ?5)",
        id, now_text, issuer, subject, email);
    if (ins) {
      if (auto st = tx->Commit(); !st) return Fail(st.error());
      return Tenant{.ID = id,
                    .Name = id,
                    .CreatedAt = now,
                    .OIDCIssuer = std::string(issuer),
                    .OIDCSubject = std::string(subject),
                    .Email = std::string(email)};
    }
    switch (SqliteErrorCode(ins.error())) {
      // The handle is taken. If the identity is bound as well and SQLite reports the key first,
      // the next free number runs into the identity index and ends the loop.
      case kSqliteConstraintPrimaryKey:
        continue;
      case kSqliteConstraintUnique:
        // The SQLite error stays attached as the cause, so callers can still read its code.
        return Fail(Error::WithCause(
            fmt::format("identity {} already bound to a tenant", base::Quote(subject)),
            ins.error()));
      default:
        return Failw(ins.error(), "insert tenant");
    }
  }
}

// Returns the secret to the caller while the table gets only its hash, so the secret cannot be
// read back from the database later.
Result<std::string> Store::CreateSession(std::string_view tenant, base::Duration lifetime) {
  std::string secret = random_hex_(32);
  const auto now = clock_.Now();
  auto c = db_->Acquire();
  if (!c) return Failw(c.error(), "create session");
  auto ins = c->Exec(
      "INSERT INTO sessions (id, tenant, created_at, expires_at) VALUES (?1, ?2, ?3, ?4)",
      hashToken(secret), tenant, timeText(now), timeText(now + lifetime));
  if (!ins) return Failw(ins.error(), "create session");
  return secret;
}

Result<std::optional<std::string>> Store::SessionTenant(std::string_view secret) {
  auto c = db_->Acquire();
  if (!c) return Failw(c.error(), "session tenant");
  // Times are compared as text, which works because the stored form, such as
  // "2026-01-31T00:00:00Z", sorts in time order. The comparison is strict, so a session no longer
  // resolves in its expiry second. An expired row is only ignored here; ReapSessions removes it.
  auto row = c->QueryRow("SELECT tenant FROM sessions WHERE id = ?1 AND expires_at > ?2",
                         hashToken(secret), NowText());
  if (!row) {
    if (base::Is(row.error(), ErrNotFound)) return std::nullopt;
    return Failw(row.error(), "session tenant");
  }
  return row->Text(0);
}

// Deleting an unknown secret matches no row and still succeeds, so the call can be repeated.
Status Store::DeleteSession(std::string_view secret) {
  auto c = db_->Acquire();
  if (!c) return Failw(c.error(), "delete session");
  auto del = c->Exec("DELETE FROM sessions WHERE id = ?1", hashToken(secret));
  if (!del) return Failw(del.error(), "delete session");
  return {};
}

Result<int64_t> Store::ReapSessions() {
  auto c = db_->Acquire();
  if (!c) return Failw(c.error(), "reap sessions");
  // The exact complement of the test in SessionTenant: a row is deleted only once it has stopped
  // resolving.
  auto del = c->Exec("DELETE FROM sessions WHERE expires_at <= ?1", NowText());
  if (!del) return Failw(del.error(), "reap sessions");
  // The number of sessions deleted.
  return *del;
}

}  // namespace tarno::server::store
