// An event-stream reader for black-box tests: one GET on libcurl, on a thread of its own,
// that hands over each server-sent event as it arrives. It can stop reading (the transfer
// is paused, so the socket's small receive buffer fills and the server's writes stall) and
// read again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tarno::e2e {

struct SseEvent {
  std::string event;  // "" for a comment
  std::string data;   // for a comment: its text
};

class SseReader {
 public:
  // Starts reading `url`; with `rcvbuf` > 0 the socket's receive buffer is set that small.
  explicit SseReader(std::string url, int rcvbuf = 0);
  ~SseReader();  // ends the transfer and the thread
  SseReader(const SseReader&) = delete;
  SseReader& operator=(const SseReader&) = delete;

  // The next event or comment in order; nullopt at the deadline or once the stream ended
  // with nothing left.
  std::optional<SseEvent> Next(std::chrono::milliseconds within);
  // The next "state" event's data, skipping comments.
  std::optional<std::string> NextState(std::chrono::milliseconds within);
  // Waits for the response's status (0 when the connection failed).
  int Status(std::chrono::milliseconds within);
  // Waits until the transfer has ended; whether it did.
  bool WaitEnded(std::chrono::milliseconds within);
  // The body of a response that is not a stream (an error line).
  std::string Body();

  // Stop and resume taking bytes from the socket.
  void Pause(bool paused);

 private:
  static size_t OnData(char* p, size_t size, size_t n, void* self);
  void Run(std::string url, int rcvbuf);
  void Parse();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SseEvent> events_;
  std::string pending_;  // bytes of an event not complete yet
  std::string body_;
  int status_ = -1;      // -1: not known yet
  bool ended_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  void* multi_ = nullptr;
  void* easy_ = nullptr;  // set before the transfer starts
  std::thread thread_;
};

}  // namespace tarno::e2e
