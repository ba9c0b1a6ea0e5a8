/*
 * Holds the tool's command table and the two ways into it: a lookup by name and a view of the
 * whole table. A row joins the texts of a command's help to the number of arguments it takes, the
 * option bits it accepts, the session it needs, and the functions that test its arguments and run
 * it. Nothing is run here: a caller picks a row, then acts on its fields, with check meant to come
 * before the port is touched and run after it. The table is constant and lives as long as the
 * program, so both functions hand out plain pointers that nobody frees.
 */
#include "commands/commands.h"

#include <iterator>

#include "platform/device_map.h"
#if VESTRAL_TOOL_SERVICES
#include "services/services.h"
#endif

namespace {

// The rows are filled by position, in the order of CommandSpec's fields, so two neighbouring
// numbers put the wrong way round still compile. In the switch row, 1, 3, 0 means one to three
// arguments and no options; in the block row, 1, -1 means one or more. The watch row's options are
// 1 | 2 = 3. Level and Mem use context.session without testing it, so their rows must ask for a
// session, and they ignore the result of their own parse, so their rows must keep a check: without
// it a mistyped level would leave -1 and be run as a query.
const CommandSpec kCommands[] = {
    {"search", "[--alarm]", "list the devices on the bus in the search's order (the default)",
     "Lists every device on the bus, one a line, in the order of the search's walk: its identity\n"
     "(family code, serial number, CRC, in hexadecimal), its family code and, for a family that\n"
     "the device library knows, what the device is; then their count on standard error. On a\n"
     "terminal each device is shown as it is found; elsewhere the list comes once the walk is\n"
     "done.\n"
     "With --json: {\"command\": \"search\", \"port\": 1, \"alarm\": false, \"devices\": "
     "[{\"id\":\n"
     "\"28.0000A1B2C3D4.A1\", \"family\": \"28\", \"rom\": \"28D4C3B2A10000A1\", \"kind\":\n"
     "\"temperature sensor, 9 to 12 bits\"}, ...]}; rom is the identity's 8 bytes in the order "
     "that\n"
     "a block sends them, kind null for a family the device library does not know.\n"
     "A shorted bus is an error (exit status 6), not a bus without devices.\n",
     0, 0, kAlarmOption, PortUse::kSetUp, Search, nullptr},
    {"watch", "[--interval SECONDS] [--alarm]",
     "search again and again; print arrivals and departures until Ctrl-C",
     "Searches the bus every --interval seconds (default 1) and prints each device that arrives\n"
     "(+) or departs (-), with the local time; the devices there at the start arrive first. A\n"
     "round that fails (the adapter silent, the bus shorted) is reported on standard error and\n"
     "the watch goes on; its devices have not departed. Between rounds the port is free for\n"
     "other programs. Ctrl-C ends the watch, with exit status 0.\n"
     "With --json: one object a line, {\"time\": \"2024-05-17T14:03:21.250+0200\", \"event\":\n"
     "\"arrived\" or \"departed\", \"id\": ..., \"family\": ..., \"rom\": ...}, or {\"time\": "
     "...,\n"
     "\"event\": \"error\", \"message\": ..., \"result\": ...} for a round that failed.\n",
     0, 0, kAlarmOption | kIntervalOption, PortUse::kOwn, Watch, nullptr},
    {"reset", "", "reset the bus and say what answered",
     "Resets the bus and prints what answered: presence, alarming presence or no device. A\n"
     "shorted bus is an error (exit status 6).\n"
     "With --json: {\"command\": \"reset\", \"port\": 1, \"result\": 1, \"bus\": \"presence\"}.\n",
     0, 0, 0, PortUse::kSetUp, Reset, nullptr},
    {"bit", "[0|1]", "one bit time slot: send a bit (default 1), print the bit seen",
     "Sends one bit in a bit time slot (1 leaves the bus to the devices) and prints the bit seen\n"
     "on the bus, 0 or 1.\n"
     "With --json: {\"command\": \"bit\", \"port\": 1, \"sent\": 1, \"read\": 0}.\n",
     0, 1, 0, PortUse::kSetUp, Bit, CheckBit},
    {"byte", "[HH]", "one byte time slot: send a byte (default FF), print the byte seen",
     "Sends one byte, two hexadecimal digits, in eight time slots and prints the byte seen on the\n"
     "bus.\n"
     "With --json: {\"command\": \"byte\", \"port\": 1, \"sent\": \"FF\", \"read\": \"3C\"}.\n",
     0, 1, 0, PortUse::kSetUp, Byte, CheckByte},
    {"block", "[--no-reset] HEX...", "reset the bus, send bytes, print the bytes seen",
     "Resets the bus, then sends the bytes in byte time slots and prints the bytes seen on the\n"
     "bus in their place. The bytes are hexadecimal, two digits each, in one argument or more,\n"
     "spaced or not (33FFFF or 33 FF FF); at most 1024. When no device answers the reset,\n"
     "nothing is sent (exit status 1).\n"
     "With --json: {\"command\": \"block\", \"port\": 1, \"reset\": true, \"sent\": \"33FF\",\n"
     "\"received\": \"3328\"}.\n",
     1, -1, kNoResetOption, PortUse::kSetUp, Block, CheckBlock},
    {"read-id", "", "read the identity of the one device on the bus",
     "Resets the bus and reads the identity of the only device on it (the devices' read-identity\n"
     "command, 33). With several devices their answers collide and the CRC does not hold: use\n"
     "search then.\n"
     "With --json: {\"command\": \"read-id\", \"port\": 1, \"device\": {\"id\": ..., \"family\": "
     "...,\n"
     "\"rom\": ...}}.\n",
     0, 0, 0, PortUse::kSetUp, ReadId, nullptr},
    {"level", "[normal|pull-up|program]", "show the bus power level, or set it",
     "Without an argument, prints the bus power level: normal, strong pull-up or programming\n"
     "voltage. With one (also 0, 1 or 3), sets it now and prints it. A raised level lasts until\n"
     "the next bus operation on the port, which returns the bus to normal; programming voltage\n"
     "needs an adapter that supplies it (exit status 8 otherwise).\n"
     "With --json: {\"command\": \"level\", \"port\": 1, \"level\": 1, \"name\": \"strong "
     "pull-up\"}.\n",
     0, 1, 0, PortUse::kSetUp, Level, CheckLevel},
    {"pulse", "", "send one programming pulse",
     "Sends one programming-voltage pulse of fixed length, which ends by itself. Needs an adapter\n"
     "that supplies programming voltage (exit status 8 otherwise).\n"
     "With --json: {\"command\": \"pulse\", \"port\": 1, \"delivered\": true}.\n",
     0, 0, 0, PortUse::kSetUp, Pulse, nullptr},
    {"speed", "[normal|overdrive|normal2]", "show the bus speed, or set it",
     "Without an argument, prints the bus speed: normal, overdrive, or normal2 (normal speed with\n"
     "the third row of timing parameters). With one (also 0, 1 or 2), sets it, reads it back and\n"
     "prints it. Every program's adapter set-up starts at normal speed.\n"
     "With --json: {\"command\": \"speed\", \"port\": 1, \"speed\": 1, \"name\": \"overdrive\"}.\n",
     0, 1, 0, PortUse::kSetUp, Speed, CheckSpeed},
    {"info", "", "show the version, the adapter's record and the line parameters",
     "Prints the library's version text, the bus's answer to a reset, the adapter's record (its\n"
     "description, whether it supplies programming voltage, its capability words), the bus speed\n"
     "and power level, and the line parameters shared by every port: for each bus speed the\n"
     "timing codes and the highest baud rate of a search, a bit and a byte; the highest baud rate\n"
     "of all, and the block chunk in adapter bytes. Goes on when the bus is shorted.\n",
     0, 0, 0, PortUse::kSetUpShort, Info, nullptr},
    {"temp", "[--watch SECONDS] [ID...]",
     "read the temperature sensors: degrees Celsius, resolution, power",
     "Reads every temperature sensor on the bus (families 10, 22 and 28), or the sensors named\n"
     "by their identities, with one conversion for all of them, and prints one line a sensor:\n"
     "its identity, degrees Celsius, its resolution in bits and its power (its own supply, or\n"
     "powered by the bus, which the strong pull-up feeds while it converts); then, on standard\n"
     "error, how many there are and how many were read. A sensor without a reading says why\n"
     "(not converted, CRC error, absent, bus error) and makes the exit status 7; a device named\n"
     "that is no temperature sensor makes it 8, as mem does for a device that is no memory; a\n"
     "shorted bus is an error of its own (exit status 6).\n"
     "With --json: {\"command\": \"temp\", \"port\": 1, \"sensors\": [{\"id\":\n"
     "\"28.0000A1B2C3D4.A1\", \"family\": \"28\", \"celsius\": 21.5, \"resolution\": 12,\n"
     "\"power\": \"supply\" or \"bus\", \"status\": \"ok\"}, ...], \"read\": 1}, with \"error\" "
     "when a\n"
     "sensor gave no reading; status is ok, not_converted, crc_error, absent, bus_error,\n"
     "not_supported or shorted, and celsius is null without a reading. With --watch: one object\n"
     "a line for each sensor and round, starting with \"time\".\n",
     0, -1, kWatchOption, PortUse::kOwn, Temp, CheckTemp},
    {"mem", "read ID ADDRESS LENGTH | write ID ADDRESS HEX...",
     "read or write the bytes of a memory device",
     "Reads LENGTH bytes from ADDRESS of the memory device ID (families 2D and 23), printed as\n"
     "lines of 16 bytes with their address and characters; or writes the hexadecimal bytes HEX\n"
     "at ADDRESS (two digits a byte, in one argument or more, spaced or not). ID is an identity\n"
     "as search prints it (2D.0000000C0DE5.EB) or its 16 digits as a block sends them; ADDRESS\n"
     "and LENGTH are decimal, or hexadecimal after 0x. A read is made twice and the two must\n"
     "agree. A write goes through the device's scratchpad in the parts that it copies (family\n"
     "2D whole rows of 8 bytes, keeping what a row holds beyond the bytes written; family 23 up\n"
     "to a page of 32), each read back before it is copied and its copy confirmed; it stops at\n"
     "the first part that does not hold, and the rows written are read back at the end. A write\n"
     "that did not hold says where, what it expected there and what it found.\n"
     "With --json: {\"command\": \"mem\", \"port\": 1, \"action\": \"read\", \"id\": ..., "
     "\"address\": 0,\n"
     "\"length\": 4, \"data\": \"56455354\"} (write: the bytes written).\n",
     1, -1, 0, PortUse::kSetUp, Mem, CheckMem},
    {"switch", "ID [CHANNEL on|off]", "show a switch's channels, or switch one on or off",
     "Without a channel, prints every channel of the switch ID (families 3A, 2 channels, and 29,\n"
     "8 channels): on (its output conducts and pulls its pin low) or off, the level of its pin\n"
     "(a load may hold an off channel's pin low) and, for family 29, whether its pin changed\n"
     "since its activity latch was reset. With CHANNEL (from 0) and on or off, switches that\n"
     "channel, the others as they are: the write is sent with its complement, confirmed by the\n"
     "switch and read back; one that did not take is an error (exit status 7).\n"
     "With --json: {\"command\": \"switch\", \"port\": 1, \"id\": ..., \"set\": {\"channel\": 0,\n"
     "\"on\": true} or null, \"channels\": [{\"channel\": 0, \"on\": true, \"pin\": 0,\n"
     "\"activity\": null}, ...]}; activity is true or false for family 29.\n",
     1, 3, 0, PortUse::kSetUp, SwitchCommand, CheckSwitch},
    {"count", "ID", "read the two pulse counters of a counter device",
     "Reads the counters of the inputs A and B (pages 14 and 15) of the counter device ID\n"
     "(family 1D), each checked by its CRC16.\n"
     "With --json: {\"command\": \"count\", \"port\": 1, \"id\": ..., \"counters\":\n"
     "[{\"input\": \"A\", \"page\": 14, \"count\": 5}, {\"input\": \"B\", ...}]}.\n",
     1, 1, 0, PortUse::kSetUp, Count, CheckCount},
    {"remote", "[HOST:PORT|none]", "point the port at a remote adapter, or show what it is",
     "Points COMN of the system root at an adapter that another machine serves over the network\n"
     "(RFC 2217, e.g. with ser2net): writes devices/comN as \"rfc2217://HOST:PORT\" (HOST a name,\n"
     "an IPv4 address or [an IPv6 address]), for every program that uses the root, until it is\n"
     "changed again. \"none\" takes the entry away (the port is /dev/ttyS(N-1) again); without an\n"
     "argument, prints what the port is. Linux build only.\n"
     "With --json: {\"command\": \"remote\", \"port\": 3, \"device\": "
     "\"rfc2217://pi.lan:4001\"}.\n",
     0, 1, 0, PortUse::kNone, Remote, CheckRemote},
#if VESTRAL_TOOL_SERVICES
    {"publish",
     "--mqtt HOST[:PORT] [--topic PREFIX] [--interval SECONDS] [--credentials FILE] "
     "[--cafile FILE]",
     "publish the devices and their readings to an MQTT broker, take switch commands", kPublishHelp,
     0, 0, kIntervalOption | kPublishOptions, PortUse::kOwn, Publish, CheckPublish},
    {"serve",
     "--metrics [ADDRESS:]PORT | --http [ADDRESS:]PORT [--interval SECONDS] [--history FILE] "
     "[--keep DAYS]",
     "serve the devices and their readings as Prometheus metrics and as a live page", kServeHelp, 0,
     0,
     kIntervalOption | kMetricsOption | kHttpOption | kHistoryOption | kKeepOption | kVerboseOption,
     PortUse::kOwn, Serve, CheckServe},
    {"history", "[--device ID] [--since TIME] [--until TIME] [--csv] [--history FILE]",
     "show the readings that serve stored", kHistoryHelp, 0, 0,
     kDeviceOption | kSinceOption | kUntilOption | kCsvOption | kHistoryOption, PortUse::kNone,
     History, CheckHistory},
#endif
    {"help", "[COMMAND]", "this text, or a command's",
     "Prints the help of the tool or of a command.\n", 0, 1, 0, PortUse::kNone, nullptr, nullptr},
};

}  // namespace

// Finds a command's row by its exact name, or gives null for a name that has none, so the result
// must be tested before it is used. A row that is found may still have a null run, as help has,
// and a null check, as search, reset and pulse have; a caller has to handle both before it calls
// through them. The row belongs to the table, stays valid until the program ends, and must not be
// freed. In a build without VESTRAL_TOOL_SERVICES, "serve" has no row and gives null just as a
// misspelt word does.
const CommandSpec* FindCommand(const std::string& name) {
  // The rows are tried from the first to the last and the first match wins, so a second row with a
  // name already in the table could never be reached through this function. The loop goes by
  // reference, which matters here: the address returned below has to be that of the table's own
  // row, not of a copy that ends with the loop's round.
  for (const CommandSpec& command : kCommands) {
    // This compares the text of the whole name, not two pointers, and upper and lower case differ:
    // "read-id" matches, while "read", "Read-id" and "read-id " do not. No abbreviation is
    // accepted. Since std::string is compared with a C string, a row's name must never be null. An
    // empty name matches no row, so although search's summary calls it the default, that choice is
    // not made here.
    if (name == command.name) return &command;
  }
  // Null is the only sign of an unknown name; no message is made here, so the wording of the error
  // and the exit status are left to the caller.
  return nullptr;
}

// Gives the table as a pointer to its first row and, through count, the number of rows. Both are
// needed, because the table has no closing row to stop at: valid indexes run from 0 to count - 1.
// The rows come in the order they are written above, search first and help last, so moving a row
// changes the order in which a caller that walks the table meets it.
const CommandSpec* AllCommands(std::size_t& count) {
  // The number is taken from the array itself, so a new row is counted without a change here. It
  // depends on the build: 17 rows without the tool services, and 20 with publish, serve and
  // history. Whatever count held before is overwritten.
  count = std::size(kCommands);
  // The array turns into a pointer here and loses its length, which is why count has to be set
  // from the array's own name first.
  return kCommands;
}
