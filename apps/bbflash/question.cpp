#include "bbflash/question.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <span>

#include "image/option_rom.h"
#include "image/payload.h"
#include "platform/linux/sysfs.h"

namespace bbflash::linuxapp {
namespace {

std::string Hex4(std::uint32_t v) {
  char t[16];
  std::snprintf(t, sizeof t, "0x%04X", v);
  return t;
}

// The BIOS part number an image or a ROM holds (searched, as the update does,
// over the length its own length byte gives), or "none found".
std::string PartNumberOf(const std::vector<std::uint8_t>& bytes) {
  char text[14] = {};
  const std::uint32_t declared = bytes.size() > 2 ? std::uint32_t{bytes[2]} * 512 : 0;
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), declared));
  return n != 0 && image::FindPartNumber(bytes.data(), n, text) == 0 ? std::string(text) : std::string("none found");
}

// A termination signal waiting (they are held while the question is asked):
// Ctrl-C is taken as the answer and used up; any other stays, to end the run
// once everything is put back.
bool Interrupted() {
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) != 0) return false;
  if (sigismember(&pending, SIGINT) == 1) {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    const timespec now{};
    (void)::sigtimedwait(&interrupt, nullptr, &now);
    return true;
  }
  for (const int s : {SIGTERM, SIGHUP, SIGQUIT}) {
    if (sigismember(&pending, s) == 1) return true;
  }
  return false;
}

}  // namespace

bool Confirmed(linuxport::Os& os, std::FILE* err, std::FILE* in, const std::vector<std::string>& lines) {
  for (const std::string& l : lines) std::fprintf(err, "%s\n", l.c_str());
  std::fputs("Write it? [y/N] ", err);
  std::fflush(err);
  // Waits for a line (or the end of the input) a tenth of a second at a time,
  // looking for Ctrl-C in between.
  const int fd = ::fileno(in);
  for (;;) {
    if (Interrupted()) {
      std::fputs("\n", err);
      return false;
    }
    if (os.PollIn(fd, 100) != 0) break;
  }
  char answer[32] = {};
  if (std::fgets(answer, sizeof answer, in) == nullptr) return false;
  std::string a(answer);
  while (!a.empty() && (a.back() == '\n' || a.back() == '\r' || a.back() == ' ')) a.pop_back();
  for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return a == "y" || a == "yes";
}

std::vector<std::string> UpdateQuestion(const TakenBackup& t, const UpdateImage& written,
                                        const std::string& backup_dir) {
  const std::span<const std::uint8_t> payload = written.view();
  const std::vector<std::uint8_t> image(payload.begin(), payload.end());
  const std::uint16_t image_id = image::ImageDeviceId(image.data());
  std::vector<std::string> q = {written.file ? "bbflash: about to write the video BIOS in " + *written.file +
                                                   " into this adapter's flash ROM:"
                                             : "bbflash: about to write the video BIOS it carries into this "
                                               "adapter's flash ROM:"};
  q.push_back("  adapter         " + linuxport::FunctionName(t.bn, t.dn) + " (bus " + Hex4(t.bn).substr(4) +
              ", device " + Hex4(static_cast<std::uint32_t>(t.dn >> 3)).substr(4) + ")");
  char sub[16];
  std::snprintf(sub, sizeof sub, "0x%08X", t.words.subsystem);
  q.push_back(std::string("  subsystem word  ") + sub);
  q.push_back("  flash part      identified once you answer yes, before anything is written (a part that "
              "cannot be is not written)");
  q.push_back("  BIOS now        " + PartNumberOf(t.backup.contents));
  q.push_back("  BIOS to write   " + PartNumberOf(image));
  q.push_back("  device ID       adapter " + Hex4(t.words.device_id) + ", image built for " + Hex4(image_id) +
              (t.words.device_id != image_id ? "  <- they differ: a BIOS for another chip can leave the board "
                                                "without video" : ""));
  if (written.file) q.push_back("  image file      " + *written.file);
  q.push_back("  image SHA-256   " + written.sha256);
  q.push_back("  backup          into " + backup_dir + ", before anything is written");
  return q;
}

}  // namespace bbflash::linuxapp
