/*
 * Turns typed calls into HTTP requests against the server's /api/v1 routes and decodes the
 * answers. Nearly every method builds a path, encodes a record if there is a body, and hands both
 * to Do together with a decoder for the result. Do adds the bearer token, runs the transport and
 * turns a status outside 200 to 299 into an error that carries the details. The console is the
 * exception: it first obtains a ticket through Do and then opens a WebSocket on the transport
 * itself.
 */
#include "internal/server/api/client/client.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "internal/base/jsontree.h"
#include "internal/server/api/types/codec.h"

namespace tarno::server::api::client {

namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

// Text made up only of whitespace gives an empty view. The result points into the argument, so it
// is valid only as long as that text is.
std::string_view TrimSpace(std::string_view s) {
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Lets a base URL be given with or without slashes at its end, since the paths appended to it
// start with one.
std::string_view WithoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The characters that RFC 3986 calls unreserved, which mean the same whether escaped or not. The
// ranges are spelled out so that the locale has no influence.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. With an empty keep
// set, "a b/c" becomes "a+b%2Fc" when space_as_plus is set and "a%20b%2Fc" when it is not.
std::string PercentEncode(std::string_view s, std::string_view keep, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // Without the cast, a byte above 127 could be negative where char is signed, and the shift
    // below would index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c) || keep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High half first: '/' is 0x2F, giving '2' and then 'F'.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A decoder that reads one JSON value from the body into `out`; keys the record does not
// know are ignored, and what follows the value is not read.
template <class T>
std::function<base::Status(std::string_view)> Into(T& out) {
  // The decoder holds a reference to the caller's variable, so it must be used while that variable
  // is alive. The calls here pass it straight to Do, which runs it before returning.
  return [&out](std::string_view body) -> base::Status {
    auto tree = base::JsonParseFirstTree(body);
    if (!tree) return base::Fail(tree.error());
    return types::FromJSON(*tree, out);
  };
}

template <class T>
std::optional<std::string> Encode(const T& record) {
  // Marshal replaces invalid UTF-8 instead of failing, so encoding cannot fail here.
  return types::Marshal(record);
}

// An empty function, which Do takes as a sign to ignore the body of a successful response.
const std::function<base::Status(std::string_view)> kNoResult;

}  // namespace

// A slash in an id is escaped, so the id stays one path segment and cannot lead to another route.
// The kept characters have no special meaning inside a segment.
std::string EscapeSegment(std::string_view s) { return PercentEncode(s, "$&+:=@", false); }

// Nothing is kept beyond the unreserved characters, so a literal '+' becomes %2B and cannot be
// confused with an encoded space.
std::string EscapeQuery(std::string_view s) { return PercentEncode(s, "", true); }

std::string consoleWSURL(std::string_view base_url, std::string_view vm_id,
                         std::string_view ticket) {
  std::string_view base = WithoutTrailingSlashes(base_url);
  std::string out;
  if (base.starts_with("https://")) {
    out = "wss://" + std::string(base.substr(8));
  } else if (base.starts_with("http://")) {
    out = "ws://" + std::string(base.substr(7));
  } else {
    out = std::string(base);
  }
  return out + "/api/v1/vms/" + EscapeSegment(vm_id) + "/console/ws?ticket=" + EscapeQuery(ticket);
}

// The shared path of the typed calls. The caller must have escaped the variable parts of the path
// already, since it is appended to the base URL as it stands. Errors begin with the method and
// path, so a failure can be traced to its request.
base::Status Client::Do(const base::Context& ctx, std::string_view method, std::string_view path,
                        const std::optional<std::string>& body,
                        const std::function<base::Status(std::string_view)>& decode) const {
  const std::string what = fmt::format("client: {} {}", method, path);
  HttpRequest req;
  req.method = std::string(method);
  req.url = std::string(WithoutTrailingSlashes(base_url)) + std::string(path);
  // An absent body differs from an empty one: only a body that is present brings a Content-Type
  // header with it.
  if (body) {
    req.body = *body;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);

  // The local shared_ptr keeps the transport alive for the whole call. Without a configured one, a
  // new curl transport with the default timeout is made for each call.
  std::shared_ptr<Transport> t = transport ? transport : CurlTransport(kDefaultTimeout);
  auto resp = t->RoundTrip(ctx, req);
  // No response arrived at all, so this error carries no HTTP status, unlike the one built at the
  // end.
  if (!resp) return base::Fail(base::Error::Wrap(what, resp.error()));

  if (resp->status >= 200 && resp->status <= 299) {
    // Without a decoder, success depends on the status alone, whatever the body contains.
    if (!decode) return {};
    if (auto st = decode(resp->body); !st) {
      return base::Fail(base::Error::Wrap(what + ": decoding response", st.error()));
    }
    return {};
  }
  std::string_view cut = resp->body;
  // Bounds how much of a large error page ends up in the message. Trimming comes after the cut, so
  // the kept text can be shorter than the limit.
  if (cut.size() > kMaxErrorBody) cut = cut.substr(0, kMaxErrorBody);
  Error e{std::string(method), std::string(path), resp->status, std::string(TrimSpace(cut))};
  // The text is formatted while e still holds its fields, because the next line moves e into the
  // error. As a payload it lets callers test the status with As<Error>() instead of parsing the
  // message.
  std::string text = fmt::format("{}: {}: {}", what, e.status, e.body);
  return base::Fail(base::Error::WithPayload(std::move(text), std::move(e)));
}

base::Result<std::vector<types::Host>> Client::ListHosts(const base::Context& ctx) const {
  std::vector<types::Host> out;
  // The list is filled through the decoder's reference and returned only if Do succeeded, so a
  // decoding error part way never hands out a partial result. The other typed calls follow the
  // same pattern.
  if (auto st = Do(ctx, "GET", "/api/v1/hosts", std::nullopt, Into(out)); !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Result<std::vector<types::VM>> Client::ListVMs(const base::Context& ctx) const {
  std::vector<types::VM> out;
  if (auto st = Do(ctx, "GET", "/api/v1/vms", std::nullopt, Into(out)); !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Result<types::CreateVMResponse> Client::CreateVM(const base::Context& ctx,
                                                       const types::CreateVMRequest& req) const {
  types::CreateVMResponse out;
  if (auto st = Do(ctx, "POST", "/api/v1/vms", Encode(req), Into(out)); !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Status Client::DeleteVM(const base::Context& ctx, std::string_view id) const {
  return Do(ctx, "DELETE", "/api/v1/vms/" + EscapeSegment(id), std::nullopt, kNoResult);
}

base::Status Client::PatchVM(const base::Context& ctx, std::string_view id,
                             std::string_view power_state) const {
  // The request record is filled by position, so the order of its fields matters here and in the
  // other calls that build one this way.
  types::PatchVMRequest req{std::string(power_state)};
  return Do(ctx, "PATCH", "/api/v1/vms/" + EscapeSegment(id), Encode(req), kNoResult);
}

base::Result<types::Exposure> Client::CreateExposure(const base::Context& ctx,
                                                     std::string_view vm_id, int64_t guest_port,
                                                     int64_t host_port,
                                                     std::string_view protocol) const {
  types::CreateExposureRequest req{guest_port, host_port, std::string(protocol)};
  types::Exposure out;
  const std::string path = "/api/v1/vms/" + EscapeSegment(vm_id) + "/exposures";
  if (auto st = Do(ctx, "POST", path, Encode(req), Into(out)); !st) return base::Fail(st.error());
  return out;
}

base::Result<std::vector<types::Exposure>> Client::ListExposures(const base::Context& ctx,
                                                                 std::string_view vm_id) const {
  std::vector<types::Exposure> out;
  const std::string path = "/api/v1/vms/" + EscapeSegment(vm_id) + "/exposures";
  if (auto st = Do(ctx, "GET", path, std::nullopt, Into(out)); !st) return base::Fail(st.error());
  return out;
}

base::Status Client::DeleteExposure(const base::Context& ctx, std::string_view id) const {
  return Do(ctx, "DELETE", "/api/v1/exposures/" + EscapeSegment(id), std::nullopt, kNoResult);
}

base::Result<types::VolumeClaim> Client::CreateVolumeClaim(const base::Context& ctx,
                                                           std::string_view name, int64_t size_gb,
                                                           std::string_view host_id) const {
  types::CreateVolumeClaimRequest req{std::string(name), size_gb, std::string(host_id)};
  types::VolumeClaim out;
  if (auto st = Do(ctx, "POST", "/api/v1/volume-claims", Encode(req), Into(out)); !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Result<std::vector<types::VolumeClaim>> Client::ListVolumeClaims(
    const base::Context& ctx) const {
  std::vector<types::VolumeClaim> out;
  if (auto st = Do(ctx, "GET", "/api/v1/volume-claims", std::nullopt, Into(out)); !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Result<types::VolumeClaim> Client::GetVolumeClaim(const base::Context& ctx,
                                                        std::string_view id) const {
  types::VolumeClaim out;
  const std::string path = "/api/v1/volume-claims/" + EscapeSegment(id);
  if (auto st = Do(ctx, "GET", path, std::nullopt, Into(out)); !st) return base::Fail(st.error());
  return out;
}

base::Status Client::DeleteVolumeClaim(const base::Context& ctx, std::string_view id) const {
  return Do(ctx, "DELETE", "/api/v1/volume-claims/" + EscapeSegment(id), std::nullopt,
            kNoResult);
}

base::Result<types::Me> Client::Me() const {
  types::Me out;
  // Takes no context from the caller, who therefore cannot cancel the call; the transport's own
  // timeout is what bounds it.
  if (auto st = Do(base::Context::Background(), "GET", "/api/v1/me", std::nullopt, Into(out));
      !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Result<types::CreateAPITokenResponse> Client::CreateAPIToken(std::string_view name,
                                                                   base::Duration ttl) const {
  types::CreateAPITokenRequest req{
      std::string(name), std::chrono::duration_cast<std::chrono::seconds>(ttl).count()};
  types::CreateAPITokenResponse out;
  if (auto st = Do(base::Context::Background(), "POST", "/api/v1/tokens", Encode(req), Into(out));
      !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Result<std::string> Client::FetchSSHCALine(const base::Context& ctx) const {
  types::SSHCAResponse out;
  if (auto st = Do(ctx, "GET", "/api/v1/ssh-ca", std::nullopt, Into(out)); !st) {
    const Error* e = st.error().As<Error>();
    // A 404 from this route is reported as the gate being off, with GateOffError as payload so
    // callers can tell it from other failures. The original error is passed along as the cause.
    // Other statuses and transport errors go through unchanged.
    if (e != nullptr && e->status == 404) {
      return base::Fail(base::Error::WithPayload("ssh-ca gate is not enabled on this tarno server",
                                                 GateOffError{}, st.error()));
    }
    return base::Fail(st.error());
  }
  // Parsed only as a check. The caller receives the server's line unaltered, including anything
  // the parsed key would not hold.
  if (auto key = sshkey::ParseAuthorizedKey(out.ca); !key) {
    return base::Fail(base::Error::Wrap("client: parsing ssh CA key", key.error()));
  }
  return out.ca;
}

base::Result<sshkey::PublicKey> Client::FetchSSHCA(const base::Context& ctx) const {
  auto line = FetchSSHCALine(ctx);
  if (!line) return base::Fail(line.error());
  // Parses the line a second time, because FetchSSHCALine returns text and not the key it checked.
  auto key = sshkey::ParseAuthorizedKey(*line);
  if (!key) return base::Fail(base::Error::Wrap("client: parsing ssh CA key", key.error()));
  return key->key;
}

namespace {
std::string UserCAPath(std::string_view tenant) {
  // An empty tenant selects the route without a tenant in its path, instead of producing an empty
  // segment.
  if (tenant.empty()) return "/api/v1/user-cas";
  return "/api/v1/tenants/" + EscapeSegment(tenant) + "/user-cas";
}
}  // namespace

base::Status Client::UploadUserCA(const base::Context& ctx, std::string_view tenant,
                                  std::string_view ca_line) const {
  // The label comes from the client object, so it must be set before the call and applies to each
  // upload made with that client.
  types::UserCARequest req{std::string(ca_line), user_ca_label};
  return Do(ctx, "POST", UserCAPath(tenant), Encode(req), kNoResult);
}

base::Result<std::vector<types::UserCA>> Client::ListUserCAs(const base::Context& ctx,
                                                             std::string_view tenant) const {
  std::vector<types::UserCA> out;
  if (auto st = Do(ctx, "GET", UserCAPath(tenant), std::nullopt, Into(out)); !st) {
    return base::Fail(st.error());
  }
  return out;
}

// First of two steps: the POST returns a challenge, and CompleteDelegation then sends a
// certificate to the same path with PUT.
base::Result<types::DelegationChallenge> Client::BeginDelegation(const base::Context& ctx) const {
  types::DelegationChallenge out;
  if (auto st = Do(ctx, "POST", "/api/v1/delegations", std::nullopt, Into(out)); !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Result<types::Delegation> Client::CompleteDelegation(const base::Context& ctx,
                                                           std::string_view certificate) const {
  types::DelegationRequest req{std::string(certificate)};
  types::Delegation out;
  if (auto st = Do(ctx, "PUT", "/api/v1/delegations", Encode(req), Into(out)); !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Result<types::Delegation> Client::Delegation(const base::Context& ctx) const {
  types::Delegation out;
  if (auto st = Do(ctx, "GET", "/api/v1/delegations", std::nullopt, Into(out)); !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Status Client::RevokeDelegation(const base::Context& ctx) const {
  return Do(ctx, "DELETE", "/api/v1/delegations", std::nullopt, kNoResult);
}

base::Result<std::string> Client::MintStreamTicket(const base::Context& ctx) const {
  types::StreamTicketResponse out;
  if (auto st = Do(ctx, "POST", "/api/v1/stream-tickets", std::nullopt, Into(out)); !st) {
    return base::Fail(st.error());
  }
  // A successful status does not prove that a ticket came back, since the record may decode with
  // the field left empty. Stopping here avoids dialling with an empty credential.
  if (out.ticket.empty()) {
    return base::Fail("client: POST /api/v1/stream-tickets: no ticket in the response");
  }
  return out.ticket;
}

base::Result<std::unique_ptr<ByteStream>> Client::DialConsole(const base::Context& ctx,
                                                              std::string_view vm_id) const {
  // The dial below receives only a URL and no Authorization header, so a ticket obtained with the
  // client's token has to stand in for it. A ticket is minted for each dial and not kept.
  auto ticket = MintStreamTicket(ctx);
  if (!ticket) return base::Fail(ticket.error());
  std::shared_ptr<Transport> t = transport ? transport : CurlTransport(kDefaultTimeout);
  auto conn = t->DialWebSocket(ctx, consoleWSURL(base_url, vm_id, *ticket));
  if (!conn) {
    return base::Fail(
        base::Error::Wrap(fmt::format("client: dial console for vm {}", vm_id), conn.error()));
  }
  // The stream has a single owner, so it must be moved out of the result and then belongs to the
  // caller.
  return std::move(*conn);
}

}  // namespace tarno::server::api::client
