// The Windows build has no emulator inside: vestral-sim runs on Linux, on a pseudo-terminal that
// a Wine prefix's COM port can name.
#include "platform/embedded_adapter.h"

std::unique_ptr<EmbeddedAdapter> EmbeddedAdapter::Start(int, const std::string&, Failure& failure) {
  failure = Fail(kBadArguments,
                 "--sim is in the Linux build only; on Windows, use a COM port that a vestral-sim "
                 "serves");
  return nullptr;
}
