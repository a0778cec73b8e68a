#include "flow/real_routines.h"

#include "discovery/report.h"
#include "update/update_procedure.h"

namespace bbflash::flow {

void UseRealRoutines(RunState& rs) {
  rs.report = discovery::ReportAdapters;
  rs.update = update::UpdateProcedure;
}

}  // namespace bbflash::flow
