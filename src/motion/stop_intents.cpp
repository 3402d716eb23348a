// stop_intents.cpp - the intents, and the driver's stop word that carries them to its own moves.
#include "motion/stop_intents.h"

#include "commands/stop_signals.h"
#include "lpt/lpt.h"

namespace motion {

// Sets the intent's bit and reports whether it was already set. "now" always raises the stop word
// to now, while any other intent sets rampDown only when the word is still none, so an earlier
// "now" is never lowered to a ramp.
bool StopIntents::Ask(Intent intent) {
  const unsigned before = bits_.fetch_or(static_cast<unsigned>(intent), std::memory_order_acq_rel);
  if (intent == Intent::now) {
    lpt::RequestStop(lpt::StopRequest::now);
  } else if (lpt::PendingStop() == lpt::StopRequest::none) {
    lpt::RequestStop(lpt::StopRequest::rampDown);
  }
  return (before & static_cast<unsigned>(intent)) != 0;
}

void StopIntents::Clear(Intent intent) {
  // left is the bits that remain after this one is removed. For example, with hold and stop both
  // asked, clearing hold leaves stop, so the stop word stays set.
  const unsigned left = bits_.fetch_and(~static_cast<unsigned>(intent), std::memory_order_acq_rel) &
                        ~static_cast<unsigned>(intent);
  if (left == 0 && commands::StopSignal() == 0) {
    lpt::ClearStopRequest();
  }
}

StopIntents::Brake StopIntents::Pending() const {
  // Reads only the driver's stop word, not bits_, because Ask carries every intent there and a
  // stop signal sets that word too.
  switch (lpt::PendingStop()) {
  case lpt::StopRequest::none:
    break;
  case lpt::StopRequest::rampDown:
    return Brake::rampDown;
  case lpt::StopRequest::now:
    return Brake::now;
  }
  return Brake::none;
}

} // namespace motion
