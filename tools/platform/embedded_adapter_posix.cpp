#include "platform/embedded_adapter.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/private_folder.h"
#include "sim/socket_transport.h"

namespace {

// The emulator keeps a trace of all it received and sent, which nothing of the tool reads. A
// watch runs for as long as it is left: without a limit the trace grew by megabytes a second,
// and each time its storage moved to grow, the adapter answered late (the reads ran out: a
// round failed with -12).
constexpr std::size_t kTraceLimit = 10000;

class SocketEmbeddedAdapter : public EmbeddedAdapter {
 public:
  const std::string& root() const override { return folder_.path(); }

  bool Begin(int port, const sim::EmulatorConfig& config, std::string& error) {
    if (!folder_.Make("sim", error)) return false;
    try {
      adapter_.emplace(folder_.File("adapter.sock"), config);
      adapter_->emulator().SetTraceLimit(kTraceLimit);
    } catch (const std::exception& failure) {
      error = std::string("the emulated adapter did not start: ") + failure.what();
      return false;
    }
    if (!sim::LinkComPort(folder_.path(), port, adapter_->path())) {
      error = "cannot link COM" + std::to_string(port) + " of " + folder_.path() + ": " +
              std::strerror(errno);
      return false;
    }
    ::setenv("VESTRAL_ROOT", folder_.path().c_str(), 1);
    return true;
  }

 private:
  // The adapter stops before its folder goes.
  PrivateFolder folder_;
  std::optional<sim::SocketAdapter> adapter_;
};

}  // namespace

std::unique_ptr<EmbeddedAdapter> EmbeddedAdapter::Start(int port, const std::string& busFile,
                                                        Failure& failure) {
  sim::EmulatorConfig config;
  if (!busFile.empty()) {
    sim::Bus bus;
    std::string why;
    if (!sim::ReadBusFile(busFile, bus, why)) {
      failure = Fail(kBadArguments, why);
      return nullptr;
    }
    config.bus = bus;
  }
  auto adapter = std::make_unique<SocketEmbeddedAdapter>();
  std::string error;
  if (!adapter->Begin(port, config, error)) {
    failure = Fail(kUnusable, error);
    return nullptr;
  }
  return adapter;
}
