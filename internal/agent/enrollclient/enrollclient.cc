/*
 * Makes the enrollment call: Enroll encodes the request as JSON, sends it through httpget::Do and
 * sorts the outcome into the documented errors. Transport failures are told apart by their
 * sentinel first, then the status is examined, and only a 201 body is decoded. DecodeResponse
 * checks the type of the fields it knows but not that they are present, so a 201 may yield empty
 * strings.
 */
#include "internal/agent/enrollclient/enrollclient.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/jsontree.h"
#include "internal/httpget/httpget.h"

namespace tarno::agent::enrollclient {
namespace {

std::string EncodeRequest(const Request& r) {
  // The ordered object writes keys in the order they are assigned; the tests compare the exact
  // body.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["token"] = r.Token;
  j["name"] = r.Name;
  j["os"] = r.OS;
  j["arch"] = r.Arch;
  j["provisioner"] = r.Provisioner;
  if (r.BridgeCIDR) j["bridge_cidr"] = *r.BridgeCIDR;
  return base::JsonDump(j);
}

// The answer as a JSON object; keys matched without regard to case, others ignored. Errors
// never quote the body, which holds the credential.
base::Result<Response> DecodeResponse(std::string_view body) {
  auto tree = base::JsonParseTree(body);
  if (!tree) return base::Fail(tree.error());
  // A bare null gives an empty Response, just as an empty object does.
  if (tree->kind == base::JsonNode::Kind::kNull) return Response{};
  if (tree->kind != base::JsonNode::Kind::kObject) {
    return base::Failf("cannot decode {} into the enrollment answer", tree->KindName());
  }
  static constexpr std::array<std::string_view, 3> kKeys = {"host_id", "credential",
                                                            "bridge_cidr"};
  Response out;
  // Runs parallel to kKeys: the matched index selects the target, so both lists must change
  // together and in the same order.
  std::string* fields[] = {&out.HostID, &out.Credential, &out.BridgeCIDR};
  for (const base::JsonMember& m : tree->members) {
    int i = base::JsonMatchKey(m.key, kKeys);
    // An unknown key is skipped, and a null value leaves its field as it was.
    if (i < 0 || m.value.kind == base::JsonNode::Kind::kNull) continue;
    if (m.value.kind != base::JsonNode::Kind::kString) {
      return base::Failf("cannot decode {} into field {} of type string", m.value.KindName(),
                         kKeys[static_cast<size_t>(i)]);
    }
    *fields[i] = m.value.string;
  }
  return out;
}

}  // namespace

Client Client::New(std::string base_url, Options options) {
  return Client(std::move(base_url), options);
}

base::Result<Response> Client::Enroll(const base::Context& ctx, const Request& req) const {
  httpget::Request hreq;
  hreq.method = "POST";
  hreq.url = base_url_ + "/api/v1/enroll";
  hreq.headers = {{"Content-Type", "application/json"}};
  hreq.body = EncodeRequest(req);
  hreq.max_redirects = 0;  // the token goes to the blob's address and nowhere else
  hreq.timeout = options_.timeout;
  hreq.max_body = options_.max_body;
  auto reply = httpget::Do(ctx, hreq);
  if (!reply) {
    const base::Error& err = reply.error();
    if (base::Is(err, httpget::ErrBodyTooLarge)) {
      return base::Failf("read enroll response: answer larger than {} bytes", options_.max_body);
    }
    // A transfer that started answering and then broke off is a read failure.
    if (base::Is(err, httpget::ErrBodyCut) && !ctx.Done()) {
      // When `ctx` has ended, a cut body is put down to that instead and gets the "enroll request"
      // text below.
      return base::Fail(base::Error::Wrap("read enroll response", err));
    }
    return base::Fail(base::Error::Wrap("enroll request", err));
  }
  const long status = reply->head.status;
  const std::string& body = reply->body;

  // Other success codes, 200 included, fall through to the general failure.
  if (status == 201) {
    auto resp = DecodeResponse(body);
    // Wraps the decoder's error alone, so the credential in the body stays out of the message.
    if (!resp) return base::Fail(base::Error::Wrap("parse enroll response", resp.error()));
    return *resp;
  }
  if (status == 403) return base::Fail(ErrTokenRejected);
  return base::Failf("enroll failed (HTTP {}): {}", status, body);
}

}  // namespace tarno::agent::enrollclient
