// HOST_INFO: the description of the computer the job runs on, as the client sends it inside
// "init_data.xml" (element "host_info"): time zone, network identity, CPU, memory, disk,
// operating system, VirtualBox version, GPUs and OpenCL CPU platforms.
//
// A plain value record, copied by assignment; one thread at a time. Units: bytes for memory
// and disk, operations per second for the benchmarks, seconds for the time zone offset.
#ifndef HAVREL_LIB_HOSTINFO_H
#define HAVREL_LIB_HOSTINFO_H

#include <cstdio>

#include "coproc.h"

// Room for OpenCL CPU platforms; further "opencl_cpu_prop" elements are read and dropped.
constexpr int MAX_OPENCL_CPU_PLATFORMS = 4;

class HOST_INFO {
  public:
    int timezone;  // offset from UTC, seconds
    char domain_name[256];
    char spare_text[256];  // cleared; nothing reads or writes it
    char ip_addr[256];
    char host_cpid[64];
    int p_ncpus;
    char p_vendor[256];
    char p_model[256];
    char p_features[1024];  // lower case
    double p_fpops;
    double p_iops;
    double p_membw;
    double p_calculated;
    bool p_vm_extensions_disabled;
    double m_nbytes;
    double m_cache;
    double m_swap;
    double d_total;
    double d_free;
    char os_name[256];
    char os_version[256];
    char product_name[256];  // written only
    char mac_address[256];   // written only
    char virtualbox_version[256];
    COPROCS coprocs;
    int num_opencl_cpu_platforms;
    OPENCL_CPU_PROP opencl_cpu_prop[MAX_OPENCL_CPU_PLATFORMS];

    HOST_INFO();
    // Numbers and texts zero or empty, num_opencl_cpu_platforms 0. coprocs and the OpenCL
    // entries themselves are left as they are.
    void clear_host_info();
    // Reads the body of "host_info" (after its start tag) up to "/host_info". With
    // `benchmarks_only` only the benchmarks, p_vm_extensions_disabled and host_cpid are taken.
    // Negative benchmarks are stored as their absolute value; p_features in lower case.
    // 0, or ERR_XML_SYNTAX at end of input.
    int parse(XML_PARSER& xp, bool benchmarks_only = false);
    // The "host_info" element; returns 0.
    int write(MIOFILE& out, bool include_net_info, bool include_coprocs) const;
    // The "cpu_benchmarks" file: always 0.
    int parse_cpu_benchmarks(FILE* in);
    int write_cpu_benchmarks(FILE* out) const;
};

#endif
