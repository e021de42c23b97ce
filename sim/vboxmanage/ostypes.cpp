/*
 * Answers questions about guest OS types from one constant table: which IDs a release knows, how
 * it lists them, and how it refuses a wrong one. Both the ID test and the listing pass each entry
 * through the same release filter, so an ID is accepted exactly when the listing shows it. The
 * refusal does no test of its own; the caller is expected to have checked the ID first. Nothing
 * here changes state, and the results depend only on the arguments and the pretended version.
 */
#include "ostypes.h"

#include "sim_text.h"
#include "vbm_errors.h"

using sim::format;

namespace {

// The text fields go straight into the listing. subtype must be "" and not null when there is
// none, because its first character is read.
struct OS_TYPE {
    const char* id;
    const char* description;
    const char* family;
    const char* family_description;
    const char* subtype;  // 7.1 and later name it after the family; "" for none
    bool is_64_bit;
    int since_major;  // the first release that lists it
};

// The entries of tests/data/vbox-reference/26-list-ostypes-5.2-windows-TRUNCATED.txt, in its
// order, and two that 7.x adds. A real listing holds many more.
const OS_TYPE OS_TYPES[] = {
    {"Other", "Other/Unknown", "Other", "Other", "", false, 0},
    {"Other_64", "Other/Unknown (64-bit)", "Other", "Other", "", true, 0},
    {"Windows31", "Windows 3.1", "Windows", "Microsoft Windows", "", false, 0},
    {"Windows7", "Windows 7 (32-bit)", "Windows", "Microsoft Windows", "", false, 0},
    {"Windows7_64", "Windows 7 (64-bit)", "Windows", "Microsoft Windows", "", true, 0},
    {"Windows10", "Windows 10 (32-bit)", "Windows", "Microsoft Windows", "", false, 0},
    {"Windows10_64", "Windows 10 (64-bit)", "Windows", "Microsoft Windows", "", true, 0},
    {"Linux22", "Linux 2.2", "Linux", "Linux", "", false, 0},
    {"Linux24", "Linux 2.4 (32-bit)", "Linux", "Linux", "", false, 0},
    {"Linux24_64", "Linux 2.4 (64-bit)", "Linux", "Linux", "", true, 0},
    {"Linux26", "Linux 2.6 / 3.x / 4.x (32-bit)", "Linux", "Linux", "", false, 0},
    {"Linux26_64", "Linux 2.6 / 3.x / 4.x (64-bit)", "Linux", "Linux", "", true, 0},
    {"ArchLinux", "Arch Linux (32-bit)", "Linux", "Linux", "Arch", false, 0},
    {"ArchLinux_64", "Arch Linux (64-bit)", "Linux", "Linux", "Arch", true, 0},
    {"Debian", "Debian (32-bit)", "Linux", "Linux", "Debian", false, 0},
    {"Debian_64", "Debian (64-bit)", "Linux", "Linux", "Debian", true, 0},
    {"Fedora", "Fedora (32-bit)", "Linux", "Linux", "Fedora", false, 0},
    {"Fedora_64", "Fedora (64-bit)", "Linux", "Linux", "Fedora", true, 0},
    {"RedHat", "Red Hat (32-bit)", "Linux", "Linux", "Red Hat", false, 0},
    {"RedHat_64", "Red Hat (64-bit)", "Linux", "Linux", "Red Hat", true, 0},
    {"Ubuntu", "Ubuntu (32-bit)", "Linux", "Linux", "Ubuntu", false, 0},
    {"Ubuntu_64", "Ubuntu (64-bit)", "Linux", "Linux", "Ubuntu", true, 0},
    {"Oracle", "Oracle (32-bit)", "Linux", "Linux", "Oracle", false, 0},
    {"Oracle_64", "Oracle (64-bit)", "Linux", "Linux", "Oracle", true, 0},
    {"Linux", "Other Linux (32-bit)", "Linux", "Linux", "", false, 0},
    {"Linux_64", "Other Linux (64-bit)", "Linux", "Linux", "", true, 0},
    {"FreeBSD", "FreeBSD (32-bit)", "BSD", "BSD", "FreeBSD", false, 0},
    {"FreeBSD_64", "FreeBSD (64-bit)", "BSD", "BSD", "FreeBSD", true, 0},
    {"DOS", "DOS", "Other", "Other", "", false, 0},
    {"Ubuntu22_LTS_64", "Ubuntu 22.04 LTS (Jammy Jellyfish) (64-bit)", "Linux", "Linux", "Ubuntu", true, 7},
    {"Debian12_64", "Debian 12 Bookworm (64-bit)", "Linux", "Linux", "Debian", true, 7},
};

// Only the major number is compared. 0 admits every release, while an entry with 7 is hidden from
// 6.1 and shown from 7.0.
bool listed(const sim::VBOX_VERSION& v, const OS_TYPE& t) { return v.at_least(t.since_major, 0, 0); }

}  // namespace

bool known_os_type(const sim::VBOX_VERSION& v, const std::string& id) {
    // The comparison is by content and exact, so "ubuntu_64" does not match "Ubuntu_64".
    // "Debian12_64" is in the table but still unknown to a 6.x release.
    for (const OS_TYPE& t : OS_TYPES)
        if (listed(v, t) && id == t.id) return true;
    return false;
}

int list_ostypes(VBM& vbm) {
    bool new_layout = vbm.version.at_least(7, 1, 0);
    std::string o;
    for (const OS_TYPE& t : OS_TYPES) {
        if (!listed(vbm.version, t)) continue;
        // The blank line goes between entries. Testing the output rather than an index keeps
        // skipped entries from leaving stray blank lines.
        if (!o.empty()) o += "\n";
        if (new_layout) {
            // Ubuntu gives "Linux / Ubuntu"; Windows10 has an empty subtype and gives plain
            // "Windows".
            std::string family = t.subtype[0] ? format("%s / %s", t.family, t.subtype) : std::string(t.family);
            o += format("ID / Description: %s -- %s\n", t.id, t.description);
            o += format("Family:           %s (%s)\n", family.c_str(), t.family_description);
            o += format("Architecture:     x86 (%s)\n", t.is_64_bit ? "64-bit" : "32-bit");
        } else {
            // The older layout has no subtype line, so that field goes unused here, and the word
            // size is shown as true or false.
            o += format("ID:          %s\nDescription: %s\nFamily ID:   %s\nFamily Desc: %s\n64 bit:      %s\n", t.id,
                        t.description, t.family, t.family_description, t.is_64_bit ? "true" : "false");
        }
    }
    vbm.out(o);
    return 0;
}

int invalid_os_type(VBM& vbm, const std::string& id) {
    // As tests/data/vbox-reference/66-createvm-invalid-ostype-5.x.txt shows it: the component
    // keeps its plain name in this error.
    COM_ERROR e = com_error("Guest OS type '" + id + "' is invalid", E_OBJECT_NOT_FOUND, "VirtualBox", "IVirtualBox",
                            "CreateMachine(bstrSettingsFile.raw(), bstrName.raw(), ComSafeArrayAsInParam(groups), "
                            "bstrOsTypeId.raw(), createFlags.raw(), machine.asOutParam())",
                            vbm.version.at_least(6, 0, 0) ? 273 : 263, "VBoxManageMisc.cpp");
    // Must be set before printing, as print_com_error takes the wording from e. The source line
    // cited in the error also follows the release: 273 from 6.0, 263 before.
    e.plain_component = true;
    return print_com_error(vbm, e);
}
