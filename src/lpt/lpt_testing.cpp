// lpt_testing.cpp - resets the driver between tests.
#include "lpt_testing.h"

#include "lpt.h"
#include "trace.h"

#include <algorithm>

namespace lpt::testing {

// Puts the driver's process-wide state back to how the program starts: only the trace switch keeps
// its start setting, and ports, counter and tables read 0.
void ResetDriverState() {
  LptState = LptStateRecord{kTraceOnAtStart, 0, 0, 0, 0, 0, 0, {0, 0, 0}};
  portData = portStatus = portControl = 0;
  portValue = 0;
  lastOutValue = 0;
  counterFrequency = 0;
  maxPhase = 0;
  std::fill(std::begin(runPattern), std::end(runPattern), 0U);
  std::fill(std::begin(holdPattern), std::end(holdPattern), 0U);
  std::fill(std::begin(clockBit), std::end(clockBit), 0U);
  std::fill(std::begin(dirBit), std::end(dirBit), 0U);
  for (const Axis axis : {xAxis, yAxis, zAxis}) {
    // {} restores the AxisSense defaults: home direction -1, limit 5'000'000, no giving up.
    SetAxisSense(axis, {});
  }
  if (traceStream.is_open()) {
    traceStream.close();
  }
  // Clearing the error flags after the close keeps a stream that a test left failed from staying
  // failed in the next test.
  traceStream.clear();
}

} // namespace lpt::testing
