// The vendor GPU records: NVIDIA ("coproc_cuda"), AMD/ATI ("coproc_ati") and Intel
// ("coproc_intel_gpu"). Each is a COPROC followed by the vendor's own fields, named after
// their XML elements.
//
// Plain value records, copied by assignment; one thread at a time. parse is called when the
// parser's current tag is the element's start tag and reads up to and including its end tag;
// 0, ERR_XML_SYNTAX at end of input, or the error of the nested OpenCL reader. After reading,
// a missing peak_flops is estimated (set_peak_flops) and a missing available_ram derived.
#ifndef HAVREL_LIB_COPROC_GPU_H
#define HAVREL_LIB_COPROC_GPU_H

#include "coproc_device.h"

struct COPROC_NVIDIA : public COPROC {
    int cudaVersion;  // CUDA version * 1000 (5000 for 5.0)
    int drvVersion;   // packed: major above bit 16, minor in bits 8-15, release in bits 0-7
    char name[256];
    double totalGlobalMem;  // bytes
    double sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    double memPitch;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int clockRate;  // kHz
    double totalConstMem;
    int major;  // compute capability
    int minor;
    double textureAlignment;
    int deviceOverlap;
    int multiProcessorCount;

    COPROC_NVIDIA() { clear(); }
    // COPROC::clear, type "NVIDIA", estimated_delay -1, every vendor field zero or empty.
    void clear();
    int parse(XML_PARSER& xp);
    // Without `scheduler_rpc` one "pci_info" block per device (the first `count` entries).
    void write_xml(MIOFILE& out, bool scheduler_rpc = false) const;
    // From the clock rate and multiprocessors, else the OpenCL figures, else 5e10.
    void set_peak_flops();
    // "<name> (driver version ..., CUDA version ..., compute capability ..., ...)"
    void description(char* buf, int buflen) const;
    // A fixed invented device, for tests.
    void fake(int driver_version, double ram, double avail_ram, int n);
};

struct COPROC_ATI : public COPROC {
    char name[256];
    char CALVersion[50];  // "1.4.3"
    int cal_version_num;  // major * 10000000 + minor * 10000 + release
    bool atirt_detected;
    bool amdrt_detected;
    // The 21 device attributes; those without an element are not exchanged.
    int attribs_size;
    int target;
    int localRAM;  // MB
    int uncachedRemoteRAM;
    int cachedRemoteRAM;
    int engineClock;  // MHz
    int memoryClock;
    int wavefrontSize;
    int numberOfSIMD;
    int doublePrecision;  // 0 or 1
    int localDataShare;
    int globalDataShare;
    int globalGPR;
    int computeShader;
    int memExport;
    int pitch_alignment;
    int surface_alignment;
    int numberOfUAVs;
    int maxResource1DWidth;
    int maxResource2DWidth;
    int maxResource2DHeight;

    COPROC_ATI() { clear(); }
    // COPROC::clear, type "ATI", estimated_delay -1, every vendor field zero or empty.
    void clear();
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out, bool scheduler_rpc = false) const;
    // From SIMDs, wavefront size and engine clock, else the OpenCL figures, else 5e10.
    void set_peak_flops();
    // "<name> (CAL version ..., ...MB, ...MB available, ... GFLOPS peak)"
    void description(char* buf, int buflen) const;
    void fake(double ram, double avail, int n);
};

struct COPROC_INTEL : public COPROC {
    char name[256];
    char version[50];

    COPROC_INTEL() { clear(); }
    // COPROC::clear, type "intel_gpu", estimated_delay -1, name and version empty.
    void clear();
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out, bool scheduler_rpc = false) const;
    // From the OpenCL figures, else 4.5e10.
    void set_peak_flops();
    void fake(double ram, double avail, int n);
};

#endif
