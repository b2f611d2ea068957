// The agent's state directory: its layout and the agent's own files in it.
//
//   <state-dir>/agent.lock            the state lock (package statelock)
//   <state-dir>/identity.json         the enrollment Identity
//   <state-dir>/epoch                 the last accepted snapshot epoch
//   <state-dir>/images/               the base-image cache
//   <state-dir>/volumes/<id>/         one directory per volume
//   <state-dir>/vms/<id>/record.json  one Record per VM, beside the VM's SSH host key and the
//                                     runtime files of the VM driver
//
// A Store is a thin handle on the directory: it keeps nothing in memory and every call goes
// to the file system. Whole files are replaced through a temporary file (".tmp-" and random
// digits, beside the target) and a rename, so readers see either the old or the new content.
// Records, the identity and new host keys are flushed to disk before the rename: after a
// power loss an empty record.json would be passed over by LoadVMs while its VM runs on,
// and an empty identity or key file would read as "not enrolled" or fail to parse. The
// epoch file is not flushed (an older epoch only accepts a snapshot again).
// Files are created with mode 0600 and directories with 0700.
//
// VM and volume ids come from the server and become directory names, so every call that
// touches the file system for an id refuses one that is not 32 lowercase hex characters
// (ErrInvalidID); the path methods only join text.
//
// Thread-safety: a Store holds no lock and may be used from any thread. Two writers of the
// same file race and the last rename wins; each VM's record has one writer (its worker).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"

namespace tarno::agent::state {

// A VM or volume id that cannot be a directory name of ours.
inline const base::Error ErrInvalidID = base::Error::Sentinel("invalid id");

// True for exactly 32 characters of 0-9 and a-f: the form of every id the server makes.
bool IsID(std::string_view id);

// The agent's enrollment; one per state directory.
struct Identity {
  std::string HostID;
  std::string Credential;        // presented in Hello; opaque to the agent
  std::string BridgeCIDR;        // the guest subnet; empty until settled
  std::string ServerQUICAddr;    // host:port
  std::string ServerCertSHA256;  // 64 lowercase hex; the agent's only proof of the server

  bool operator==(const Identity&) const = default;
};

// The part of a wire VMSpec the agent keeps.
struct VMSpec {
  std::string VMID;
  std::string Name;
  std::string ImageURL;
  std::string ImageSHA256;
  std::string CloudInit;
  std::string SSHAuthorizedKey;
  std::string Network;  // a named host network, or empty
  std::optional<std::vector<std::string>> VolumeIDs;
  int64_t VCPUs = 0;
  int64_t MemMB = 0;
  int64_t DiskGB = 0;

  // All eleven fields equal; an empty and an absent VolumeIDs count as equal, the order of
  // the ids counts.
  bool Equal(const VMSpec& other) const;
};

// What the agent knows of one VM (its record.json).
struct Record {
  VMSpec Spec;
  std::string IP;         // on the agent bridge
  std::string NetworkIP;  // on the named network
  std::string BootID;     // host boot under which the VM was started
  bool StopRequested = false;
  std::optional<base::TimePoint> QuarantinedAt;  // absent when not quarantined
  bool QuarantineTombstoned = false;
  int64_t CreateAttempts = 0;
  std::string LastError;
  std::optional<base::TimePoint> CreatedAt;  // absent is the zero time, 0001-01-01T00:00:00Z
  std::string HostPubKey;
};

// One disk the VM driver attaches.
struct Disk {
  std::string Path;
  bool ReadOnly = false;
};

// A VM's SSH host key.
struct HostKey {
  std::string PublicLine;  // "ssh-ed25519 AAAA...", no comment
  std::string PrivatePEM;  // the key file's text exactly as read or written
};

class Store {
 public:
  // Creates, as needed, the directory itself (with its parents), then "vms", "images" and
  // "volumes" in it, each with mode 0700. The first failure is returned unwrapped.
  static base::Result<Store> Open(std::string dir);

  const std::string& Dir() const { return dir_; }

  // Paths; pure text joins, nothing is created or checked.
  std::string ImagesDir() const;
  std::string VolumesDir() const;
  std::string VolumeDir(std::string_view volume_id) const;
  std::string VolumePath(std::string_view volume_id) const;
  std::string VolumeTombstonePath(std::string_view volume_id) const;
  std::string VMDir(std::string_view vm_id) const;
  std::string DiskPath(std::string_view vm_id) const;
  std::string SeedPath(std::string_view vm_id) const;
  std::string HostKeyPath(std::string_view vm_id) const;
  std::string SocketPath(std::string_view vm_id) const;
  std::string SerialSocketPath(std::string_view vm_id) const;
  std::string SerialLogPath(std::string_view vm_id) const;

  // Creates the VM's directory when missing and replaces its record.json.
  base::Status SaveVM(const Record& rec) const;
  // Every readable, decodable record under "vms", keyed by the VMID inside it; directories
  // are read in name order and a later record with the same VMID wins. Damaged records,
  // records with an invalid VMID, plain files and directories without a record are passed
  // over. Fails only when "vms" cannot be listed.
  base::Result<std::map<std::string, Record>> LoadVMs() const;
  // The VM's record; nullopt when it does not exist; an error when it exists but cannot be
  // read or decoded.
  base::Result<std::optional<Record>> Get(std::string_view vm_id) const;
  // Removes the VM's directory and everything in it; a missing one is no error.
  base::Status DeleteVM(std::string_view vm_id) const;

  // The stored epoch; 0 when missing, unreadable or not an unsigned decimal number.
  uint64_t Epoch() const;
  base::Status SaveEpoch(uint64_t epoch) const;

  // The stored identity; nullopt when missing, unreadable or undecodable ("not enrolled").
  std::optional<state::Identity> Identity() const;
  // Refuses a fingerprint that is not 64 lowercase hex and then writes nothing.
  base::Status SaveIdentity(const state::Identity& id) const;

 private:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

// The primary NIC's MAC: "52:54:00:" and bytes 0-2 of SHA-256(vm_id).
std::string MAC(std::string_view vm_id);
// The named-network NIC's MAC: "56:" and bytes 0-4 of SHA-256("net1:" + vm_id).
std::string NetMAC(std::string_view vm_id);

// Reads the SSH host key at `path`; when the file does not exist, makes a new Ed25519 key,
// writes it in OpenSSH's private-key format (unencrypted, empty comment) with mode 0600,
// creating the directory (0700) when missing. Errors: the read error, the write error, or
// "parse host key: <cause>" for a file the SSH library cannot read (an encrypted one too).
base::Result<HostKey> LoadOrCreateHostKey(const std::string& path);

// The JSON forms of the two files, for tests and tools: keys in field order, two-blank
// indentation, "<", ">" and "&" escaped, no trailing newline. Decoding matches keys without
// regard to case, ignores unknown keys and leaves missing or null ones at zero.
std::string EncodeRecord(const Record& rec);
// The record file's Spec object as compact JSON, with the same escapes; never fails.
std::string EncodeSpec(const VMSpec& spec);
base::Result<Record> DecodeRecord(std::string_view json);
std::string EncodeIdentity(const state::Identity& id);
base::Result<state::Identity> DecodeIdentity(std::string_view json);

}  // namespace tarno::agent::state
