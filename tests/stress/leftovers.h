// What the processes leave behind, seen from outside: the shared section's process table, the
// descriptors of the processes that are still there (/proc/PID/fd), and the root's named
// objects. Checked while the surviving callers sit idle, outside the library.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace stress {

struct LeftoverFigures {
  int survivors = 0;
  int rowsInUse = 0;
  int rowsOfDeadProcesses = 0;  // not reclaimed yet: nobody has tried to share their ports
  int deadRowsHoldingPorts = 0;
  std::vector<std::string> violations;
};

// `survivors`: the callers alive now; `killed`: every caller killed during the run.
LeftoverFigures CheckLeftovers(const std::string& root, const std::set<int>& survivors,
                               const std::set<int>& killed);
// After every caller has ended normally: none of them still has a row.
std::vector<std::string> CheckRowsReleased(const std::string& root, const std::set<int>& ended);

}  // namespace stress
