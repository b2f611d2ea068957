// The live state stream's credentials: POST /api/v1/stream-tickets and the ticket check of
// the ticket routes.
#include "internal/server/api/api.h"
#include "internal/server/api/json.h"

namespace tarno::server::api {

void API::handleMintStreamTicket(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  writeJSON(w, 201, types::StreamTicketResponse{tickets_.Issue(principalFromContext(r))});
}

std::optional<std::string> API::spendTicket(const httpserver::Request& r) {
  return tickets_.Spend(r.QueryValue("ticket").value_or(""));
}

}  // namespace tarno::server::api
