/*
 * Asks logind over the system bus for a blocking sleep, shutdown and idle inhibitor, and returns a
 * private duplicate of the descriptor logind sends. On failure it returns a negative errno and
 * puts a reason in *why. The error, the reply and the bus are released before the function
 * returns, whatever the outcome.
 */
#include "platform/linux/logind/logind_inhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bbflash::linuxport {

int TakeLogindInhibitor(const std::string& who, const std::string& why_lock, std::string* why) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) {
    *why = std::string("logind is not running here: no system bus (") + std::strerror(-r) + ")";
    return r;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "Inhibit", &error, &reply, "ssss", "sleep:shutdown:idle", who.c_str(), why_lock.c_str(),
                         "block");
  int fd = -1;
  if (r < 0) {
    *why = std::string("logind did not grant it (") + (error.message != nullptr ? error.message : std::strerror(-r)) +
           ")";
  } else {
    int passed = -1;
    r = sd_bus_message_read(reply, "h", &passed);
    // The descriptor belongs to the message: keep a copy of our own.
    if (r >= 0) fd = ::fcntl(passed, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) {
      // When the read failed, its error is kept; otherwise the fcntl's errno is used.
      r = r < 0 ? r : -errno;
      *why = std::string("logind's answer held no lock (") + std::strerror(-r) + ")";
    }
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return fd >= 0 ? fd : r;
}

}  // namespace bbflash::linuxport
