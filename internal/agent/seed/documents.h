// The three documents of a seed disk: user data, meta-data and network configuration.
//
// Everything here is text built from Params; nothing touches the file system. The agent's
// own cloud-config document is written line by line rather than through a YAML writer, so
// its text is fixed and reviewable; the values that land in it (user-CA keys, the host key
// and certificate) only ever stand in literal block scalars, indented under their key.
//
// Thread-safety: pure functions apart from the random source of the MIME boundary.
#pragma once

#include <string>
#include <string_view>

#include "internal/agent/seed/seed.h"
#include "internal/base/error.h"
#include "internal/cloudinit/archive.h"

namespace tarno::agent::seed {

// The login user of the default document.
inline constexpr const char* kLoginUser = "ubuntu";

// The three root files of the image, in the order they are added.
struct Documents {
  std::string user_data;
  std::string meta_data;
  std::string network_config;
};

// Hostname, InstanceID, SSHAuthorizedKey, MAC and NetworkMAC must hold neither "\n" nor
// "\r" (the first offender is named); a NetworkMAC needs a MAC. Errors carry the "seed: "
// prefix.
base::Status validateParams(const Params& p);

// UserData when given; otherwise the default document that creates the login user with
// password-less sudo and bash, hostname Hostname, and SSHAuthorizedKey under it when given.
std::string userData(const Params& p);

// userData(p) with tarnoConfigDoc(p) appended as the last MIME part. Error:
// "seed: cannot compose tarno's cloud-config with <format> user-data: <cause>".
base::Result<std::string> composeUserData(const Params& p,
                                          const cloudinit::RandomHex& random_hex);

// The agent's own cloud-config document: merge rule, growpart off, host key and
// certificate (with SSHHostKeyPEM), the user-CA file, the sshd drop-in and the chrony rule
// as write_files entries, and the runcmd list (grow the root partition, reload sshd when
// there is a drop-in, restart chrony).
std::string tarnoConfigDoc(const Params& p);

// sshd's drop-in: TrustedUserCAKeys with user-CA keys, HostKey and HostCertificate with a
// host key; empty when neither is given.
std::string sshdDropIn(const Params& p);

// Appends a write_files entry for `path` (permissions '0644') holding `content` as a literal
// block; trailing newlines of `content` are dropped.
void writeFileBlock(std::string& out, std::string_view path, std::string_view content);

// Appends "<indent><key>: |" and the lines of `content` (trailing newlines dropped), each
// indented by `indent` and two more spaces.
void writeBlockScalar(std::string& out, std::string_view indent, std::string_view key,
                      std::string_view content);

// "instance-id: <InstanceID or Hostname>\nlocal-hostname: <Hostname>\n".
std::string metaData(const Params& p);

// A version 2 network configuration: every card on DHCPv4 with its MAC as client id. One
// card is matched by the name "en*"; with NetworkMAC both cards are matched by MAC, the
// primary's route metric 100 winning over the named network's 200.
std::string networkConfig(const Params& p);

// validateParams, then the three documents.
base::Result<Documents> ComposeDocuments(const Params& p,
                                         const cloudinit::RandomHex& random_hex);

}  // namespace tarno::agent::seed
