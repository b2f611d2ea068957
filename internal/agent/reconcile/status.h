// The VM status vocabulary of the engine and the small pure helpers of its passes
// (internal to the package).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/agent/reconcile/engine.h"
#include "internal/agent/state/state.h"
#include "internal/base/error.h"
#include "internal/pb/pb.h"

namespace tarno::agent::reconcile {

inline constexpr char kRunning[] = "running";
inline constexpr char kStopped[] = "stopped";
inline constexpr char kCreating[] = "creating";
inline constexpr char kReady[] = "ready";
inline constexpr char kFailed[] = "failed";

// The addresses a status carries: the record's IP and NetworkIP.
struct addrs {
  std::string ip;
  std::string networkIP;
};
addrs addrsOf(const state::Record& rec);

// The one way a VM status is made; status_detail and ssh_host_pubkey are set by the callers
// that need them.
pb::VMStatus newVMStatus(const std::string& vmID, const addrs& a, std::string_view powerState,
                         std::string_view phase, std::string_view lastError);

// The stored VM definition of a wire one: the eleven fields the record keeps.
state::VMSpec specFromWire(const pb::VMSpec& v);

// Each line without its trailing carriage returns and line feeds and with one "\n"; "" for
// none.
std::string joinCALines(const google::protobuf::RepeatedPtrField<std::string>& lines);

// "downloading image 100.0/600.0 MiB", or without a known total "downloading image 3.0 GiB";
// GiB once the larger number reaches 2^30 bytes.
std::string downloadDetail(int64_t done, int64_t total);

// Whether the first permanent mark along the error's chain says so.
bool isPermanent(const base::Error& err);

}  // namespace tarno::agent::reconcile
