// The command line: global options, the command and its own arguments and options.
#pragma once

#include <string>
#include <vector>

struct Options {
  std::string command = "search";
  bool commandGiven = false;           // named on the command line, not the default
  std::vector<std::string> arguments;  // the command's, after its name
  int port = 1;
  bool json = false;
  int debugLevel = -1;  // -1: no --debug
  double waitSeconds = 2.0;
  bool sim = false;
  std::string simBus;  // --sim-bus FILE
  bool help = false;
  bool version = false;
  // The commands' own options.
  bool alarm = false;
  bool noReset = false;
  double intervalSeconds = 1.0;
  double watchSeconds = -1;  // temp --watch S; -1: once
  bool intervalGiven = false;
  // publish and serve (services.h).
  std::string mqtt;         // --mqtt HOST[:PORT]
  std::string topic;        // --topic PREFIX
  std::string credentials;  // --credentials FILE
  std::string cafile;       // --cafile FILE
  std::string metrics;      // --metrics [ADDRESS:]PORT
};

// Reads the command line; false with `error` set (one line, for exit code 2) on a bad one.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error);
