// One fake VM: the API socket, the serial socket and the injected faults, served by one
// thread in a poll loop until the VM ends.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tools/fakehv/args.h"
#include "tools/fakehv/journal.h"
#include "tools/fakehv/nic.h"

namespace tarno::tools::fakehv {

class Hypervisor {
 public:
  Hypervisor(Args args, Faults faults, Journal& journal);
  ~Hypervisor();
  Hypervisor(const Hypervisor&) = delete;
  Hypervisor& operator=(const Hypervisor&) = delete;

  // Boots and serves until the VM ends; the process's exit code.
  int Run();

 private:
  struct ApiClient {
    int fd;
    std::string in;
    bool hung = false;  // read a power-button request it will never answer
  };
  struct SerialClient {
    int fd = -1;
    std::string line;  // the current input line, for commands
    std::string out;   // written up to `sent`
    size_t sent = 0;
    size_t Pending() const { return out.size() - sent; }
  };

  std::string CheckBoot() const;
  bool Listen();
  int Loop();
  // Handles readable API client `c`; false when it is to be closed.
  bool ServeApi(ApiClient& c, bool& power_off);
  void AcceptSerial();
  // Handles serial input; returns an exit code to end with, or -1 to go on.
  int ServeSerial();
  void DropSerial(const std::string& why);
  // The serial port's pacing (faults_.serial_rate): refills the credit and says how long
  // poll may wait before output is due (-1: no limit); sets `send` when output may go now.
  int PaceSerial(bool& send);
  int Finish(int code, const std::string& why, bool remove_sockets);

  Args args_;
  Faults faults_;
  Journal& journal_;
  int api_fd_ = -1, serial_fd_ = -1, signal_fd_ = -1, crash_fd_ = -1;
  std::vector<ApiClient> api_clients_;
  SerialClient serial_;
  // Bytes the serial port may send now: refilled at serial_rate up to one burst, spent by
  // each send.
  double serial_credit_ = 0;
  std::chrono::steady_clock::time_point serial_refilled_;
  std::unique_ptr<NicRelay> nics_;  // only with a guest namespace
};

}  // namespace tarno::tools::fakehv
