// The command line tarno-fakehv accepts: exactly the one the VM driver gives a hypervisor.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace tarno::tools::fakehv {

struct Disk {
  std::string path;
  bool readonly = false;
};

struct Net {
  std::string tap;
  std::string mac;
};

struct Args {
  std::string api_socket;
  std::string kernel;
  int cpus = 0;
  long memory_mib = 0;
  std::vector<Disk> disks;  // in the order given
  std::vector<Net> nets;    // one or two
  std::string serial_socket;

  // The VM id: the name of the directory that holds the API socket.
  std::string VMID() const;
};

// "--api-socket P --kernel F --cpus boot=N --memory size=NM --disk path=P,image_type=raw
// [,readonly=on]... --net tap=T,mac=M [--net ...] --serial socket=P --console off", options
// in any order, each once (--net once or twice). Anything else is refused with the reason.
base::Result<Args> ParseArgs(const std::vector<std::string>& argv);

}  // namespace tarno::tools::fakehv
