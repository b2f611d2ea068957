#include "internal/server/release/release.h"

#include <mutex>
#include <utility>

#include "internal/server/release/http_fetcher.h"

namespace tarno::server::release {
namespace {

// The decoder quotes the token it stopped at, which for a manifest cut off inside a long
// string is up to a mebibyte of it: keep the error fit for one log line.
constexpr size_t kMaxDecodeErrorText = 256;

base::Error DecodeError(const base::Error& cause) {
  const std::string& text = cause.Text();
  if (text.size() <= kMaxDecodeErrorText) {
    return base::Error::Wrap("decode release manifest", cause);
  }
  size_t cut = kMaxDecodeErrorText;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;  // UTF-8
  return base::Error::WithCause(
      fmt::format("decode release manifest: {}...", std::string_view(text).substr(0, cut)), cause);
}

}  // namespace

Client::Client(std::string url, Options options)
    : url_(std::move(url)), fetcher_(std::move(options.fetcher)), sleep_(std::move(options.sleep)) {
  if (!fetcher_) {
    fetcher_ = std::make_unique<HTTPFetcher>(
        std::chrono::duration_cast<std::chrono::milliseconds>(FetchTimeout));
  }
  if (!sleep_) {
    sleep_ = [](const base::Context& ctx, std::chrono::nanoseconds d) { return !ctx.WaitFor(d); };
  }
}

std::shared_ptr<const relmanifest::Manifest> Client::Latest() const {
  std::shared_lock lk(mu_);
  return latest_;
}

base::Status Client::Refresh(const base::Context& ctx) {
  auto resp = fetcher_->Get(ctx, url_, MaxManifestBytes);
  if (!resp) {
    if (base::Is(resp.error(), ErrInvalidURL)) return base::Fail(resp.error());
    return base::Failw(resp.error(), "fetch release manifest");
  }
  if (resp->status < 200 || resp->status > 299) {
    return base::Failf("fetch release manifest: HTTP {}", resp->status);
  }
  // A manifest cut off at the cap is an unfinished JSON value and fails here.
  auto manifest = relmanifest::Parse(resp->body);
  if (!manifest) return base::Fail(DecodeError(manifest.error()));
  if (manifest->version.empty()) return base::Fail("release manifest has no version");

  auto next = std::make_shared<const relmanifest::Manifest>(std::move(*manifest));
  std::unique_lock lk(mu_);
  latest_ = std::move(next);
  return {};
}

void Client::Poll(const base::Context& ctx, std::chrono::nanoseconds interval,
                  const std::function<void(const base::Error&)>& on_error) {
  auto refresh = [&] {
    auto st = Refresh(ctx);
    // A fetch cut short by the end of polling is not worth a warning.
    if (!st && on_error && !ctx.Done()) on_error(st.error());
  };
  refresh();
  for (;;) {
    std::chrono::nanoseconds wait = Latest() ? interval : std::chrono::nanoseconds(WarmRetry);
    if (!sleep_(ctx, wait) || ctx.Done()) return;
    refresh();
  }
}

}  // namespace tarno::server::release
