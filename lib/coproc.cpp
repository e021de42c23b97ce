/*
 * Holds the host's coprocessor families twice: as a short list of common records with the CPU at
 * entry 0, and as full vendor records. parse fills a vendor record first and then adds a copy of
 * its common part to the list, so a later change to one does not reach the other. write_xml and
 * summary_string take vendor data from the full records, judged present by a non-zero count, and
 * write_xml turns to the list for the other families.
 */
#include "coproc.h"

#include <cstdio>
#include <cstring>

#include "error_numbers.h"
#include "miofile.h"
#include "parse.h"
#include "util.h"

COPROCS::COPROCS() { clear(); }

void COPROCS::clear() {
    for (COPROC& c : coprocs) c.clear();
    nvidia.clear();
    ati.clear();
    intel_gpu.clear();
    // Must be zero before add, which appends at n_rsc and would refuse the CPU entry if the list
    // were still full.
    n_rsc = 0;
    COPROC cpu;
    snprintf(cpu.type, sizeof(cpu.type), "CPU");
    add(cpu);
}

int COPROCS::add(const COPROC& c) {
    if (n_rsc >= MAX_RSC) return ERR_BUFFER_OVERFLOW;
    // Starts at 1 because entry 0 is the CPU. The room check comes first, so a full list reports
    // overflow even for a repeated type.
    for (int i = 1; i < n_rsc; i++) {
        if (!strcmp(c.type, coprocs[i].type)) return ERR_DUPLICATE;
    }
    coprocs[n_rsc++] = c;
    return 0;
}

int COPROCS::parse(XML_PARSER& xp) {
    clear();
    while (!xp.next_tag()) {
        if (!xp.last_was_tag) continue;
        if (xp.tag_is("/coprocs")) return 0;
        // Entries beyond the list's room are read and dropped (add refuses them).
        if (xp.tag_is("coproc_cuda")) {
            if (nvidia.parse(xp) == 0) {
                add(nvidia);
            } else {
                // A failed read can leave count already set, and write_xml would then emit the
                // half-read record.
                nvidia.clear();
            }
            continue;
        }
        if (xp.tag_is("coproc_ati")) {
            if (ati.parse(xp) == 0) {
                add(ati);
            } else {
                ati.clear();
            }
            continue;
        }
        if (xp.tag_is("coproc_intel_gpu")) {
            if (intel_gpu.parse(xp) == 0) {
                add(intel_gpu);
            } else {
                intel_gpu.clear();
            }
            continue;
        }
        if (xp.tag_is("coproc")) {
            COPROC cp;
            int retval = cp.parse(xp);
            if (retval) {
                if (xp.unexpected_items.allow()) {
                    fprintf(stderr, "failed to parse <coproc>: %d\n", retval);
                }
            } else {
                add(cp);
            }
            continue;
        }
    }
    return ERR_XML_SYNTAX;
}

void COPROCS::write_xml(MIOFILE& out, bool scheduler_rpc) const {
    out.printf("    <coprocs>\n");
    if (nvidia.count) nvidia.write_xml(out, scheduler_rpc);
    if (ati.count) ati.write_xml(out, scheduler_rpc);
    if (intel_gpu.count) intel_gpu.write_xml(out, scheduler_rpc);
    for (int i = 1; i < n_rsc; i++) {
        const char* type = coprocs[i].type;
        // The vendor families were written above with their full records.
        if (!strcmp(type, "CUDA") || !strcmp(type, "NVIDIA") || !strcmp(type, "ATI") ||
            !strcmp(type, "intel_gpu")) {
            continue;
        }
        coprocs[i].write_xml(out, scheduler_rpc);
    }
    out.printf("    </coprocs>\n");
}

// Appends with the bound of the whole buffer, like strlcat.
static void append_bounded(char* buf, int len, const char* text) {
    size_t used = strnlen(buf, static_cast<size_t>(len));
    // With len 10 and 7 characters held, snprintf gets 3 bytes: 2 more characters and the
    // terminator. With 9 held there is room for the terminator alone, so nothing is added.
    if (used + 1 >= static_cast<size_t>(len)) return;
    snprintf(buf + used, static_cast<size_t>(len) - used, "%s", text);
}

void COPROCS::summary_string(char* buf, int len) const {
    if (len <= 0) return;
    char group[1024];
    // The appends below need a terminated start; with no family present the result is an empty
    // string.
    buf[0] = 0;
    if (nvidia.count) {
        // totalGlobalMem is in bytes, so 4294967296 shows as 4096MB; the ATI record's localRAM is
        // already in megabytes.
        snprintf(group, sizeof(group), "[CUDA|%s|%d|%dMB|%d|%d]", nvidia.name, nvidia.count,
                 clamp_to_int(nvidia.totalGlobalMem / (1024 * 1024)), nvidia.drvVersion,
                 nvidia.opencl_prop.device_version_int);
        append_bounded(buf, len, group);
    }
    if (ati.count) {
        snprintf(group, sizeof(group), "[CAL|%s|%d|%dMB|%s|%d]", ati.name, ati.count, ati.localRAM,
                 ati.CALVersion, ati.opencl_prop.device_version_int);
        append_bounded(buf, len, group);
    }
    if (intel_gpu.count) {
        snprintf(group, sizeof(group), "[INTEL|%s|%d|%dMB|%s|%d]", intel_gpu.name, intel_gpu.count,
                 clamp_to_int(static_cast<double>(intel_gpu.opencl_prop.global_mem_size) / (1024 * 1024)),
                 intel_gpu.version, intel_gpu.opencl_prop.device_version_int);
        append_bounded(buf, len, group);
    }
}
