// A QUIC stream as a socket descriptor, for libraries that can only talk to a file
// descriptor (the SSH client). One end of a socketpair goes to the caller; two pump threads
// copy between the other end and the stream:
//   - bytes the caller writes go to the stream; when the caller shuts its sending side or
//     closes its end, the stream's sending side is closed cleanly (FIN);
//   - bytes from the stream go to the caller; when the stream ends (cleanly, by a reset or
//     with its connection), the caller reads end-of-file; when the caller closes its end,
//     the stream's reading is cancelled with code 0.
//
// Thread-safety: Start and the destructor run on the owner's thread; TakeFd and Wait may be
// called from any thread. The bridge owns its pump threads and its end of the pair.
#pragma once

#include <memory>
#include <thread>

#include "internal/base/error.h"
#include "internal/transport/quic.h"

namespace tarno::transport {

class SocketBridge {
 public:
  static base::Result<std::unique_ptr<SocketBridge>> Start(std::shared_ptr<Stream> stream);

  // Stops pumping at once: cancels the stream's reading (code 0), ends its sending side,
  // shuts the bridge's end of the pair, and waits for both pumps.
  ~SocketBridge();
  SocketBridge(const SocketBridge&) = delete;
  SocketBridge& operator=(const SocketBridge&) = delete;

  // The caller's end (close-on-exec, blocking). Ownership passes to the caller, who closes
  // it or hands it to a library that does. -1 after the first call.
  int TakeFd();

  // Blocks until both directions have ended.
  void Wait();

 private:
  SocketBridge(std::shared_ptr<Stream> stream, int inner, int outer);
  void PumpToStream();  // caller -> stream
  void PumpToFd();      // stream -> caller

  std::shared_ptr<Stream> stream_;
  int inner_;  // ours
  int outer_;  // the caller's, until taken
  std::thread up_, down_;
};

}  // namespace tarno::transport
