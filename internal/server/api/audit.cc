// GET /api/v1/audit and GET /api/v1/vms/{id}/events: the caller tenant's audit rows.
#include <charconv>

#include "internal/server/api/api.h"
#include "internal/server/api/json.h"
#include "internal/server/store/store.h"

namespace tarno::server::api {

namespace {

constexpr int64_t kDefaultAuditLimit = 100;
constexpr int64_t kMaxAuditLimit = 1000;

// The "limit" parameter: absent or "" is the default, else a decimal 1..1000.
std::optional<int64_t> ParseLimit(const httpserver::Request& r) {
  const std::string text = r.QueryValue("limit").value_or("");
  if (text.empty()) return kDefaultAuditLimit;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (n < 1 || n > kMaxAuditLimit) return std::nullopt;
  return n;
}

std::vector<types::AuditEvent> AuditRowsToResponse(const std::vector<store::AuditEntry>& rows) {
  std::vector<types::AuditEvent> out;
  out.reserve(rows.size());
  for (const auto& e : rows) out.push_back({e.At, e.Action, {e.Detail}});
  return out;
}

}  // namespace

void API::handleListAudit(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  const auto limit = ParseLimit(r);
  if (!limit) return httpserver::WriteError(w, 400, "limit must be 1..1000");
  auto rows = st_.ListAudit(principalFromContext(r), *limit);
  if (!rows) return internalError(log_, w, "list audit", rows.error());
  writeJSON(w, 200, AuditRowsToResponse(*rows));
}

void API::handleListVMEvents(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  const auto limit = ParseLimit(r);
  if (!limit) return httpserver::WriteError(w, 400, "limit must be 1..1000");
  // The VM is not looked up: its history outlives its row, and another tenant's VM id
  // simply has no rows of the caller's.
  auto rows = st_.ListVMEvents(principalFromContext(r), r.PathValue("id"), *limit);
  if (!rows) return internalError(log_, w, "list vm events", rows.error());
  writeJSON(w, 200, AuditRowsToResponse(*rows));
}

}  // namespace tarno::server::api
