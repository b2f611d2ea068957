#include "internal/agent/enrollclient/enrollclient.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <array>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/jsontree.h"

namespace tarno::agent::enrollclient {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const base::Context* ctx;
  size_t max_body;
  std::string body;
  bool too_large = false;
};

size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;  // makes curl fail the transfer with CURLE_WRITE_ERROR
  }
  t->body.append(data, len);
  return len;
}

// The agent's descriptors are all close-on-exec; curl's own sockets too.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* a) {
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

std::string EncodeRequest(const Request& r) {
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
  if (tree->kind == base::JsonNode::Kind::kNull) return Response{};
  if (tree->kind != base::JsonNode::Kind::kObject) {
    return base::Failf("cannot decode {} into the enrollment answer", tree->KindName());
  }
  static constexpr std::array<std::string_view, 3> kKeys = {"host_id", "credential",
                                                            "bridge_cidr"};
  Response out;
  std::string* fields[] = {&out.HostID, &out.Credential, &out.BridgeCIDR};
  for (const base::JsonMember& m : tree->members) {
    int i = base::JsonMatchKey(m.key, kKeys);
    if (i < 0 || m.value.kind == base::JsonNode::Kind::kNull) continue;
    if (m.value.kind != base::JsonNode::Kind::kString) {
      return base::Failf("cannot decode {} into field {} of type string", m.value.KindName(),
                         kKeys[static_cast<size_t>(i)]);
    }
    *fields[i] = m.value.string;
  }
  return out;
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Client Client::New(std::string base_url, Options options) {
  GlobalInit();
  return Client(std::move(base_url), options);
}

base::Result<Response> Client::Enroll(const base::Context& ctx, const Request& req) const {
  std::string payload = EncodeRequest(req);
  std::string url = base_url_ + "/api/v1/enroll";

  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) return base::Fail("build enroll request: cannot create an HTTP handle");
  std::unique_ptr<curl_slist, ListFree> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  if (!headers) return base::Fail("build enroll request: out of memory");

  Transfer t{&ctx, options_.max_body, {}, false};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  bool ok = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count())) ==
                CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_POST, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(payload.size())) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, payload.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OpenSocket) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK;
  if (!ok) return base::Fail("build enroll request: the HTTP library refused an option");

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    if (t.too_large) {
      return base::Failf("read enroll response: answer larger than {} bytes", options_.max_body);
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) {
      return base::Fail(base::Error::Wrap("enroll request", *ctx.Err()));
    }
    std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    // A transfer that started answering and then broke off is a read failure.
    if (status != 0 && (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR ||
                        rc == CURLE_OPERATION_TIMEDOUT)) {
      return base::Failf("read enroll response: {}", why);
    }
    return base::Failf("enroll request: {}", why);
  }

  if (status == 201) {
    auto resp = DecodeResponse(t.body);
    if (!resp) return base::Fail(base::Error::Wrap("parse enroll response", resp.error()));
    return *resp;
  }
  if (status == 403) return base::Fail(ErrTokenRejected);
  return base::Failf("enroll failed (HTTP {}): {}", status, t.body);
}

}  // namespace tarno::agent::enrollclient
