// The JSON helpers every handler of the package shares. Internal to package api; includes
// the JSON library, so only .cc files include it.
//
// Thread-safety: pure functions over the request and writer they are given.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/jsontree.h"
#include "internal/server/api/api.h"
#include "internal/server/api/types/codec.h"
#include "internal/server/httpserver/request.h"
#include "internal/server/httpserver/response.h"

namespace tarno::server::api {

// Status, "Content-Type: application/json", then `value` as compact JSON ("<", ">" and "&"
// escaped in strings) and one line feed.
template <class T>
void writeJSON(httpserver::ResponseWriter& w, int status, const T& value) {
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(types::Marshal(value) + "\n");
}

// Reads the first JSON value of the body into `dst` (types::FromJSON rules; nothing after
// that value is read). On any failure — an empty body, malformed JSON or invalid UTF-8, a
// value of the wrong shape, a body over kMaxJSONBodyBytes or cut short at the server's
// limit — answers 400 "bad request" and returns false; the handler then stops.
template <class T>
bool decodeJSON(httpserver::ResponseWriter& w, const httpserver::Request& r, T& dst) {
  if (r.BodyCutShort() || r.Body().size() > kMaxJSONBodyBytes) {
    httpserver::WriteError(w, 400, "bad request");
    return false;
  }
  auto tree = base::JsonParseFirstTree(r.Body());
  if (!tree || !types::FromJSON(*tree, dst)) {
    httpserver::WriteError(w, 400, "bad request");
    return false;
  }
  return true;
}

// The first 8 characters of the lowercase hex SHA-256 of `token`: what audit rows carry
// instead of a token.
std::string tokenHashPrefix(std::string_view token);

// The host part of the request's remote address, or the whole address when it does not
// split. No forwarding header is consulted.
std::string clientIP(const httpserver::Request& r);

}  // namespace tarno::server::api
