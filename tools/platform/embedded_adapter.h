// --sim: an emulated adapter (the project's emulator) inside this process, on COMn of a private
// system root made for the run, so that the library finds it and nothing of the user's is used.
#pragma once

#include <memory>
#include <string>

#include "outcome.h"

class EmbeddedAdapter {
 public:
  // Makes the root, starts the adapter with the default bus (or the bus of `busFile`), links
  // COM`port` of the root to it and points VESTRAL_ROOT at the root, all before the library
  // loads. Null with `failure` set when it cannot.
  static std::unique_ptr<EmbeddedAdapter> Start(int port, const std::string& busFile,
                                                Failure& failure);
  virtual ~EmbeddedAdapter() = default;
  // The private root: a place for the run's other files too.
  virtual const std::string& root() const = 0;
};
