// The server's view of published releases, and the agent feature gates (feature.h).
//
// The Client fetches the release manifest from one URL, keeps the last good one in memory
// and tells the API which release is the latest. Poll runs on one task of its own for the
// life of the server: it fetches at once, every WarmRetry until a first manifest has been
// fetched and every `interval` after that; a later failure leaves the last good manifest in
// force. Nothing is persisted: a restart starts without a manifest.
//
// Thread-safety: Latest and Refresh are safe for concurrent use; Poll is meant for one
// task. A fetch never runs under the lock that Latest takes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/relmanifest/relmanifest.h"
#include "internal/server/release/feature.h"
#include "internal/server/release/fetcher.h"

namespace tarno::server::release {

// The maker's release-site manifest, used when the configuration names none.
inline constexpr std::string_view DefaultManifestURL = relmanifest::DefaultURL;
// The time-out of one fetch, reading of the body included.
inline constexpr std::chrono::seconds FetchTimeout{30};
// How often the server refreshes a manifest it already has.
inline constexpr std::chrono::hours PollInterval{24};
// How often Poll tries again while no manifest has been fetched yet.
inline constexpr std::chrono::minutes WarmRetry{15};
// Only this much of a response body is decoded; a longer manifest fails to decode.
inline constexpr size_t MaxManifestBytes = 1 << 20;

class Client {
 public:
  // Waits `d` unless `ctx` ends first; true when the whole time has passed.
  using SleepFn = std::function<bool(const base::Context& ctx, std::chrono::nanoseconds d)>;

  // Collaborators; unset ones take the real thing.
  struct Options {
    std::unique_ptr<Fetcher> fetcher;  // default: a HTTPFetcher with FetchTimeout
    SleepFn sleep;                     // default: waits on ctx
  };

  explicit Client(std::string url, Options options = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The last manifest fetched successfully, or null before the first success. The manifest
  // is shared, never modified: a later success installs a new one beside it.
  std::shared_ptr<const relmanifest::Manifest> Latest() const;

  // One fetch. On success the manifest replaces the latest one; on failure that stays.
  // Errors: the fetcher's own for a URL that cannot be made into a request (Is
  // ErrInvalidURL); "fetch release manifest: <cause>" for a transport failure or time-out;
  // "fetch release manifest: HTTP <status>" for a status outside 200-299; "decode release
  // manifest: <cause>" when the first 1 MiB of the body does not hold one manifest (the cause's
  // text cut to 256 bytes when longer); "release manifest has no version".
  base::Status Refresh(const base::Context& ctx);

  // Refreshes at once, then after each wait (`interval` once a manifest is held, WarmRetry
  // before) until `ctx` ends; returns then. Each failure goes to `on_error` when one is
  // given, except a failure that happens because `ctx` ended.
  void Poll(const base::Context& ctx, std::chrono::nanoseconds interval,
            const std::function<void(const base::Error&)>& on_error = nullptr);

 private:
  const std::string url_;
  std::unique_ptr<Fetcher> fetcher_;
  SleepFn sleep_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<const relmanifest::Manifest> latest_;  // guarded by mu_
};

}  // namespace tarno::server::release
