// Option scanning for subcommands: "--opt value" and "--opt=value", known options only.
#ifndef SIM_VBOXMANAGE_VBM_OPTIONS_H
#define SIM_VBOXMANAGE_VBM_OPTIONS_H

#include <string>
#include <vector>

#include "vbm.h"

struct OPT_DEF {
    const char* name;  // "--name"
    bool value;        // takes a value
};

struct OPT_ITEM {
    std::string name;   // the definition's name, or "" for a positional argument
    std::string value;  // the option's value, or the positional argument
};

// Scans vbm.args from `start`. Unknown options and missing values are syntax errors: the
// function prints them and returns false with `status` set to the exit status.
bool scan_options(VBM& vbm, size_t start, const std::vector<OPT_DEF>& defs, std::vector<OPT_ITEM>& items, int& status);

#endif
