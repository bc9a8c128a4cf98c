// Root reads and writes every file and folder whatever its mode. While one
// of these is alive, the thread that made it and the threads it starts
// lose the capabilities that let it (they stay in the permitted set and
// come back at the end), so a mode refuses root as it refuses a user.
// A process that is not root has nothing to lose: then it does nothing.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fenndb::test {

class WithoutFileOverride {
 public:
  WithoutFileOverride() {
    if (::geteuid() != 0) return;
    if (!get(data_)) return;
    saved_[0] = data_[0];
    saved_[1] = data_[1];
    data_[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = set(data_);
  }
  ~WithoutFileOverride() {
    if (active_) set(saved_);
  }
  WithoutFileOverride(const WithoutFileOverride&) = delete;
  WithoutFileOverride& operator=(const WithoutFileOverride&) = delete;

 private:
  static bool get(__user_cap_data_struct (&d)[2]) {
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &h, d) == 0;
  }
  static bool set(__user_cap_data_struct (&d)[2]) {
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &h, d) == 0;
  }
  __user_cap_data_struct data_[2]{}, saved_[2]{};
  bool active_ = false;
};

}  // namespace fenndb::test
