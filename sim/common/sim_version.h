// The VirtualBox release the simulators pretend to be, and the texts that differ by release:
// logo, build date, extension pack, component names of error blocks.
#ifndef SIM_COMMON_SIM_VERSION_H
#define SIM_COMMON_SIM_VERSION_H

#include <string>
#include <vector>

namespace sim {

extern const char* const DEFAULT_VERSION_TEXT;  // "7.2.4r170995"

struct VBOX_VERSION {
    int major = 7, minor = 2, build = 4;
    std::string suffix;    // distribution suffix such as "_Ubuntu", "_OSE", "_RPMFUSION"
    std::string revision;  // "170995"
    std::string text;      // as --version prints it: "7.2.4r170995"

    bool at_least(int ma, int mi, int bu) const;
    bool below(int ma, int mi, int bu) const { return !at_least(ma, mi, bu); }
    // "7.2.4", or "6.1.26_Ubuntu" for a distribution build.
    std::string short_form() const;
    // "7.2.4 r170995" as VBox.log and VBoxSVC.log headers write it.
    std::string log_form() const;
    bool distribution_build() const { return !suffix.empty(); }
};

// Reads "MAJOR.MINOR.BUILD[suffix]rREVISION" (the revision is optional); false otherwise.
bool parse_version(const std::string& text, VBOX_VERSION& version);
VBOX_VERSION version_from_text(const std::string& text);  // the default when unreadable

// "Oct 17 2025 09:04:29": the build date of the release (known releases, else a plausible one).
std::string build_date(const VBOX_VERSION& v);
// The logo printed before a syntax error (and on every run of old builds without -q).
std::vector<std::string> logo_lines(const VBOX_VERSION& v);
// Component name of an error block: "VirtualBoxWrap" from 4.3 on, "VirtualBox" before.
std::string component(const VBOX_VERSION& v, const std::string& base);

// What `list extpacks` and the VBox.log header show for an installed pack.
struct EXTPACK_INFO {
    bool installed = false;
    std::string name, version, revision, description, vrde_module, crypto_module;
};
// `which` is "present", "vnc" or "absent".
EXTPACK_INFO extpack_info(const VBOX_VERSION& v, const std::string& which);

}  // namespace sim

#endif
