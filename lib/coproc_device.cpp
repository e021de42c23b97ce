/*
 * Reads, writes and clears the generic coprocessor record, its PCI position and the coprocessor
 * request, and maps family numbers to names and back. The readers share one pattern: reset the
 * fields, take tags until the closing one, and report ERR_XML_SYNTAX if the input ends before it.
 * A missing type is detected at the closing tag, since the elements may come in any order. The
 * vendor records build on clear_for_type and write_request.
 */
#include "coproc_device.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "error_numbers.h"
#include "miofile.h"
#include "parse.h"

// clear overwrites the whole object with zero bytes, so a member that manages its own state, such
// as a std::string, must not be added; this stops the build if one is.
static_assert(std::is_trivially_copyable<COPROC>::value, "plain record");

const char* proc_type_name_xml(int type) {
    switch (type) {
        case PROC_TYPE_CPU:
            return "CPU";
        case PROC_TYPE_NVIDIA_GPU:
            return "NVIDIA";
        case PROC_TYPE_AMD_GPU:
            return "ATI";
        case PROC_TYPE_INTEL_GPU:
            return "intel_gpu";
    }
    return "unknown";
}

const char* proc_type_name(int type) {
    switch (type) {
        case PROC_TYPE_CPU:
            return "CPU";
        case PROC_TYPE_NVIDIA_GPU:
            return "NVIDIA GPU";
        case PROC_TYPE_AMD_GPU:
            return "AMD/ATI GPU";
        case PROC_TYPE_INTEL_GPU:
            return "Intel GPU";
    }
    return "unknown";
}

int coproc_type_name_to_num(const char* name) {
    // Reverses proc_type_name_xml for the GPU families. CUDA is a second name for the same number,
    // so it comes back as NVIDIA; CPU has no mapping here.
    if (!strcmp(name, "CUDA") || !strcmp(name, "NVIDIA")) return PROC_TYPE_NVIDIA_GPU;
    if (!strcmp(name, "ATI")) return PROC_TYPE_AMD_GPU;
    if (!strcmp(name, "intel_gpu")) return PROC_TYPE_INTEL_GPU;
    return -1;
}

void PCI_INFO::clear() {
    present = false;
    bus_id = 0;
    device_id = 0;
    domain_id = 0;
}

int PCI_INFO::parse(XML_PARSER& xp) {
    clear();
    while (!xp.next_tag()) {
        if (!xp.last_was_tag) continue;
        if (xp.tag_is("/pci_info")) return 0;
        if (xp.parse_int("bus_id", bus_id)) continue;
        if (xp.parse_int("device_id", device_id)) continue;
        if (xp.parse_int("domain_id", domain_id)) continue;
    }
    return ERR_XML_SYNTAX;
}

void PCI_INFO::write(MIOFILE& out) const {
    out.printf(
        "<pci_info>\n"
        "   <bus_id>%d</bus_id>\n"
        "   <device_id>%d</device_id>\n"
        "   <domain_id>%d</domain_id>\n"
        "</pci_info>\n",
        bus_id, device_id, domain_id);
}

void COPROC::clear() {
    // The size is that of COPROC even when called on a vendor record, so the vendor's own fields
    // stay untouched and its own clear must reset them.
    memset(static_cast<void*>(this), 0, sizeof(*this));
    for (bool& r : running_graphics_app) r = true;
}

void COPROC::clear_for_type(const char* type_name) {
    COPROC::clear();
    snprintf(type, sizeof(type), "%s", type_name);
    // Vendor records thus start at -1, where a plain cleared COPROC has 0.
    estimated_delay = -1;
}

int COPROC::parse(XML_PARSER& xp) {
    char buf[1024];
    clear();
    // Default numbering for a record without device_nums. A shorter list replaces only the front:
    // "5 7" gives 5, 7, 2, 3 and so on.
    for (int i = 0; i < MAX_COPROC_INSTANCES; i++) device_nums[i] = i;
    while (!xp.next_tag()) {
        if (!xp.last_was_tag) continue;
        if (xp.tag_is("/coproc")) return type[0] ? 0 : ERR_XML_SYNTAX;
        if (xp.parse_str("type", type, sizeof(type))) continue;
        if (xp.parse_int("count", count)) continue;
        if (xp.parse_double("peak_flops", peak_flops)) continue;
        if (xp.parse_str("device_nums", buf, sizeof(buf))) {
            // A blank-separated list; atoi of each, at most one per instance.
            int n = 0;
            const char* p = buf;
            while (n < MAX_COPROC_INSTANCES) {
                device_nums[n++] = atoi(p);
                p = strchr(p, ' ');
                if (!p) break;
                p++;
            }
            continue;
        }
    }
    return ERR_XML_SYNTAX;
}

void COPROC::write_request(MIOFILE& out) const {
    out.printf(
        "   <req_secs>%f</req_secs>\n"
        "   <req_instances>%f</req_instances>\n"
        "   <estimated_delay>%f</estimated_delay>\n",
        req_secs, req_instances, estimated_delay);
}

void COPROC::write_xml(MIOFILE& out, bool scheduler_rpc) const {
    // peak_flops and device_nums, which parse accepts, are not written here, so they do not
    // survive a write followed by a read.
    out.printf(
        "<coproc>\n"
        "   <type>%s</type>\n"
        "   <count>%d</count>\n",
        type, count);
    if (scheduler_rpc) write_request(out);
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl", false);
    out.printf("</coproc>\n");
}

int COPROC_REQ::parse(XML_PARSER& xp) {
    type[0] = 0;
    count = 0;
    while (!xp.next_tag()) {
        if (!xp.last_was_tag) continue;
        if (xp.tag_is("/coproc")) return type[0] ? 0 : ERR_XML_SYNTAX;
        if (xp.parse_str("type", type, sizeof(type))) continue;
        if (xp.parse_double("count", count)) continue;
    }
    return ERR_XML_SYNTAX;
}
