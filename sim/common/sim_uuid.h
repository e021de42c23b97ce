// UUIDs as VirtualBox prints them: 8-4-4-4-12 lower-case hexadecimal digits.
#ifndef SIM_COMMON_SIM_UUID_H
#define SIM_COMMON_SIM_UUID_H

#include <string>

namespace sim {

std::string new_uuid();  // random (version 4)
// A UUID that is always the same for the same text (for files no registry knows yet).
std::string name_uuid(const std::string& text);
// "{...}" or bare; false when `text` is not a UUID. `uuid` receives the bare lower-case form.
bool parse_uuid(const std::string& text, std::string& uuid);

}  // namespace sim

#endif
