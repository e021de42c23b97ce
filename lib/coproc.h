// COPROCS: the host's coprocessors inside the host description (element "coprocs"): the
// list of families the scheduler sees (entry 0 always the CPU) and the full NVIDIA, ATI and
// Intel descriptions. Including this header gives every coprocessor record.
//
// A plain value record, copied by assignment; one thread at a time. A family is present when
// its count is non-zero.
#ifndef HAVREL_LIB_COPROC_H
#define HAVREL_LIB_COPROC_H

#include "coproc_gpu.h"

struct COPROCS {
    int n_rsc;  // entries used in `coprocs`, the CPU entry included
    COPROC coprocs[MAX_RSC];
    COPROC_NVIDIA nvidia;
    COPROC_ATI ati;
    COPROC_INTEL intel_gpu;

    // The vendor records cleared, family counts 0, one CPU entry.
    COPROCS();
    // Every entry and vendor record cleared, then the CPU entry added again.
    void clear();
    // Appends a copy: ERR_BUFFER_OVERFLOW when 8 entries are held, ERR_DUPLICATE when an
    // entry other than the CPU has the same type; else 0.
    int add(const COPROC& c);
    // Reads until "/coprocs": vendor records (a failed one is cleared and left out) and
    // generic "coproc" elements (a failed one is reported on stderr and left out); at most 8
    // entries are kept. 0, or ERR_XML_SYNTAX at end of input.
    int parse(XML_PARSER& xp);
    // "    <coprocs>": the present vendor families, then each other entry as a generic
    // "coproc".
    void write_xml(MIOFILE& out, bool scheduler_rpc = false) const;
    // "[CUDA|...][CAL|...][INTEL|...]" for the present families, into buf (capacity len).
    void summary_string(char* buf, int len) const;

    bool have_nvidia() const { return nvidia.count > 0; }
    bool have_ati() const { return ati.count > 0; }
    bool have_intel_gpu() const { return intel_gpu.count > 0; }
};

#endif
