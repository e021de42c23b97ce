// OpenCL descriptions inside the host description: one device (OPENCL_DEVICE_PROP, element
// "coproc_opencl" inside a GPU record, "opencl_cpu_info" inside a CPU platform) and one CPU
// platform (OPENCL_CPU_PROP, element "opencl_cpu_prop").
//
// Plain value records, copied by assignment; one thread at a time. Readers are called when
// the parser's current tag is the element's start tag and read up to and including its end
// tag; they return 0 or ERR_XML_SYNTAX when the input ends first. Writers print through a
// MIOFILE and write text fields as they are, without escaping.
#ifndef HAVREL_LIB_OPENCL_INFO_H
#define HAVREL_LIB_OPENCL_INFO_H

#include <cstdint>

class MIOFILE;
class XML_PARSER;

struct OPENCL_DEVICE_PROP {
    std::uint32_t device_handle;  // opaque; never read, written or used here (zero)
    char name[256];
    char vendor[256];
    std::uint32_t vendor_id;
    std::uint32_t available;  // non-zero when available; written as 0 or 1
    std::uint64_t half_fp_config;
    std::uint64_t single_fp_config;
    std::uint64_t double_fp_config;
    std::uint32_t endian_little;  // written as 0 or 1
    std::uint64_t execution_capabilities;
    char extensions[1024];
    std::uint64_t global_mem_size;      // bytes
    std::uint64_t local_mem_size;       // bytes
    std::uint32_t max_clock_frequency;  // MHz
    std::uint32_t max_compute_units;
    char opencl_platform_version[64];
    char opencl_device_version[64];  // "OpenCL %d.%d ..."
    int device_version_int;          // major * 100 + minor, computed after reading
    int opencl_driver_revision;      // computed after reading
    char opencl_driver_version[32];
    int device_num;               // number of the device within its family
    double peak_flops;            // the device's own figure
    int is_used;                  // 0 ignored by configuration, 1 not used, 2 used
    double opencl_available_ram;  // bytes
    int opencl_device_index;

    OPENCL_DEVICE_PROP() { clear(); }
    // Zeroes every field.
    void clear();
    // Reads fields until `end_tag` (e.g. "/coproc_opencl"). The record is not cleared first.
    // Afterwards computes device_version_int and opencl_driver_revision.
    int parse(XML_PARSER& xp, const char* end_tag);
    // "   <tag>" ... "   </tag>"; `with_usage` adds is_used, device_num, peak_flops,
    // opencl_available_ram and opencl_device_index.
    void write_xml(MIOFILE& out, const char* tag, bool with_usage) const;
    // From "OpenCL %d.%d": 0, or ERR_NOT_FOUND with device_version_int unchanged.
    int get_device_version_int();
    // From the number after the last "(" of the device version: floor(n * 100 + 0.5), else 0.
    // Stores it in opencl_driver_revision and returns it.
    int get_opencl_driver_revision();
    // "OpenCL: <family> <device_num>[ (ignored by config)| (not used)]: <name> (driver
    // version ..., ... GFLOPS peak)" into buf (at most buflen - 1 bytes).
    void description(char* buf, int buflen, const char* type) const;
};

struct OPENCL_CPU_PROP {
    char platform_vendor[256];
    OPENCL_DEVICE_PROP opencl_prop;  // element "opencl_cpu_info"

    OPENCL_CPU_PROP() { clear(); }
    void clear();
    // Until "/opencl_cpu_prop": 0 when a platform vendor was read, else ERR_XML_SYNTAX; the
    // device reader's error is returned as it is.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out) const;
    // "OpenCL CPU: <name> (OpenCL driver vendor: ..., driver version ..., device version ...)"
    void description(char* buf, int buflen) const;
};

#endif
