// Hosts: enrollment tokens and their redemption, host facts, credential generations and
// the three ways a host leaves.
#include <charconv>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/server/store/internal.h"
#include "internal/server/store/store.h"
#include "internal/server/store/timetext.h"

namespace tarno::server::store {

using base::Fail;
using base::Failf;
using base::Failw;
using base::Result;
using base::Status;

namespace {

// Implements the life of a host record, from minting an enrollment token to removing the host and
// what it holds. A token is stored as a hash, and redeeming it marks it used, settles the subnet,
// inserts the host and writes an audit row in one transaction. Changes made of several statements
// run under BeginWrite and take effect at Commit, so an early return leaves the database as it
// was; single-statement updates run on an acquired connection. The three ways of leaving also bump
// the epoch inside their transaction. The free functions check addresses and subnets before
// anything is written.
constexpr auto kEnrollTokenLifetime = std::chrono::minutes(15);
// Above this many /24s no IPv4 pool has room; refusing first keeps index x 256 in range.
constexpr int64_t kMaxSubnetIndex = int64_t{1} << 23;

// scanHost reads these columns by position, so a new column belongs at the end, with its index
// added there.
constexpr std::string_view kHostColumns =
    "id, name, os, arch, provisioner, bridge_cidr, status, enrolled_at, cred_generation, "
    "tenant, os_id, os_pretty, os_version, kernel, cpu_model, virt, uplink_addr";

// Expects a row selected with kHostColumns. Indexes 7 and 8 appear swapped because designated
// initializers must follow the order of the struct's fields, not that of the columns.
Host scanHost(const Stmt& r) {
  return Host{
      .ID = r.Text(0),
      .Name = r.Text(1),
      .OS = r.Text(2),
      .Arch = r.Text(3),
      .Provisioner = r.Text(4),
      .BridgeCIDR = r.Text(5),
      .Status = r.Text(6),
      .CredGeneration = r.Int(8),
      .EnrolledAt = parseTime(r.Text(7)),
      .Tenant = r.Text(9),
      .OSID = r.Text(10),
      .OSPretty = r.Text(11),
      .OSVersion = r.Text(12),
      .Kernel = r.Text(13),
      .CPUModel = r.Text(14),
      .Virt = r.Text(15),
      .UplinkAddr = r.Text(16),
  };
}

// Accepts the text only if the whole of it is one number that fits int64_t. "12x", " 12" and an
// empty string are refused, and so is a value that overflows.
Result<int64_t> parseIndex(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Failf("{} is not an integer", base::Quote(text));
  }
  return v;
}

// The meta value of `key`.
Result<std::string> metaValue(Conn& q, std::string_view key) {
  auto row = q.QueryRow("SELECT value FROM meta WHERE key = ?1", key);
  if (!row) return Fail(row.error());
  return row->Text(0);
}

}  // namespace

// ---- Package functions ----

Result<std::string> subnetForIndex(const IPPrefix& pool, int64_t index) {
  // Reports the pool as it was given, without masking, together with the index that did not fit.
  auto exhausted = [&] {
    return Failf("cidr pool {} exhausted at host index {}", pool.Text(), index);
  };
  if (!pool.addr.v4) return Failf("cidr pool {} is not IPv4", pool.Text());
  if (index > kMaxSubnetIndex) return exhausted();
  // A shift by 32 is undefined for a 32-bit value, so a /0 pool gets its zero mask separately.
  const uint32_t mask = pool.bits == 0 ? 0 : ~uint32_t{0} << (32 - pool.bits);
  const uint32_t base = pool.addr.V4() & mask;
  const uint32_t start = base + static_cast<uint32_t>(index) * 256u;
  const uint32_t end = start + 255u;
  if ((start & mask) != base || (end & mask) != base || end < start) return exhausted();
  return fmt::format("{}.{}.{}.0/24", start >> 24, (start >> 16) & 0xff, (start >> 8) & 0xff);
}

Status validGuestCIDR(std::string_view text) {
  auto p = parsePrefix(text);
  if (!p) return Failw(p.error(), "guest cidr {}", base::Quote(text));
  if (!p->addr.v4) return Failf("guest cidr {} must be IPv4", base::Quote(text));
  return {};
}

bool usableAddress(std::string_view text) {
  auto parsed = parseAddr(text);
  if (!parsed) return false;
  const IPAddr a = parsed->Unmap();
  const auto& b = a.bytes;
  if (a.v4) {
    const uint32_t v = a.V4();
    if (v == 0) return false;                      // unspecified
    if (b[0] == 127) return false;                 // loopback
    if (b[0] == 169 && b[1] == 254) return false;  // link-local unicast
    // The top four bits 1110 cover first octets 224 to 239.
    if ((b[0] & 0xf0) == 224) return false;        // multicast, link-local included
    return true;
  }
  bool zero = true;
  // Tests the first 15 bytes, so that the last byte alone tells :: and ::1 from other addresses.
  for (int i = 0; i < 15; ++i) zero = zero && b[i] == 0;
  if (zero && (b[15] == 0 || b[15] == 1)) return false;     // :: and ::1
  // The two top bits of the second byte complete the /10, so fe80 through febf match.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
  if (b[0] == 0xff) return false;                           // multicast, ff02:: included
  return true;
}

// There is no ORDER BY, so callers must not rely on the order of the hosts. An error part way
// through discards the rows read so far.
Result<std::vector<Host>> listHosts(Conn& q) {
  auto st = q.Query(fmt::format("SELECT {} FROM hosts", kHostColumns));
  if (!st) return Fail(st.error());
  std::vector<Host> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return out;
    out.push_back(scanHost(*st));
  }
}

// Runs on the caller's connection, so that inside a transaction the audit row commits or rolls
// back with the change it records. The caller supplies the time, which lets both carry the same
// timestamp.
Status appendAuditRow(Conn& tx, std::string_view at, std::string_view tenant,
                      std::string_view action, std::string_view detail) {
  auto ins = tx.Exec("INSERT INTO audit_log (at, tenant, action, detail) VALUES (?1, ?2, ?3, ?4)",
                     at, tenant, action, detail);
  if (!ins) return Fail(ins.error());
  return {};
}

// ---- Enrollment ----

Result<std::string> Store::CreateEnrollmentToken(std::string_view tenant) {
  const auto now = clock_.Now();
  auto c = db_->Acquire();
  if (!c) return Fail(c.error());
  {
    auto row = c->QueryRow("SELECT 1 FROM tenants WHERE id = ?1", tenant);
    if (!row) {
      // A missing tenant gets its own message; other database errors keep their cause.
      if (base::Is(row.error(), ErrNotFound))
        return Failf("unknown tenant {}", base::Quote(tenant));
      return Failw(row.error(), "check tenant");
    }
  }
  // 32 random bytes become 64 hex characters. The plain token exists only in the return value,
  // because the table receives its hash, so a lost token cannot be read back.
  std::string token = random_hex_(32);
  auto ins =
      c->Exec("INSERT INTO enrollment_tokens (token_hash, expires_at, tenant) VALUES (?1, ?2, ?3)",
              hashToken(token), timeText(now + kEnrollTokenLifetime), tenant);
  if (!ins) return Failw(ins.error(), "insert token");
  return token;
}

Result<Host> Store::RedeemEnrollmentToken(std::string_view token, const EnrollFacts& facts) {
  const std::string hash = hashToken(token);
  auto tx = db_->BeginWrite();
  if (!tx) return Fail(tx.error());
  // Read once, after the write transaction opens, so the expiry check, used_at, enrolled_at and
  // the audit row agree on the time.
  const base::TimePoint now = Now();
  const std::string now_text = timeText(now);

  // One statement both checks and claims the token, so two redemptions cannot both succeed. Times
  // are compared as text, which relies on timeText giving a fixed-width form that sorts by time.
  // The comparison is strict: a token minted at 00:00:00 expires at 00:15:00 and is already
  // refused at that second.
  auto marked = tx->Exec(
      "UPDATE enrollment_tokens SET used_at = ?2 WHERE token_hash = ?1 AND used_at IS NULL "
      "AND expires_at > ?2",
      hash, now_text);
  if (!marked) return Failw(marked.error(), "mark token used");
  // Unknown, expired and used tokens share one message, so the caller cannot tell which case it
  // hit.
  if (*marked != 1) return Fail("token invalid, expired, or already used");

  std::string tenant;
  {
    auto row = tx->QueryRow("SELECT tenant FROM enrollment_tokens WHERE token_hash = ?1", hash);
    if (!row) return Failw(row.error(), "read token tenant");
    tenant = row->Text(0);
  }
  auto pool_text = metaValue(*tx, "cidr_pool");
  if (!pool_text) return Failw(pool_text.error(), "read cidr_pool");
  auto index_text = metaValue(*tx, "next_cidr_index");
  if (!index_text) return Failw(index_text.error(), "read next_cidr_index");
  auto index = parseIndex(*index_text);
  if (!index) return Failw(index.error(), "read next_cidr_index");
  // Parsed whatever the host asks for: a broken pool refuses every enrollment.
  auto pool = parsePrefix(*pool_text);
  if (!pool) return Failw(pool.error(), "parse cidr_pool");

  std::string subnet;
  // An absent BridgeCIDR asks for a /24 from the pool, a non-empty one is checked and used as it
  // is, and an empty one enrolls the host without a subnet. The index moves on in the first case
  // alone.
  if (facts.BridgeCIDR && !facts.BridgeCIDR->empty()) {
    if (auto st = validGuestCIDR(*facts.BridgeCIDR); !st) return Fail(st.error());
    subnet = *facts.BridgeCIDR;
  } else if (!facts.BridgeCIDR) {
    auto got = subnetForIndex(*pool, *index);
    if (!got) return Fail(got.error());
    subnet = std::move(*got);
    // Written in the same transaction as the host, so a later failure hands the index back.
    // Indexes of removed hosts are not reused here, since the counter only grows.
    auto upd = tx->Exec("UPDATE meta SET value = ?1 WHERE key = 'next_cidr_index'",
                        std::to_string(*index + 1));
    if (!upd) return Failw(upd.error(), "increment next_cidr_index");
  }

  Host host;
  host.ID = random_hex_(16);
  host.Name = facts.Name;
  host.OS = facts.OS;
  host.Arch = facts.Arch;
  host.Provisioner = facts.Provisioner;
  host.BridgeCIDR = subnet;
  // Status and generation are not in the INSERT below. These two values must match the column
  // defaults, or the returned Host would differ from what GetHost reads.
  host.Status = std::string(HostEnrolled);
  host.CredGeneration = 1;
  host.EnrolledAt = now;
  host.Tenant = tenant;
  auto ins = tx->Exec(
      "INSERT INTO hosts (id, name, os, arch, provisioner, bridge_cidr, enrolled_at, tenant) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      host.ID, host.Name, host.OS, host.Arch, host.Provisioner, host.BridgeCIDR, now_text,
      host.Tenant);
  if (!ins) return Failw(ins.error(), "insert host");

  // nlohmann::json keeps object keys sorted, so the stored text has a stable order. Eight
  // characters of the hash are enough to match the entry to a token row without recording the
  // token.
  nlohmann::json detail = {
      {"arch", facts.Arch}, {"host_id", host.ID},     {"name", facts.Name},
      {"os", facts.OS},     {"remote", facts.Remote}, {"token_hash_prefix", hash.substr(0, 8)},
  };
  if (auto st = appendAuditRow(*tx, now_text, tenant, "host.enroll", base::JsonDump(detail)); !st) {
    return Failw(st.error(), "audit enroll");
  }
  if (auto st = tx->Commit(); !st) return Fail(st.error());
  return host;
}

// ---- Reads ----

Result<Host> Store::GetHost(std::string_view id) {
  auto c = db_->Acquire();
  if (!c) return Fail(c.error());
  auto row = c->QueryRow(fmt::format("SELECT {} FROM hosts WHERE id = ?1", kHostColumns), id);
  if (!row) return Fail(row.error());
  return scanHost(*row);
}

Result<std::vector<Host>> Store::ListHosts() {
  auto c = db_->Acquire();
  if (!c) return Fail(c.error());
  return listHosts(*c);
}

// ---- What agents report ----

Status Store::RecordHostNetwork(std::string_view host_id, std::string_view subnet) {
  if (auto st = validGuestCIDR(subnet); !st) return st;
  auto c = db_->Acquire();
  if (!c) return Fail(c.error());
  auto upd = c->Exec("UPDATE hosts SET bridge_cidr = ?2 WHERE id = ?1 AND bridge_cidr != ?2",
                     host_id, subnet);
  if (!upd) return Fail(upd.error());
  return {};
}

// Refuses loopback, link-local and similar addresses before touching the database. As in
// RecordHostNetwork, an unchanged address or an unknown host is no error.
Status Store::RecordHostUplink(std::string_view host_id, std::string_view address) {
  if (!usableAddress(address)) {
    return Failf("host uplink {}: not an address anyone can reach", base::Quote(address));
  }
  auto c = db_->Acquire();
  if (!c) return Fail(c.error());
  auto upd = c->Exec("UPDATE hosts SET uplink_addr = ?2 WHERE id = ?1 AND uplink_addr != ?2",
                     host_id, address);
  if (!upd) return Fail(upd.error());
  return {};
}

Status Store::UpdateHostFacts(std::string_view host_id, const HostFacts& f) {
  auto c = db_->Acquire();
  if (!c) return Fail(c.error());
  // An empty fact means not reported and keeps the stored value, so an agent may send just what it
  // knows. It follows that this call cannot clear a fact back to empty.
  auto upd = c->Exec(
      "UPDATE hosts SET "
      "os_id = CASE WHEN ?2 = '' THEN os_id ELSE ?2 END, "
      "os_pretty = CASE WHEN ?3 = '' THEN os_pretty ELSE ?3 END, "
      "os_version = CASE WHEN ?4 = '' THEN os_version ELSE ?4 END, "
      "kernel = CASE WHEN ?5 = '' THEN kernel ELSE ?5 END, "
      "cpu_model = CASE WHEN ?6 = '' THEN cpu_model ELSE ?6 END, "
      "virt = CASE WHEN ?7 = '' THEN virt ELSE ?7 END, "
      "provisioner = CASE WHEN ?8 = '' THEN provisioner ELSE ?8 END "
      "WHERE id = ?1",
      host_id, f.OSID, f.OSPretty, f.OSVersion, f.Kernel, f.CPUModel, f.Virt, f.Provisioner);
  if (!upd) return Fail(upd.error());
  return {};
}

// ---- Credentials ----

Result<int64_t> Store::BumpCredGeneration(std::string_view host_id, std::string_view remote) {
  auto tx = db_->BeginWrite();
  if (!tx) return Fail(tx.error());
  const std::string now_text = NowText();
  int64_t generation = 0;
  std::string tenant;
  {
    // RETURNING yields the new number and the tenant from the same statement that increments it.
    // An unknown host gives no row, so the error wraps ErrNotFound and no audit entry is written.
    auto row = tx->QueryRow(
        "UPDATE hosts SET cred_generation = cred_generation + 1 WHERE id = ?1 "
        "RETURNING cred_generation, tenant",
        host_id);
    if (!row) return Failw(row.error(), "bump cred_generation for {}", host_id);
    generation = row->Int(0);
    tenant = row->Text(1);
  }
  // The generation is recorded as a JSON string, such as "3", not as a number.
  nlohmann::json detail = {{"host_id", std::string(host_id)},
                           {"new_generation", std::to_string(generation)},
                           {"remote", std::string(remote)}};
  if (auto st =
          appendAuditRow(*tx, now_text, tenant, "host.credential.revoke", base::JsonDump(detail));
      !st) {
    return Failw(st.error(), "audit revoke");
  }
  if (auto st = tx->Commit(); !st) return Fail(st.error());
  return generation;
}

// ---- Leaving ----

Status Store::DecommissionHost(std::string_view host_id) {
  auto tx = db_->BeginWrite();
  if (!tx) return Fail(tx.error());
  // The update does not look at the current status, so a repeated call succeeds and bumps the
  // epoch again. Zero rows therefore means that the host does not exist.
  auto set = tx->Exec("UPDATE hosts SET status = ?2 WHERE id = ?1", host_id, HostDecommissioning);
  if (!set) return Failw(set.error(), "set host status");
  if (*set == 0) return Fail(ErrNotFound);
  // The NULL test keeps the original deletion time of VMs that were tombstoned earlier.
  auto tomb = tx->Exec("UPDATE vms SET deleted_at = ?2 WHERE host_id = ?1 AND deleted_at IS NULL",
                       host_id, NowText());
  if (!tomb) return Failw(tomb.error(), "tombstone host vms");
  if (auto st = bumpEpoch(*tx); !st) return Failw(st.error(), "bump epoch");
  return tx->Commit();
}

Status Store::RemoveHost(std::string_view host_id) {
  auto tx = db_->BeginWrite();
  if (!tx) return Fail(tx.error());
  int64_t vms = 0, volumes = 0;
  {
    // Tombstoned VMs are counted too, so a host is drained only once their rows are gone. An
    // unknown host counts zero for both and is caught by the DELETE below.
    auto row = tx->QueryRow(
        "SELECT (SELECT COUNT(*) FROM vms WHERE host_id = ?1), "
        "(SELECT COUNT(*) FROM volumes WHERE host_id = ?1)",
        host_id);
    if (!row) return Failw(row.error(), "count host vms");
    vms = row->Int(0);
    volumes = row->Int(1);
  }
  if (vms > 0) return Failf("host {} still has {} VM(s); not drained", host_id, vms);
  if (volumes > 0) {
    // Wraps ErrHostHoldsVolumes so that callers can recognise this refusal; the VM refusal above
    // is plain text.
    return Failw(ErrHostHoldsVolumes, "host {} still has {} volume(s); delete their claims first",
                 host_id, volumes);
  }
  auto del = tx->Exec("DELETE FROM hosts WHERE id = ?1", host_id);
  if (!del) return Failw(del.error(), "delete host");
  if (*del == 0) return Fail(ErrNotFound);
  if (auto st = bumpEpoch(*tx); !st) return Failw(st.error(), "bump epoch");
  return tx->Commit();
}

Result<ForceRemoval> Store::ForceRemoveHost(std::string_view host_id) {
  auto tx = db_->BeginWrite();
  if (!tx) return Fail(tx.error());
  {
    // Checked up front because the purges below would simply match no rows for an unknown host.
    auto row = tx->QueryRow("SELECT 1 FROM hosts WHERE id = ?1", host_id);
    if (!row) {
      if (base::Is(row.error(), ErrNotFound)) return Fail(ErrNotFound);
      return Failw(row.error(), "lookup host");
    }
  }
  // Collected before the deletes: afterwards neither the volume ids nor the claims bound to them
  // could be looked up by host.
  auto held = volumesOnHost(*tx, host_id);
  if (!held) return Fail(held.error());

  ForceRemoval out;
  // Has to run before the volumes are deleted, since the subquery finds the claims through the
  // volume rows.
  auto unbound = tx->Exec(
      "UPDATE volume_claims SET bound_volume_id = NULL WHERE bound_volume_id IN "
      "(SELECT id FROM volumes WHERE host_id = ?1)",
      host_id);
  if (!unbound) return Failw(unbound.error(), "unbind host claims");
  // Exposures and attachments go with their VM rows.
  auto vms = tx->Exec("DELETE FROM vms WHERE host_id = ?1", host_id);
  if (!vms) return Failw(vms.error(), "purge host vms");
  auto vols = tx->Exec("DELETE FROM volumes WHERE host_id = ?1", host_id);
  if (!vols) return Failw(vols.error(), "purge host volumes");
  int64_t purged_claims = 0;
  // Tombstoned claims are removed along with their volume. Live ones fail the deleted_at test and
  // survive unbound.
  for (const std::string& claim : held->claim_ids) {
    auto del =
        tx->Exec("DELETE FROM volume_claims WHERE id = ?1 AND deleted_at IS NOT NULL", claim);
    if (!del) return Failw(del.error(), "purge tombstoned claim");
    purged_claims += *del;
  }
  auto del = tx->Exec("DELETE FROM hosts WHERE id = ?1", host_id);
  if (!del) return Failw(del.error(), "delete host");
  if (auto st = bumpEpoch(*tx); !st) return Failw(st.error(), "bump epoch");
  if (auto st = tx->Commit(); !st) return Fail(st.error());
  out.VMsPurged = *vms;
  out.VolumesDestroyed = *vols;
  // The unbind touched live and tombstoned claims alike, so the purged ones are subtracted. With
  // one live and one tombstoned claim that is 2 - 1 = 1.
  out.ClaimsUnbound = *unbound - purged_claims;
  out.VolumeIDs = std::move(held->volume_ids);
  return out;
}

}  // namespace tarno::server::store
