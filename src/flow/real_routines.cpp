/*
 * Points the run's report and update hooks at the real adapter report and update procedure.
 */
#include "flow/real_routines.h"

#include "report/report.h"
#include "update/update_procedure.h"

namespace bbflash::flow {

void UseRealRoutines(RunState& rs) {
  rs.flow.report = report::ReportAdapters;
  rs.flow.update = update::UpdateProcedure;
}

}  // namespace bbflash::flow
