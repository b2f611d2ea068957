// The frozen set of trusted user CAs that each VM carries, and its start-up backfill.
#include <map>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/server/store/internal.h"
#include "internal/server/store/store.h"

namespace tarno::server::store {

using base::Fail;
using base::Failw;
using base::Result;
using base::Status;

std::string authorizedKeyFingerprint(std::string_view line) {
  // "type base64[ comment]": the blob must decode and name the same type in its first
  // length-prefixed string, as every SSH public key's wire form does.
  auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t type_end = 0;
  while (type_end < line.size() && !is_blank(line[type_end])) ++type_end;
  std::string_view type = line.substr(0, type_end);
  size_t b64_start = type_end;
  while (b64_start < line.size() && is_blank(line[b64_start])) ++b64_start;
  size_t b64_end = b64_start;
  while (b64_end < line.size() && !is_blank(line[b64_end])) ++b64_end;
  if (type.empty() || b64_start == b64_end) return "";
  auto blob = base::Base64Decode(line.substr(b64_start, b64_end - b64_start),
                                 base::Base64Variant::kStandard);
  if (!blob || blob->size() < 4) return "";
  const auto* p = reinterpret_cast<const unsigned char*>(blob->data());
  uint32_t n = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  if (n != type.size() || blob->size() <= 4 + n || blob->compare(4, n, type) != 0) return "";
  return "SHA256:" +
         base::Base64Encode(base::Sha256(*blob), base::Base64Variant::kStandardUnpadded);
}

std::vector<TrustedCA> FreezeCAs(const std::vector<TenantUserCA>& cas) {
  std::vector<TrustedCA> out;
  out.reserve(cas.size());
  for (const TenantUserCA& ca : cas) {
    out.push_back(TrustedCA{ca.Label, authorizedKeyFingerprint(ca.Pubkey), ca.Pubkey});
  }
  return out;
}

std::string encodeTrustedCAs(const std::vector<TrustedCA>& cas) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const TrustedCA& ca : cas) {
    nlohmann::ordered_json o;
    o["label"] = ca.Label;
    o["fingerprint"] = ca.Fingerprint;
    o["authorized_key"] = ca.AuthorizedKey;
    arr.push_back(std::move(o));
  }
  return base::JsonDump(arr);
}

namespace {

struct UnrecordedVM {
  std::string id;
  std::string tenant;
};

// Every VM row (tombstoned ones too) without a recorded set, all read before returning.
Result<std::vector<UnrecordedVM>> unrecordedVMs(Conn& q) {
  auto st = q.Query("SELECT id, tenant FROM vms WHERE trusted_cas IS NULL");
  if (!st) return Failw(st.error(), "scan for unrecorded trusted cas");
  std::vector<UnrecordedVM> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return Failw(row.error(), "scan for unrecorded trusted cas");
    if (!*row) return out;
    out.push_back(UnrecordedVM{st->Text(0), st->Text(1)});
  }
}

}  // namespace

Status Store::backfillTrustedCAs() {
  std::vector<UnrecordedVM> vms;
  {
    auto c = db_->Acquire();
    if (!c) return Failw(c.error(), "scan for unrecorded trusted cas");
    auto got = unrecordedVMs(*c);
    if (!got) return Fail(got.error());
    vms = std::move(*got);
  }
  if (vms.empty()) return {};

  // Each update stands alone: after a failure the VMs already done keep their set and the
  // next start goes on with the rest.
  std::map<std::string, std::string, std::less<>> frozen;  // tenant -> JSON, once per tenant
  for (const UnrecordedVM& vm : vms) {
    auto c = db_->Acquire();
    if (!c) return Fail(c.error());
    auto it = frozen.find(vm.tenant);
    if (it == frozen.end()) {
      auto cas = listTenantUserCAs(*c, vm.tenant);
      if (!cas) return Failw(cas.error(), "list user cas for {}", vm.tenant);
      it = frozen.emplace(vm.tenant, encodeTrustedCAs(FreezeCAs(*cas))).first;
    }
    auto upd = c->Exec("UPDATE vms SET trusted_cas = ?1 WHERE id = ?2 AND trusted_cas IS NULL",
                       it->second, vm.id);
    if (!upd) return Failw(upd.error(), "freeze trusted cas on {}", vm.id);
  }
  log_.Info("froze the trusted CA set of VMs that had no record",
            {{"vms", static_cast<int64_t>(vms.size())}});
  return {};
}

}  // namespace tarno::server::store
