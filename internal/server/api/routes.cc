/*
 * Holds the API's routes as one constant table and hands out a view of it. Rows bind a method and
 * path to a member function of API, which the table's header only forward-declares, so api.h must
 * be included here for the &API:: pointers to compile. Public rows come first, then the two ticket
 * rows, then those for signed-in users. Rows refer to the query parameter arrays above them
 * without copying, so those arrays must keep static lifetime. Nothing is computed per request:
 * routeTable returns the same rows on each call.
 */
#include "internal/server/api/routes.h"

#include <array>

#include "internal/server/api/api.h"

namespace tarno::server::api {
namespace {

// Used by the two AuthTicket rows, the event stream and the console. Browser EventSource and
// WebSocket constructors can't set an Authorization header, so the credential travels in the URL;
// a client first gets it from POST /api/v1/stream-tickets. What makes a route demand a ticket is
// its Auth field, not this entry, so a new ticket route needs both.
constexpr QueryParam kTicket[] = {{"ticket", "one-time stream ticket"}};
// Used only by the host DELETE row. The flag changes the answer as well as the action: the row's
// Success says 202 for a graceful drain, while a forced removal returns 200. A row has room for
// one success code, so the second one is told in its Doc text.
constexpr QueryParam kForce[] = {
    {"force", "purge VM rows and remove the host immediately (dead hardware escape hatch)"}};
// Shared by the audit log and the VM timeline. The 100 and 1000 are only words here and enforce
// nothing; changing the limits in handleListAudit or handleListVMEvents means changing this text
// too, and if the two handlers ever differ, each row needs its own array.
constexpr QueryParam kLimit[] = {{"limit", "max rows to return (default 100, cap 1000)"}};

// Marks a missing request or response body: an empty name with List false. It says nothing about
// the status, so a row with None may still succeed with 101, 202 or 204.
constexpr RecordRef None{};
// Names a single record. The result keeps a view of the name and not a copy, so the argument must
// outlive the table; the string literals used below do. The name is plain text that the compiler
// doesn't check against a type, so renaming a record means editing its rows by hand.
constexpr RecordRef R(std::string_view name) { return {name, false}; }
// Names a response that is a list of the record: ListOf("Host") gives {"Host", true}, while
// R("Host") would document a single host.
constexpr RecordRef ListOf(std::string_view name) { return {name, true}; }

// Rows are filled by position, in the field order of Route. Request and Response have the same
// type, so swapping them still compiles: in the PATCH row for VMs, R("PatchVMRequest") followed by
// None means a body is sent and none comes back. The size must follow the row count: a 40th row
// without raising 39 doesn't compile, but a removed row leaves an empty one at the end with no
// path and a null handler. The user CA upload and list handlers are bound twice, with and without
// {tenant}, so they must cope with that segment being absent.
const std::array<Route, 39> kRoutes = {{
    {"POST", "/api/v1/enroll", AuthPublic, KindJSON, R("EnrollRequest"), R("EnrollResponse"), 201, {},
     "Redeem a one-time enrollment token: a new host joins the fleet and receives its credential. "
     "Unauthenticated but rate-limited; the token is the proof.",
     &API::handleEnroll},
    {"GET", "/api/v1/ssh-ca", AuthPublic, KindJSON, None, R("SSHCAResponse"), 200, {},
     "The tarno SSH host CA public key (public material) for pinning `@cert-authority` in "
     "known_hosts. 404 when the jump gate is off.",
     &API::handleSSHCA},
    {"GET", "/api/v1/events", AuthTicket, KindSSE, None, R("StateSnapshot"), 200, kTicket,
     "Live fleet state stream (Server-Sent Events); each 'state' event carries a StateSnapshot.",
     &API::handleEvents},
    {"GET", "/api/v1/vms/{id}/console/ws", AuthTicket, KindWS, None, None, 101, kTicket,
     "Serial-console WebSocket: raw byte pipe to the VM's serial console.",
     &API::handleConsoleWS},
    {"POST", "/api/v1/enroll-tokens", AuthUser, KindJSON, None, R("EnrollTokenResponse"), 201, {},
     "Mint a one-time host enrollment token plus the join blob agents consume.",
     &API::handleCreateEnrollToken},
    {"GET", "/api/v1/hosts", AuthUser, KindJSON, None, ListOf("Host"), 200, {},
     "List fleet hosts: durable rows merged with live agent state and allocation.",
     &API::handleListHosts},
    {"DELETE", "/api/v1/hosts/{id}", AuthUser, KindJSON, None, None, 202, kForce,
     "Decommission a host: tombstone its VMs and drain gracefully (202). With ?force, purge and "
     "remove immediately, returning 200.",
     &API::handleDecommissionHost},
    {"POST", "/api/v1/hosts/{id}/revoke-credential", AuthUser, KindJSON, None, None, 204, {},
     "Revoke a host's outstanding credential by bumping its generation; the host stays dark until "
     "re-enrolled.",
     &API::handleRevokeCredential},
    {"POST", "/api/v1/hosts/{id}/upgrade-agent", AuthUser, KindJSON, None, None, 202, {},
     "Offer the host's agent a self-upgrade to the latest known release (per-host, "
     "human-controlled rollout).",
     &API::handleUpgradeAgent},
    {"GET", "/api/v1/audit", AuthUser, KindJSON, None, ListOf("AuditEvent"), 200, kLimit,
     "Newest audit log rows.", &API::handleListAudit},
    {"POST", "/api/v1/stream-tickets", AuthUser, KindJSON, None, R("StreamTicketResponse"), 201, {},
     "Mint a one-time short-TTL ticket for the SSE stream or console WebSocket — the only "
     "credential that ever rides in a URL.",
     &API::handleMintStreamTicket},
    {"GET", "/api/v1/vms", AuthUser, KindJSON, None, ListOf("VM"), 200, {},
     "List VMs: durable rows merged with live agent-reported actual state.", &API::handleListVMs},
    {"POST", "/api/v1/vms", AuthUser, KindJSON, R("CreateVMRequest"), R("CreateVMResponse"), 201, {},
     "Create a VM on a host. Omitted fields get one-click defaults; the tenant must have a "
     "registered SSH user CA first.",
     &API::handleCreateVM},
    {"PATCH", "/api/v1/vms/{id}", AuthUser, KindJSON, R("PatchVMRequest"), None, 204, {},
     "Set a VM's desired power state (running or stopped).", &API::handlePatchVM},
    {"DELETE", "/api/v1/vms/{id}", AuthUser, KindJSON, None, None, 204, {},
     "Tombstone a VM for teardown; restorable within the grace window via restore.",
     &API::handleDeleteVM},
    {"POST", "/api/v1/vms/{id}/restore", AuthUser, KindJSON, None, None, 204, {},
     "Un-tombstone a VM still within the teardown grace window; the agent re-adopts the guest.",
     &API::handleRestoreVM},
    {"GET", "/api/v1/vms/{id}/events", AuthUser, KindJSON, None, ListOf("AuditEvent"), 200, kLimit,
     "One VM's lifecycle timeline (audit rows carrying its vm_id), newest first; survives the VM "
     "row being reaped.",
     &API::handleListVMEvents},
    {"POST", "/api/v1/vms/{id}/exposures", AuthUser, KindJSON, R("CreateExposureRequest"),
     R("Exposure"), 201, {},
     "Publish a guest port on the VM's host over \"tcp\" (the default) or \"udp\". Omit host_port "
     "to allocate one from the reserved range 30000-32767; a named port must be >= 1024 and is "
     "honored or refused, and is taken only by another exposure of the same protocol.",
     &API::handleCreateExposure},
    {"GET", "/api/v1/vms/{id}/exposures", AuthUser, KindJSON, None, ListOf("Exposure"), 200, {},
     "List the VM's published ports, with the host address to dial and each listener's reported "
     "state.",
     &API::handleListExposures},
    {"DELETE", "/api/v1/exposures/{id}", AuthUser, KindJSON, None, None, 204, {},
     "Revoke an exposure; its host closes the listener on the next converge.",
     &API::handleDeleteExposure},
    {"POST", "/api/v1/volume-claims", AuthUser, KindJSON, R("CreateVolumeClaimRequest"),
     R("VolumeClaim"), 201, {},
     "Claim durable storage on an enrolled online host. The host materializes it before a VM may "
     "attach it.",
     &API::handleCreateVolumeClaim},
    {"GET", "/api/v1/volume-claims", AuthUser, KindJSON, None, ListOf("VolumeClaim"), 200, {},
     "List the tenant's claims: where each is bound, which VM holds it, and whether its host has "
     "the file.",
     &API::handleListVolumeClaims},
    {"GET", "/api/v1/volume-claims/{id}", AuthUser, KindJSON, None, R("VolumeClaim"), 200, {},
     "One claim.", &API::handleGetVolumeClaim},
    {"DELETE", "/api/v1/volume-claims/{id}", AuthUser, KindJSON, None, None, 204, {},
     "Delete a claim and the data behind it. Refused (409) while a VM holds it.",
     &API::handleDeleteVolumeClaim},
    {"POST", "/api/v1/tenants/{tenant}/user-cas", AuthUser, KindJSON, R("UserCARequest"),
     R("UserCAUploadResponse"), 201, {},
     "Register a BYO SSH user CA public key for the tenant; tarno never holds a user signing key.",
     &API::handleUploadUserCA},
    {"GET", "/api/v1/tenants/{tenant}/user-cas", AuthUser, KindJSON, None, ListOf("UserCA"), 200, {},
     "List the tenant's registered SSH user CAs (pubkey, label, fingerprint).",
     &API::handleListUserCAs},
    {"DELETE", "/api/v1/tenants/{tenant}/user-cas", AuthUser, KindJSON, R("UserCARequest"), None,
     204, {}, "Remove a registered SSH user CA by its public_key line.", &API::handleDeleteUserCA},
    {"POST", "/api/v1/user-cas", AuthUser, KindJSON, R("UserCARequest"), R("UserCAUploadResponse"),
     201, {},
     "Register a BYO SSH user CA public key for the caller's own tenant; tarno never holds a user "
     "signing key.",
     &API::handleUploadUserCA},
    {"GET", "/api/v1/user-cas", AuthUser, KindJSON, None, ListOf("UserCA"), 200, {},
     "List the caller's own tenant's registered SSH user CAs (pubkey, label, fingerprint).",
     &API::handleListUserCAs},
    {"POST", "/api/v1/delegations", AuthUser, KindJSON, None, R("DelegationChallenge"), 200, {},
     "Start a delegation: returns the ephemeral public key tarno will authenticate with, the "
     "principal the certificate must carry, and the ssh-keygen command that signs it. The key is "
     "stable for the life of the process once delegated; a begin left unsigned for an hour is "
     "abandoned and the next call returns a new key.",
     &API::handleBeginDelegation},
    {"PUT", "/api/v1/delegations", AuthUser, KindJSON, R("DelegationRequest"), R("Delegation"), 200,
     {},
     "Complete a delegation with the certificate your CA signed. The certificate must be a user "
     "certificate over the key this delegation issued, signed by a CA registered to your tenant, "
     "naming the guest login user as a principal.",
     &API::handleCompleteDelegation},
    {"GET", "/api/v1/delegations", AuthUser, KindJSON, None, R("Delegation"), 200, {},
     "Describe the caller tenant's live delegation, including when it expires. 404 when there is "
     "none.",
     &API::handleGetDelegation},
    {"DELETE", "/api/v1/delegations", AuthUser, KindJSON, None, None, 204, {},
     "End the caller tenant's delegation now. tarno drops the certificate and can no longer reach "
     "that tenant's VMs.",
     &API::handleRevokeDelegation},
    {"POST", "/api/v1/ssh-certs/revoke", AuthUser, KindJSON, R("RevokeSSHCertRequest"), None, 204,
     {},
     "Revoke a minted SSH user certificate by serial or certificate line; the gate rejects it "
     "before its TTL expires. Idempotent.",
     &API::handleRevokeSSHCert},
    {"GET", "/api/v1/ssh-certs/revoked", AuthUser, KindJSON, None, ListOf("RevokedCert"), 200, {},
     "List revoked SSH user certificate serials (with reason and time), newest first.",
     &API::handleListRevokedSSHCerts},
    {"GET", "/api/v1/me", AuthUser, KindJSON, None, R("Me"), 200, {},
     "The signed-in identity: the caller's tenant handle, bound email, and the plane's SSH "
     "jump-gate address (empty when it runs no gate).",
     &API::handleMe},
    {"POST", "/api/v1/tokens", AuthUser, KindJSON, R("CreateAPITokenRequest"),
     R("CreateAPITokenResponse"), 201, {},
     "Mint a personal access token; the secret is returned exactly once. An optional TTL sets "
     "expiry (0 = non-expiring).",
     &API::handleCreateAPIToken},
    {"GET", "/api/v1/tokens", AuthUser, KindJSON, None, ListOf("APIToken"), 200, {},
     "List the tenant's personal access tokens (metadata only — never the secret), newest first.",
     &API::handleListAPITokens},
    {"DELETE", "/api/v1/tokens/{id}", AuthUser, KindJSON, None, None, 204, {},
     "Revoke a personal access token by id; unknown or foreign ids answer 404 (no existence "
     "leak).",
     &API::handleRevokeAPIToken},
}};

}  // namespace

// The span points into kRoutes and copies nothing. The table has static lifetime, so callers may
// keep the span, or references to its rows, until the program ends.
std::span<const Route> routeTable() { return kRoutes; }

}  // namespace tarno::server::api
