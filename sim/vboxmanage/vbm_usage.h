// The synopsis of each subcommand, printed after a syntax error: the dashed 7.x spelling from
// 7.0, the older spelling before.
#ifndef SIM_VBOXMANAGE_VBM_USAGE_H
#define SIM_VBOXMANAGE_VBM_USAGE_H

#include <string>
#include <vector>

#include "sim_version.h"

std::vector<std::string> usage_lines(const sim::VBOX_VERSION& v, const std::string& subcommand);

#endif
