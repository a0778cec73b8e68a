#pragma once
// --report FILE.html: one self-contained page (no network, no script
// library) with the catalogue's table and, per board, a timeline of its run
// drawn as SVG: the phases, the waits the updater asked for, each recovery
// record's life, the windows in which the board's own bytes were at risk, and
// the console lines at the virtual time each was printed. One table row per
// board; its timeline opens under it (<details>), all at once with #all.

#include <string>
#include <vector>

#include "bbflash-sim/board_run.h"
#include "bbflash-sim/catalogue_run.h"

namespace bbflash::simrun {

[[nodiscard]] std::string ReportHtml(const std::vector<BoardRow>& rows, const std::vector<BoardRun>& runs);

}  // namespace bbflash::simrun
