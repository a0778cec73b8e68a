/*
 * Picks the write algorithm for a part from the configuration table and hands the image to it.
 */
#include "config/lookups.h"
#include "flash/parallel/parallel_write.h"

namespace bbflash::flash {

WriteResult WriteRomImage(const RomAccess& rom, hw::Window crom, const std::uint8_t* image,
                          std::uint32_t size_w, std::uint16_t part_id, std::uint32_t* kept_lost) {
  // Zeroed first so callers read 0 on the unknown-part and page-mode paths, which never set it.
  if (kept_lost != nullptr) *kept_lost = 0;
  const config::RomPart* part = config::FindRomPart(rom.cfg, part_id);
  if (part == nullptr) return WriteResult(0);
  if (part->seg_size != 0) {
    return WritePagedRom(rom, crom, image, size_w, part->size,
                         static_cast<std::uint32_t>(part->seg_size));
  }
  return WriteByteRom(rom, crom, image, size_w, part_id, kept_lost);
}

}  // namespace bbflash::flash
