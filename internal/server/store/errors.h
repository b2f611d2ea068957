// Errors of the store that callers test by identity, also through wrapping:
// `if (base::Is(err, store::ErrNameTaken)) ...`.
//
// ErrNotFound is the one value for "no such row"; the store returns it unwrapped wherever
// a single-row read or change matches nothing.
//
// ClaimAttachedError and ClaimPinnedError are typed payloads: `err.As<ClaimAttachedError>()`
// reads their ids, and the errors made by NewClaimAttachedError / NewClaimPinnedError also
// match ErrClaimAttached / ErrClaimPinned by identity.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarno::server::store {

inline const base::Error ErrNotFound = base::Error::Sentinel("no rows in result set");

inline const base::Error ErrExposureVMNotFound = base::Error::Sentinel("vm not found");
inline const base::Error ErrHostPortTaken =
    base::Error::Sentinel("host port already exposed on this host");
inline const base::Error ErrNoFreeHostPort =
    base::Error::Sentinel("no free host port in the reserved range");
inline const base::Error ErrNameTaken = base::Error::Sentinel("vm name already in use");
inline const base::Error ErrHostNotFound = base::Error::Sentinel("host not found");
inline const base::Error ErrHostNotEnrolled = base::Error::Sentinel("host not accepting new VMs");
inline const base::Error ErrHostHoldsVolumes = base::Error::Sentinel("host still holds volumes");
inline const base::Error ErrClaimNotFound = base::Error::Sentinel("volume claim not found");
inline const base::Error ErrClaimNameTaken =
    base::Error::Sentinel("volume claim name already in use");
inline const base::Error ErrClaimAttached =
    base::Error::Sentinel("volume claim is attached to a vm");
inline const base::Error ErrClaimPinned =
    base::Error::Sentinel("volume claim is bound to another host");
inline const base::Error ErrClaimUnbound = base::Error::Sentinel("volume claim is not provisioned");

// A claim already attached to a VM (VMID "another vm" when the database refused a second
// attachment that the check before it could not see).
struct ClaimAttachedError {
  std::string ClaimID;
  std::string VMID;
};
// A claim whose volume lives on another host than the VM's (HostID empty when the volume
// row is gone).
struct ClaimPinnedError {
  std::string ClaimID;
  std::string HostID;
};

// "volume claim <claim> is attached to vm <vm>"; Is(ErrClaimAttached).
base::Error NewClaimAttachedError(std::string_view claim_id, std::string_view vm_id);
// "volume claim <claim> is bound to host <host>"; Is(ErrClaimPinned).
base::Error NewClaimPinnedError(std::string_view claim_id, std::string_view host_id);

}  // namespace tarno::server::store
