#pragma once
// Descriptors 0, 1 and 2 at program start. A program started with one of them
// closed would hand that number to the next file it opens, and its own output
// (or the updater's) would then go into that file: an adapter's configuration
// space, a trace. Each closed one is opened on /dev/null first.

namespace bbflash::common {

// Opens /dev/null on each of descriptors 0-2 that is closed (0 for reading,
// 1 and 2 for writing). False when one could not be opened: the program must
// then end before it opens anything.
[[nodiscard]] bool OpenClosedStandardDescriptors();

}  // namespace bbflash::common
