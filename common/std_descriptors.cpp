#include "common/std_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace bbflash::common {

bool OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is taken, and every lower one is open by now.
    const int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got < 0) return false;
    if (got != fd) {
      ::close(got);
      return false;
    }
  }
  return true;
}

}  // namespace bbflash::common
