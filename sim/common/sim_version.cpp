#include "sim_version.h"

#include <ctype.h>
#include <stdlib.h>

#include "sim_text.h"

namespace sim {

// This must stay readable by parse_version: version_from_text does not check the result when it
// falls back to it.
const char* const DEFAULT_VERSION_TEXT = "7.2.4r170995";

bool VBOX_VERSION::at_least(int ma, int mi, int bu) const {
    // The first differing part decides, so 7.1.8 is below 7.2.0 although its build number is
    // higher.
    if (major != ma) return major > ma;
    if (minor != mi) return minor > mi;
    return build >= bu;
}

std::string VBOX_VERSION::short_form() const { return format("%d.%d.%d", major, minor, build) + suffix; }

std::string VBOX_VERSION::log_form() const {
    std::string s = short_form();
    if (!revision.empty()) s += " r" + revision;
    return s;
}

bool parse_version(const std::string& text, VBOX_VERSION& v) {
    std::string t = trim(text);
    size_t i = 0;
    int nums[3];
    for (int k = 0; k < 3; k++) {
        // A digit is required before atoi, which would return 0 for missing digits and accept a
        // sign. atoi itself stops at the next dot.
        if (i >= t.size() || !isdigit(static_cast<unsigned char>(t[i]))) return false;
        nums[k] = atoi(t.c_str() + i);
        while (i < t.size() && isdigit(static_cast<unsigned char>(t[i]))) i++;
        if (k < 2) {
            if (i >= t.size() || t[i] != '.') return false;
            i++;
        }
    }
    std::string rest = t.substr(i);
    std::string revision;
    // The last r is tried, and it starts a revision only if nothing but digits follows.
    // "_Ubuntur145957" splits into "_Ubuntu" and "145957", while "_Fedora" stays whole as a
    // suffix.
    size_t r = rest.find_last_of('r');
    if (r != std::string::npos && r + 1 < rest.size()) {
        bool digits = true;
        for (size_t k = r + 1; k < rest.size(); k++) digits = digits && isdigit(static_cast<unsigned char>(rest[k]));
        if (digits) {
            revision = rest.substr(r + 1);
            rest = rest.substr(0, r);
        }
    }
    for (char c : rest)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    // The output is written only after all checks, so a failed parse leaves v as it was.
    v.major = nums[0];
    v.minor = nums[1];
    v.build = nums[2];
    v.suffix = rest;
    v.revision = revision;
    v.text = t;
    return true;
}

VBOX_VERSION version_from_text(const std::string& text) {
    VBOX_VERSION v;
    if (!parse_version(text, v)) parse_version(DEFAULT_VERSION_TEXT, v);
    return v;
}

namespace {

struct KNOWN_BUILD {
    const char* version;
    const char* date;
};

// Build dates of releases that appear in logs and samples; others get a date of their era.
const KNOWN_BUILD known_builds[] = {
    {"7.2.4", "Oct 17 2025 09:04:29"}, {"7.2.6", "Jan 15 2026 10:12:44"},
    {"7.1.8", "Apr 11 2025 14:27:03"}, {"7.0.6", "Jan 11 2023 17:31:12"},
    {"6.1.16", "Oct 16 2020 16:33:17"}, {"6.1.10", "Jun  6 2020 11:31:37"},
    {"6.0.12", "Sep  2 2019 18:14:01"}, {"5.2.34", "Oct 11 2019 15:20:38"},
    {"4.3.0", "Oct 15 2013 11:34:50"}, {"4.2.0", "Sep 13 2012 09:40:21"},
};

int era_year(const VBOX_VERSION& v) {
    static const struct { int major, minor, year; } years[] = {
        {4, 0, 2011}, {4, 1, 2011}, {4, 2, 2012}, {4, 3, 2013}, {5, 0, 2015}, {5, 1, 2016},
        {5, 2, 2017}, {6, 0, 2019}, {6, 1, 2020}, {7, 0, 2023}, {7, 1, 2024}, {7, 2, 2025},
    };
    int year = 2011;
    // The last matching row wins, so the rows must stay in ascending order. 7.0.6 passes every row
    // up to 7.0 and gets 2023; releases before 4.0 keep 2011, and those after 7.2 get 2025 until a
    // row is added.
    for (const auto& y : years)
        if (v.at_least(y.major, y.minor, 0)) year = y.year;
    return year;
}

}  // namespace

std::string build_date(const VBOX_VERSION& v) {
    // The suffix is left out so that a distribution build such as 6.1.16_Ubuntu finds the date of
    // 6.1.16.
    std::string plain = format("%d.%d.%d", v.major, v.minor, v.build);
    for (const KNOWN_BUILD& b : known_builds)
        if (plain == b.version) return b.date;
    // The day is padded with a blank to two columns, as in the table. An unlisted 7.0.8 gives "Jun
    // 1 2023 12:00:00".
    return format("Jun  1 %d 12:00:00", era_year(v));
}

std::vector<std::string> logo_lines(const VBOX_VERSION& v) {
    std::string product = v.at_least(7, 1, 0) ? "Oracle VirtualBox" : "Oracle VM VirtualBox";
    std::vector<std::string> lines;
    lines.push_back(product + " Command Line Management Interface Version " + v.short_form());
    if (v.at_least(7, 0, 0)) {
        lines.push_back(format("Copyright (C) 2005-%d Oracle and/or its affiliates", era_year(v)));
    } else {
        lines.push_back(format("(C) 2005-%d Oracle Corporation", era_year(v)));
        lines.push_back("All rights reserved.");
    }
    // The empty last entry separates the logo from whatever is printed next.
    lines.push_back("");
    return lines;
}

std::string component(const VBOX_VERSION& v, const std::string& base) {
    // SessionMachine keeps its own name in every release; the others got the API-wrapper
    // names when 4.3 generated its COM wrappers.
    if (base == "SessionMachine" || v.below(4, 3, 0)) return base;
    return base + "Wrap";
}

EXTPACK_INFO extpack_info(const VBOX_VERSION& v, const std::string& which) {
    EXTPACK_INFO info;
    // Any other text, not just "absent", returns the defaults: not installed, with all strings
    // empty.
    if (which != "present" && which != "vnc") return info;
    info.installed = true;
    info.version = format("%d.%d.%d", v.major, v.minor, v.build);
    // A version text without a revision still gives the pack a non-empty one.
    info.revision = v.revision.empty() ? "100000" : v.revision;
    if (which == "vnc") {
        info.name = "VNC";
        info.description = "VNC plugin module";
        info.vrde_module = "VBoxVNC";
        return info;
    }
    info.name = v.at_least(7, 1, 0) ? "Oracle VirtualBox Extension Pack" : "Oracle VM VirtualBox Extension Pack";
    // The newest release is tested first, because 7.2.6 would also satisfy the 7.0.0 test below.
    // In this branch both module names stay empty.
    if (v.at_least(7, 2, 6)) {
        // The remote-desktop server moved into the base package in 7.2.6.
        info.description = "Oracle Cloud Infrastructure integration, PXE ROM.";
    } else if (v.at_least(7, 0, 0)) {
        info.description =
            "Oracle Cloud Infrastructure integration, Host Webcam, VirtualBox RDP, PXE ROM, Disk Encryption, NVMe, "
            "full VM encryption.";
        info.vrde_module = "VBoxVRDP";
        info.crypto_module = "VBoxPuelCrypto";
    } else {
        info.description = "USB 2.0 and USB 3.0 Host Controller, Host Webcam, VirtualBox RDP, PXE ROM, Disk Encryption, NVMe.";
        info.vrde_module = "VBoxVRDP";
    }
    return info;
}

}  // namespace sim
