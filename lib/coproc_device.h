// One coprocessor family as the scheduler sees it (COPROC, the generic element "coproc" and
// the common part of the vendor records), its PCI position (PCI_INFO), a coprocessor request
// (COPROC_REQ), and the family numbers and names.
//
// Plain value records, copied by assignment; one thread at a time. Readers are called when
// the parser's current tag is the element's start tag and read up to and including its end
// tag; unknown elements are passed over item by item. Results: 0 or ERR_XML_SYNTAX.
#ifndef HAVREL_LIB_COPROC_DEVICE_H
#define HAVREL_LIB_COPROC_DEVICE_H

#include "opencl_info.h"

// Devices of one family, and entries of COPROCS::coprocs.
constexpr int MAX_COPROC_INSTANCES = 64;
constexpr int MAX_RSC = 8;

// Family numbers.
constexpr int PROC_TYPE_CPU = 0;
constexpr int PROC_TYPE_NVIDIA_GPU = 1;
constexpr int PROC_TYPE_AMD_GPU = 2;
constexpr int PROC_TYPE_INTEL_GPU = 3;
constexpr int NPROC_TYPES = 4;

// "CPU", "NVIDIA", "ATI", "intel_gpu"; "unknown" for any other number.
const char* proc_type_name_xml(int type);
// "CPU", "NVIDIA GPU", "AMD/ATI GPU", "Intel GPU"; "unknown" for any other number.
const char* proc_type_name(int type);
// "CUDA" and "NVIDIA" -> 1, "ATI" -> 2, "intel_gpu" -> 3; anything else -1.
int coproc_type_name_to_num(const char* name);

struct PCI_INFO {
    bool present;  // nothing in this system sets it
    int bus_id;
    int device_id;
    int domain_id;

    PCI_INFO() { clear(); }
    void clear();
    // Clears the record, then reads until "/pci_info".
    int parse(XML_PARSER& xp);
    // "<pci_info>" block with bus, device and domain ids.
    void write(MIOFILE& out) const;
};

struct COPROC {
    char type[256];     // "CPU", "NVIDIA", "ATI", "intel_gpu" or another family name
    int count;          // number of devices
    double peak_flops;  // of one device
    double usage;       // cleared; not otherwise used here
    bool have_cuda;
    bool have_cal;
    bool have_opencl;
    double available_ram;      // bytes
    bool specified_in_config;  // cleared; not otherwise used here
    double req_secs;           // request values, written only with the scheduler flag
    double req_instances;
    double estimated_delay;
    // Per-instance bookkeeping of the client: cleared (running_graphics_app to true), never
    // read or written here.
    int device_num;
    int opencl_device_count;
    int opencl_device_indexes[MAX_COPROC_INSTANCES];
    bool running_graphics_app[MAX_COPROC_INSTANCES];
    double last_print_time;
    int device_nums[MAX_COPROC_INSTANCES];         // device numbers of the instances
    PCI_INFO pci_info;                             // the device's own position (cleared)
    PCI_INFO pci_info_list[MAX_COPROC_INSTANCES];  // positions of the instances, as read
    OPENCL_DEVICE_PROP opencl_prop;                // "coproc_opencl"

    COPROC() { clear(); }
    // Empty type, zero numbers, false flags, zeroed PCI and OpenCL records,
    // running_graphics_app all true.
    void clear();
    // Generic "coproc" element: clears, numbers the instances 0..63, reads until "/coproc".
    // ERR_XML_SYNTAX when no type was read or the input ends first.
    int parse(XML_PARSER& xp);
    // "<coproc>" with type and count; the request lines with `scheduler_rpc`; the OpenCL
    // block when have_opencl is set.
    void write_xml(MIOFILE& out, bool scheduler_rpc = false) const;
    // The three request lines (req_secs, req_instances, estimated_delay).
    void write_request(MIOFILE& out) const;
    // Clears the type-independent part and sets the type, estimated_delay -1 (used by the
    // vendor records' clear).
    void clear_for_type(const char* type_name);
};

struct COPROC_REQ {
    char type[256];
    double count;

    COPROC_REQ() : type{}, count(0) {}
    // Until "/coproc": 0 when a type was read, else ERR_XML_SYNTAX.
    int parse(XML_PARSER& xp);
};

#endif
