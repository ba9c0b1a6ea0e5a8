/*
 * Compares each failure's text with the last line kept, so a failure whose wording changes is
 * noted again even while rounds keep failing.
 */
#include "services/round_notes.h"

#include "platform/system.h"

void RoundNotes::Take(const Round& round) {
  if (round.failure.failed()) {
    const std::string line = FailureLine(round.failure);
    if (line != lastFailure_ || verbose_) Output::Note(TimeStamp(false) + "  " + line);
    lastFailure_ = line;
    return;
  }
  if (!lastFailure_.empty()) {
    Output::Note(TimeStamp(false) + "  the rounds on " + PortName(port_) + " succeed again");
  }
  lastFailure_.clear();
}
