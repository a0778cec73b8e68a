#include "bbflash/question.h"

#include <algorithm>
#include <cctype>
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

}  // namespace

bool Confirmed(std::FILE* err, std::FILE* in, const std::vector<std::string>& lines) {
  for (const std::string& l : lines) std::fprintf(err, "%s\n", l.c_str());
  std::fputs("Write it? [y/N] ", err);
  std::fflush(err);
  char answer[32] = {};
  if (std::fgets(answer, sizeof answer, in) == nullptr) return false;
  std::string a(answer);
  while (!a.empty() && (a.back() == '\n' || a.back() == '\r' || a.back() == ' ')) a.pop_back();
  for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return a == "y" || a == "yes";
}

std::vector<std::string> UpdateQuestion(const TakenBackup& t, const UpdateImage& written) {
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
  std::snprintf(sub, sizeof sub, "0x%08X", t.backup.subsystem);
  q.push_back(std::string("  subsystem word  ") + sub);
  q.push_back("  flash part      " + (t.board ? t.board->part + (t.board->serial ? "" : " (" + Hex4(t.board->part_id) + ")")
                                               : std::string("not identified")));
  q.push_back("  BIOS now        " + PartNumberOf(t.backup.contents));
  q.push_back("  BIOS to write   " + PartNumberOf(image));
  q.push_back("  device ID       adapter " + Hex4(t.backup.device_id) + ", image built for " + Hex4(image_id) +
              (t.backup.device_id != image_id ? "  <- they differ: a BIOS for another chip can leave the board "
                                                "without video" : ""));
  if (written.file) q.push_back("  image file      " + *written.file);
  q.push_back("  image SHA-256   " + written.sha256);
  q.push_back("  backup          " + t.path);
  return q;
}

}  // namespace bbflash::linuxapp
