// The shared table of attached processes, in which the serial layer keeps each process's
// serial handles so that other processes can find and duplicate them.
#pragma once

#include <cstdint>

#include "win32.h"

void SetNewProcessID();
// Removes the calling process from the table at its unload. Before its row goes, `closePort`
// (the port layer's close) is called for each port that it holds and no other attached process
// does, while the row still holds the handle.
void RemoveProcessID(void (*closePort)(int port));
// The calling process's row, 1 to 99, or 0 when it has none.
std::int16_t FindProcessID();

// Gives the row back when the process that holds it has ended (killed or crashed without
// unloading): true then. A row of a live process, or one another process took meanwhile,
// stays.
bool GiveBackRowIfEnded(std::int16_t row);
// Gives the row back whoever holds it.
void GiveBackRow(std::int16_t row);

// The calling process's serial handle slot of a port, for the row FindProcessID gave. A
// process without a row keeps its handles in per-process storage, never in row 0, which
// several such processes would otherwise share.
HANDLE& PortHandleSlot(std::int16_t row, int port);
