// Time for the simulators: monotonic and wall seconds, sleeps that survive signals, and the
// time formats VirtualBox prints.
#ifndef SIM_COMMON_SIM_CLOCK_H
#define SIM_COMMON_SIM_CLOCK_H

#include <string>

namespace sim {

double mono_now();  // CLOCK_MONOTONIC seconds (shared by all processes of the machine)
double wall_now();  // seconds since the epoch
// Sleeps the whole time: a loop toward one absolute deadline, so signals never shorten it.
void sleep_for(double seconds);
// "2025-10-29T10:57:19.366326000" + "Z" when `zulu`: UTC with nine fraction digits.
std::string iso_time(double wall, bool zulu);
// "HH:MM:SS.uuuuuu" for an elapsed time, as VBox.log and VBoxSVC.log stamp their lines.
std::string elapsed_stamp(double seconds);

}  // namespace sim

#endif
