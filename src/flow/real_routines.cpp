#include "flow/real_routines.h"

#include "report/report.h"
#include "update/update_procedure.h"

namespace bbflash::flow {

void UseRealRoutines(RunState& rs) {
  rs.report = report::ReportAdapters;
  rs.update = update::UpdateProcedure;
}

}  // namespace bbflash::flow
