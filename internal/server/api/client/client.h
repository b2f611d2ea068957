// A small typed client of the REST API under "/api/v1/".
//
// Every operation is one HTTP call through one path (`Do`): the request record is sent as
// JSON, the caller's bearer token in "Authorization", and a 2xx answer is decoded into the
// result record; any other status becomes an `Error` that keeps the API's one-line refusal.
// The client does not know where the API runs: the MCP endpoint gives it a transport that
// calls the API's handler in the same process (package mcphttp), and with a real base URL
// and the libcurl transport (`CurlTransport`) it speaks to a remote server the same way.
//
// Thread-safety: a Client is a plain value that is never changed after it is built, so one
// value may serve concurrent calls as long as its transport is safe for concurrent use
// (both transports here are). Calls block the calling thread until the answer arrives or
// the context ends. Ownership: the Client shares its transport; a ByteStream from
// DialConsole owns its connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/server/api/types/types.h"
#include "internal/sshkey/key.h"

namespace tarno::server::api::client {

// The most of an error answer's body that is kept (before trimming).
inline constexpr size_t kMaxErrorBody = 4096;
// The overall time-out of a call when the Client has no transport of its own.
inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(30);

// One HTTP request as the client hands it to its transport.
struct HttpRequest {
  std::string method;
  std::string url;  // the base URL without trailing "/" followed by the escaped path
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty when no body is sent
};

// One answer, whatever its status.
struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body; a transport may stop reading an answer outside 200-299 after kMaxErrorBody
  // bytes, since only those are kept.
  std::string body;
};

// A connection seen as a byte stream: the console WebSocket, whose binary messages carry
// the bytes. One thread may read while another writes; Close may come from any thread and
// ends a blocked Read.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // At least one byte of the next incoming payloads; an error once the peer closed or the
  // connection broke (or Close was called).
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  // All of `data` as one binary message.
  virtual base::Status Write(std::string_view data) = 0;
  // Closes the connection. Idempotent.
  virtual void Close() = 0;
};

// How the client reaches the API. Implementations must be safe for concurrent calls.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends `req` and returns the answer, whatever its status. When `ctx` ends first the
  // call fails with ctx's error; other failures are the transport's own.
  virtual base::Result<HttpResponse> RoundTrip(const base::Context& ctx,
                                               const HttpRequest& req) = 0;
  // Opens a WebSocket to `url` ("ws://" or "wss://"); `ctx` bounds the opening only.
  virtual base::Result<std::unique_ptr<ByteStream>> DialWebSocket(const base::Context& ctx,
                                                                  std::string_view url) = 0;
};

// The libcurl transport: http and https only (redirects too), TLS checked against the
// system's roots, one overall time-out per call, the caller's context aborting the transfer.
// Its WebSockets use Boost.Beast (wss with the same checks).
std::shared_ptr<Transport> CurlTransport(base::Duration timeout = kDefaultTimeout);

// An answer outside 200-299. Carried as the payload of the base::Error that the call
// returns (`err.As<Error>()`), whose text is "client: %s %s: %d: %s".
struct Error {
  std::string method;
  std::string path;  // the call's path, without the base URL
  int status = 0;
  std::string body;  // the first kMaxErrorBody bytes, surrounding white space removed
};

// The payload of the error FetchSSHCALine gives for a 404 of "/api/v1/ssh-ca": the server
// runs no SSH gate. Its text is "ssh-ca gate is not enabled on this tarno server"; its
// cause is the 404 `Error`, so As<Error>() still finds the status.
struct GateOffError {};

// The URL of the console WebSocket of `vm_id` with `ticket`: the base URL without trailing
// "/", "https://" turned into "wss://" or else "http://" into "ws://", then
// "/api/v1/vms/<escaped id>/console/ws?ticket=<ticket escaped as a query value>".
std::string consoleWSURL(std::string_view base_url, std::string_view vm_id,
                         std::string_view ticket);

// `s` escaped as one URL path segment: "/" and "?" (and every byte outside the unreserved
// set and "$&+:=@") become %XX.
std::string EscapeSegment(std::string_view s);
// `s` escaped as a query value (space as "+").
std::string EscapeQuery(std::string_view s);

struct Client {
  std::string base_url;       // scheme, host and optional path prefix; trailing "/" ignored
  std::string token;          // the bearer token; empty: no Authorization header
  std::string user_ca_label;  // the label sent with every user CA uploaded
  // Used for every call; when null each call uses CurlTransport(kDefaultTimeout).
  std::shared_ptr<Transport> transport;

  base::Result<std::vector<types::Host>> ListHosts(const base::Context& ctx) const;
  base::Result<std::vector<types::VM>> ListVMs(const base::Context& ctx) const;
  base::Result<types::CreateVMResponse> CreateVM(const base::Context& ctx,
                                                 const types::CreateVMRequest& req) const;
  base::Status DeleteVM(const base::Context& ctx, std::string_view id) const;
  base::Status PatchVM(const base::Context& ctx, std::string_view id,
                       std::string_view power_state) const;
  base::Result<types::Exposure> CreateExposure(const base::Context& ctx, std::string_view vm_id,
                                               int64_t guest_port, int64_t host_port,
                                               std::string_view protocol) const;
  base::Result<std::vector<types::Exposure>> ListExposures(const base::Context& ctx,
                                                           std::string_view vm_id) const;
  base::Status DeleteExposure(const base::Context& ctx, std::string_view id) const;
  base::Result<types::VolumeClaim> CreateVolumeClaim(const base::Context& ctx,
                                                     std::string_view name, int64_t size_gb,
                                                     std::string_view host_id) const;
  base::Result<std::vector<types::VolumeClaim>> ListVolumeClaims(const base::Context& ctx) const;
  base::Result<types::VolumeClaim> GetVolumeClaim(const base::Context& ctx,
                                                  std::string_view id) const;
  base::Status DeleteVolumeClaim(const base::Context& ctx, std::string_view id) const;
  // These two cannot be cancelled (they run under a background context, bounded by the
  // transport's time-out).
  base::Result<types::Me> Me() const;
  // ttl_seconds = whole seconds of `ttl`, the fraction dropped.
  base::Result<types::CreateAPITokenResponse> CreateAPIToken(std::string_view name,
                                                             base::Duration ttl) const;
  // The CA key as one authorized-key line, as received; a 404 gives the GateOffError.
  base::Result<std::string> FetchSSHCALine(const base::Context& ctx) const;
  base::Result<sshkey::PublicKey> FetchSSHCA(const base::Context& ctx) const;
  // POST "/api/v1/user-cas" (tenant empty) or "/api/v1/tenants/{tenant}/user-cas" with
  // label = user_ca_label. The answer's body is not read.
  base::Status UploadUserCA(const base::Context& ctx, std::string_view tenant,
                            std::string_view ca_line) const;
  base::Result<std::vector<types::UserCA>> ListUserCAs(const base::Context& ctx,
                                                       std::string_view tenant) const;
  base::Result<types::DelegationChallenge> BeginDelegation(const base::Context& ctx) const;
  base::Result<types::Delegation> CompleteDelegation(const base::Context& ctx,
                                                     std::string_view certificate) const;
  base::Result<types::Delegation> Delegation(const base::Context& ctx) const;
  base::Status RevokeDelegation(const base::Context& ctx) const;
  base::Result<std::string> MintStreamTicket(const base::Context& ctx) const;
  // A fresh stream ticket, then the console WebSocket of `vm_id` through the transport.
  // A ticket failure is returned unchanged; a dial failure as
  // "client: dial console for vm <id>: <cause>".
  base::Result<std::unique_ptr<ByteStream>> DialConsole(const base::Context& ctx,
                                                        std::string_view vm_id) const;

 private:
  // The one call path: `method` `path`, with `body` (JSON text) sent when it is set, and
  // the 2xx body handed to `decode` when it is set (otherwise not read). Failures:
  //   "client: M P: <transport error>", "client: M P: decoding response: <cause>", or an
  //   `Error` for a status outside 200-299. Encoding happens in the typed callers.
  base::Status Do(const base::Context& ctx, std::string_view method, std::string_view path,
                  const std::optional<std::string>& body,
                  const std::function<base::Status(std::string_view)>& decode) const;
};

}  // namespace tarno::server::api::client
