/*
 * Sorts a subcommand's arguments into options and positional arguments, appended to `items` in the
 * order typed, and stops at the first error.
 */
#include "vbm_options.h"

#include "vbm_errors.h"

bool scan_options(VBM& vbm, size_t start, const std::vector<OPT_DEF>& defs, std::vector<OPT_ITEM>& items, int& status) {
    for (size_t i = start; i < vbm.args.size(); i++) {
        std::string a = vbm.args[i];
        // A lone "-" counts as positional.
        if (a.size() < 2 || a[0] != '-') {
            items.push_back({"", a});
            continue;
        }
        std::string value;
        bool inline_value = false;
        size_t eq = a.find('=');
        // Only a double dash allows an inline value: "--memory=512" splits at the first '=', so
        // later ones stay in the value.
        if (eq != std::string::npos && a.compare(0, 2, "--") == 0) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
            inline_value = true;
        }
        const OPT_DEF* def = nullptr;
        for (const OPT_DEF& s : defs)
            if (a == s.name) def = &s;
        if (!def) {
            status = unknown_option(vbm, vbm.args[i]);
            return false;
        }
        if (def->value && !inline_value) {
            if (i + 1 >= vbm.args.size()) {
                status = syntax_error(vbm, "Option " + a + " requires an argument");
                return false;
            }
            // The next argument is taken as it is, even when it starts with a dash.
            value = vbm.args[++i];
        }
        items.push_back({def->name, value});
    }
    return true;
}
