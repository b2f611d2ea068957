// The seed disk: the small read-only ISO 9660 image that tells a guest's cloud-init who it
// is and how to set itself up (cloud-init's NoCloud layout: volume id "cidata", files
// "user-data", "meta-data" and "network-config" at the root).
//
// The user data always has two layers: the tenant's own cloud-init data (or a default
// document that creates the login user) and, as the last MIME part, the agent's own
// cloud-config document, which installs the tenant's SSH user-CA keys, the guest's
// certified SSH host key with its sshd drop-in, a clock-stepping rule for chrony, and grows
// the root partition (documents.h). libisofs makes the image from the documents in memory
// (iso.h), with no staging directory, straight into a temporary file that is renamed into
// place; the zero padding is left as holes.
//
// The image holds the guest's SSH host private key: it is created with mode 0600.
//
// Thread-safety: Build keeps no state and may run for different VMs at the same time (each
// call has its own temporary file). The engine calls it for one VM only from that VM's
// worker.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "internal/base/error.h"
#include "internal/cloudinit/archive.h"
#include "internal/random/random.h"

namespace tarno::agent::seed {

// The inputs of a VM's seed disk, filled by the create pass.
struct Params {
  // The empty initialisers let callers name only the fields they fill ({.Hostname = ...}).
  std::string Hostname{};
  // One authorized-key line for the login user of the default document.
  std::string SSHAuthorizedKey{};
  // The tenant's cloud-init user data; empty selects the default document.
  std::string UserData{};
  // cloud-init's instance id; empty means Hostname.
  std::string InstanceID{};
  // The tenant's SSH user-CA public keys, authorized-key lines each ended by "\n".
  std::string SSHUserCAAuthorizedKey{};
  // The guest's Ed25519 SSH host private key (OpenSSH PEM); empty without a host
  // certificate.
  std::string SSHHostKeyPEM{};
  // The guest's SSH host certificate, one authorized-key-style line.
  std::string SSHHostCert{};
  // MAC address of the primary network card.
  std::string MAC{};
  // MAC address of the card on a named network; empty for one card.
  std::string NetworkMAC{};
};

// The smallest image: 512 sectors of 2048 bytes. Documents that do not fit grow it.
inline constexpr size_t kImageSize = 1 << 20;
// The volume identifier cloud-init looks for.
inline constexpr const char* kVolumeID = "cidata";
// Mode of the image: it carries the guest's private host key.
inline constexpr mode_t kImageMode = 0600;

// Validates `p`, composes the three documents (the MIME boundary of the user data from
// `random_hex`) and writes the image to `out_path`: first to `out_path` + ".partial"
// (a leftover there is removed), then renamed into place, so an existing image is replaced
// only when everything succeeded. The parent directory must exist. A failure leaves no
// ".partial" file behind.
//
// Errors, all "seed: ..." and none permanent:
//   "seed: <Field> must not contain newline or carriage return" (Hostname, InstanceID,
//   SSHAuthorizedKey, MAC, NetworkMAC, checked in that order);
//   "seed: NetworkMAC given without MAC — a two-NIC network-config matches both by
//   hardware address";
//   "seed: cannot compose tarno's cloud-config with <format> user-data: <cause>";
//   "seed: create disk image: <cause>" (the temporary file);
//   "seed: create iso9660 filesystem: <cause>", "seed: open /<file>: <cause>",
//   "seed: write /<file>: <cause>", "seed: finalize iso: <cause>" (libisofs, or writing
//   the temporary file: "write <partial>: …", "truncate <partial>: …");
//   "seed: close iso: <cause>"; "seed: rename <partial> -> <out_path>: <cause>".
base::Status Build(const std::string& out_path, const Params& p,
                   const cloudinit::RandomHex& random_hex = random::Hex);

}  // namespace tarno::agent::seed
