// The demo's MQTT client commands ("mqtt ..."), for trying a broker by hand.
#ifndef ORYN_DEMO_MQTT_COMMANDS_HPP
#define ORYN_DEMO_MQTT_COMMANDS_HPP

namespace demo {

// Runs `line` when it is an "mqtt" command (any thread; takes the core
// lock itself) and returns true; false for any other line.
bool mqtt_command(const char *line);

} // namespace demo

#endif
