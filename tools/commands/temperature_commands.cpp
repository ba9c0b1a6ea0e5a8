// temp: the temperature sensors on the bus (or those named), read with one conversion for all
// of them through the device library, once or round after round.
#include <algorithm>
#include <cstring>

#include "commands/commands.h"
#include "platform/system.h"
#include "progress.h"

namespace {

const char* PowerWord(std::int32_t power) {
  switch (power) {
    case VESDEV_POWER_BUS:
      return "bus";
    case VESDEV_POWER_SUPPLY:
      return "supply";
  }
  return nullptr;
}

bool HasReading(std::int32_t status) {
  return status == VESDEV_OK || status == VESDEV_NOT_CONVERTED;
}

// "28.0000A1B2C3D4.A1     21.5 C  12 bits  supply", or what kept the sensor from a reading.
std::string SensorLine(const VesdevTemperature& sensor) {
  std::string line = FormatIdentity(sensor.id) + "  ";
  std::string reading;
  switch (sensor.status) {
    case VESDEV_OK:
      reading = Decimal(sensor.celsius) + " C";
      break;
    case VESDEV_NOT_CONVERTED:
      reading = "not converted (holds " + Decimal(sensor.celsius) + " C)";
      break;
    case VESDEV_CRC_ERROR:
      return line + "CRC error (read twice)";
    case VESDEV_ABSENT:
      return line + "absent (did not answer)";
    case VESDEV_NOT_SUPPORTED:
      return line + "not a temperature sensor";
    case VESDEV_SHORTED:
      return line + "the bus is shorted";
    case VESDEV_BUS_ERROR:
      return line + "bus error (" + ResultWords("ZNBlockIO", sensor.busResult) + ", " +
             std::to_string(sensor.busResult) + ")";
    default:
      return line + StatusWords(sensor.status);
  }
  if (reading.size() < 10) reading.insert(0, 10 - reading.size(), ' ');
  line += reading;
  if (sensor.resolution > 0) {
    line += (sensor.resolution < 10 ? "   " : "  ") + std::to_string(sensor.resolution) + " bits";
  }
  if (const char* power = PowerWord(sensor.power)) {
    line += std::string("  ") + (sensor.power == VESDEV_POWER_BUS ? "bus-powered" : power);
  }
  return line;
}

Json SensorJson(const VesdevTemperature& sensor, bool timed) {
  Json object = Json::Object();
  if (timed) object.Add("time", Json::String(TimeStamp(true)));
  const char* power = PowerWord(sensor.power);
  object.Add("id", Json::String(FormatIdentity(sensor.id)))
      .Add("family", Json::String(Hex(sensor.id[0])))
      .Add("celsius", HasReading(sensor.status) ? Json::Real(sensor.celsius) : Json::Null())
      .Add("resolution", sensor.resolution > 0 ? Json::Number(sensor.resolution) : Json::Null())
      .Add("power", power != nullptr ? Json::String(power) : Json::Null())
      .Add("status", Json::String(StatusKey(sensor.status)));
  return object;
}

// The sensors of the command: those named, or every temperature sensor that a search finds.
// Their records are kept from round to round, with what the library learnt of each.
class Sensors {
 public:
  explicit Sensors(Context& context) : context_(context) {}

  Failure Round(PortSession& session, bool timed) {
    const int port = context_.options.port;
    Progress progress(context_.out);
    std::vector<Id> ids;
    if (!context_.options.arguments.empty()) {
      for (const std::string& text : context_.options.arguments) {
        Id id{};
        std::string unused;
        ParseIdentity(text, id, unused);
        ids.push_back(id);
      }
    } else {
      std::vector<Id> found;
      Failure failure =
          Walk(context_.library, session.handle(), port, false, found, [&](const Id& id) {
            if (context_.devices.Family(id[0]).kind == VESDEV_KIND_TEMPERATURE) ids.push_back(id);
            progress.Show("searching " + PortName(port) + ": " + std::to_string(found.size()) +
                          " devices, " + std::to_string(ids.size()) + " temperature sensors");
          });
      if (failure.failed()) return failure;
    }
    std::vector<VesdevTemperature> sensors;
    for (const Id& id : ids) sensors.push_back(Learnt(id));
    if (!sensors.empty()) {
      progress.Show("reading " + std::to_string(sensors.size()) + " temperature sensors on " +
                    PortName(port));
      const int result = context_.devices.VesdevReadTemperatures(
          session.handle(), sensors.data(), static_cast<std::int32_t>(sensors.size()), 0);
      progress.Clear();
      if (result < 0) {
        return OperationFailed("reading the temperatures", port, "VesdevReadTemperatures", result);
      }
    }
    progress.Clear();
    known_ = sensors;
    const auto read = std::count_if(sensors.begin(), sensors.end(), [](const VesdevTemperature& s) {
      return s.status == VESDEV_OK;
    });
    const auto notSensors =
        std::count_if(sensors.begin(), sensors.end(),
                      [](const VesdevTemperature& s) { return s.status == VESDEV_NOT_SUPPORTED; });
    Failure failure;
    if (read < static_cast<long>(sensors.size())) {
      const std::size_t unread = sensors.size() - static_cast<std::size_t>(read);
      // A device named that is no sensor is asked what it cannot do, as mem asks a sensor;
      // a sensor that gave no reading is a failed exchange.
      if (static_cast<std::size_t>(notSensors) == unread) {
        failure = Fail(kNotSupported, std::to_string(unread) + " of the " +
                                          std::to_string(sensors.size()) + " devices named " +
                                          (unread == 1 ? "is no temperature sensor"
                                                       : "are no temperature sensors"));
      } else {
        failure = Fail(kExchangeFailed,
                       std::to_string(unread) + " of " + std::to_string(sensors.size()) +
                           " temperature sensors on " + PortName(port) + " gave no reading");
      }
    }
    Print(sensors, timed, failure);
    return failure;
  }

 private:
  VesdevTemperature Learnt(const Id& id) const {
    for (const VesdevTemperature& sensor : known_) {
      if (std::equal(id.begin(), id.end(), sensor.id)) return sensor;
    }
    VesdevTemperature sensor{};
    std::copy(id.begin(), id.end(), sensor.id);
    return sensor;
  }

  // The readings: one document for the command (with --watch, one object a sensor and round,
  // each with its time), or one line a sensor, and their count on standard error.
  void Print(const std::vector<VesdevTemperature>& sensors, bool timed, Failure& failure) const {
    const std::string time = timed ? TimeStamp(false) + "  " : std::string();
    const Output& out = context_.out;
    if (out.json() && timed) {
      for (const VesdevTemperature& sensor : sensors) out.Print("", SensorJson(sensor, true));
      return;
    }
    const auto read = std::count_if(sensors.begin(), sensors.end(), [](const VesdevTemperature& s) {
      return s.status == VESDEV_OK;
    });
    if (out.json()) {
      Json list = Json::Array();
      for (const VesdevTemperature& sensor : sensors) list.Push(SensorJson(sensor, false));
      Json document = Json::Object()
                          .Add("command", Json::String("temp"))
                          .Add("port", Json::Number(context_.options.port))
                          .Add("sensors", std::move(list))
                          .Add("read", Json::Number(static_cast<long long>(read)));
      if (failure.failed()) {
        document.Add("error", Output::ErrorJson(failure));
        failure.documented = true;
      }
      out.Print("", document);
      return;
    }
    std::string human;
    for (const VesdevTemperature& sensor : sensors) human += time + SensorLine(sensor) + "\n";
    out.Print(human, Json::Null());
    const std::string where = " on " + PortName(context_.options.port);
    if (sensors.empty()) {
      out.Summary(time + "no temperature sensors" + where);
    } else {
      out.Summary(time + std::to_string(sensors.size()) + " temperature sensor" +
                  (sensors.size() == 1 ? "" : "s") + where + ", " + std::to_string(read) + " read");
    }
  }

  Context& context_;
  std::vector<VesdevTemperature> known_;
};

}  // namespace

bool CheckTemp(const Options& options, std::string& error) {
  for (const std::string& text : options.arguments) {
    Id id{};
    if (!ParseIdentity(text, id, error)) return false;
  }
  return true;
}

Failure Temp(Context& context) {
  std::string error;
  if (!context.devices.Load(error)) return Fail(kUnusable, error);
  Sensors sensors(context);
  if (context.options.watchSeconds < 0) {
    PortSession session(context.library, context.options.port);
    Failure failure = session.Start(context.options.waitSeconds);
    if (failure.failed()) return failure;
    failure = session.SetUp();
    if (!failure.failed()) failure = sensors.Round(session, false);
    session.Close();
    return failure;
  }
  return Repeat(context, context.options.watchSeconds,
                [&](PortSession& session) { return sensors.Round(session, true); });
}
