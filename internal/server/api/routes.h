// The REST API's route table: every route under "/api/v1/", documented, in one place.
//
// Routing reads only Method, Path, Auth and handler; the other fields document the API
// and must agree with what the handlers do. A row whose handler is null is not registered
// yet (its route answers as an unknown path: 401 without credentials, 404 with them);
// binding it is setting its handler.
//
// Thread-safety: an immutable table.
#pragma once

#include <span>
#include <string_view>

#include "internal/server/httpserver/request.h"
#include "internal/server/httpserver/response.h"

namespace tarno::server::api {

class API;

enum AuthTier { AuthPublic = 0, AuthTicket = 1, AuthUser = 2 };
enum RouteKind { KindJSON = 0, KindSSE = 1, KindWS = 2 };

struct QueryParam {
  std::string_view Name;
  std::string_view Doc;
};

// A JSON record of package types named by a route: "" for none, List for a list of it.
struct RecordRef {
  std::string_view Name;
  bool List = false;
};

using RouteHandler = void (API::*)(httpserver::ResponseWriter&, const httpserver::Request&);

struct Route {
  std::string_view Method;
  std::string_view Path;  // "{id}" and "{tenant}" stand for one segment each
  AuthTier Auth = AuthPublic;
  RouteKind Kind = KindJSON;
  RecordRef Request;
  RecordRef Response;
  int Success = 200;
  std::span<const QueryParam> Query;
  std::string_view Doc;
  RouteHandler handler = nullptr;  // null: not served yet
};

// All 39 rows, in table order.
std::span<const Route> routeTable();

}  // namespace tarno::server::api
