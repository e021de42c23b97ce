/*
 * Reads, writes and fabricates the NVIDIA, ATI and Intel coprocessor records. Each parse clears
 * its record, offers a tag to parse_common for the shared fields and then tries its own. At the
 * closing tag, when all inputs have been seen, it fills in peak speed and available memory if the
 * element gave none. set_peak_flops works from the vendor's own figures where there are any, then
 * from the OpenCL description, then from a fixed default, so it leaves a positive value. The fake
 * methods fill a record without hardware and end with the same estimate.
 */
#include "coproc_gpu.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "error_numbers.h"
#include "miofile.h"
#include "parse.h"
#include "util.h"

// The fields every vendor record reads the same way, its OpenCL description included.
// 1 when the tag was one of them, 0 when not, or the OpenCL reader's error.
static int parse_common(XML_PARSER& xp, COPROC& c) {
    // Callers tell the results apart by sign: a negative one ends their parse, 1 moves on to the
    // next tag, and 0 lets them try their own fields.
    if (xp.parse_int("count", c.count)) return 1;
    if (xp.parse_double("peak_flops", c.peak_flops)) return 1;
    if (xp.parse_bool("have_opencl", c.have_opencl)) return 1;
    if (xp.parse_double("available_ram", c.available_ram)) return 1;
    if (xp.parse_double("req_secs", c.req_secs)) return 1;
    if (xp.parse_double("req_instances", c.req_instances)) return 1;
    if (xp.parse_double("estimated_delay", c.estimated_delay)) return 1;
    if (xp.tag_is("coproc_opencl")) {
        int retval = c.opencl_prop.parse(xp, "/coproc_opencl");
        // The nested reader's 0 means success and must become 1 here, or the caller would go on
        // matching its own fields against a tag already consumed.
        return retval ? retval : 1;
    }
    return 0;
}

// "512 512 64": the first number, then one after each of the next two blanks, each only when
// that blank is there.
static void parse_three(const char* text, int* v) {
    // Entries with no number in the text keep their old value, which is zero after the caller's
    // clear: "512 64" gives 512, 64, 0.
    v[0] = atoi(text);
    const char* p = strchr(text, ' ');
    if (!p) return;
    v[1] = atoi(p + 1);
    p = strchr(p + 1, ' ');
    if (!p) return;
    v[2] = atoi(p + 1);
}

// Clock and unit counts come from drivers as 32-bit values, and the client multiplies them
// in 32-bit unsigned arithmetic; the result is kept identical to the client's figure.
static double opencl_peak(const OPENCL_DEVICE_PROP& p, std::uint32_t flops_per_unit_clock) {
    // A product above 4294967295 wraps; the scaling by 1e6 follows in double. 20 units at 1000 MHz
    // with 16 flops per unit and clock give 320000, so 3.2e11.
    std::uint32_t product = p.max_compute_units * p.max_clock_frequency * flops_per_unit_clock;
    return product * 1e6;
}

static void set_instances(COPROC& c, int n, double avail_ram) {
    c.count = n;
    c.available_ram = avail_ram;
    // count keeps n even above 64, but the device number array has room for 64, so the loop has
    // both bounds.
    for (int i = 0; i < n && i < MAX_COPROC_INSTANCES; i++) c.device_nums[i] = i;
}

// --- NVIDIA ------------------------------------------------------------------------------

void COPROC_NVIDIA::clear() {
    // Resets the common part and sets the type. It does not reach the fields declared by this
    // record, so a new one needs its own line below.
    clear_for_type("NVIDIA");
    cudaVersion = 0;
    drvVersion = 0;
    name[0] = 0;
    totalGlobalMem = 0;
    sharedMemPerBlock = 0;
    regsPerBlock = 0;
    warpSize = 0;
    memPitch = 0;
    maxThreadsPerBlock = 0;
    for (int i = 0; i < 3; i++) maxThreadsDim[i] = maxGridSize[i] = 0;
    clockRate = 0;
    totalConstMem = 0;
    major = 0;
    minor = 0;
    textureAlignment = 0;
    deviceOverlap = 0;
    multiProcessorCount = 0;
}

int COPROC_NVIDIA::parse(XML_PARSER& xp) {
    char buf[256];
    // Number of PCI blocks stored so far and the index of the next one. It is kept apart from
    // count, which may come later in the element or not at all.
    int n_pci = 0;
    clear();
    while (!xp.next_tag()) {
        if (!xp.last_was_tag) continue;
        if (xp.tag_is("/coproc_cuda")) {
            // Left to the closing tag because the estimate needs clockRate, major,
            // multiProcessorCount or the OpenCL fields, which may come in any order. A peak_flops
            // given as 0 counts as absent too.
            if (!peak_flops) set_peak_flops();
            if (!available_ram) available_ram = totalGlobalMem;
            return 0;
        }
        int common = parse_common(xp, *this);
        if (common < 0) return common;
        if (common) continue;
        if (xp.parse_bool("have_cuda", have_cuda)) continue;
        if (xp.parse_int("cudaVersion", cudaVersion)) continue;
        if (xp.parse_int("drvVersion", drvVersion)) continue;
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_double("totalGlobalMem", totalGlobalMem)) continue;
        if (xp.parse_double("sharedMemPerBlock", sharedMemPerBlock)) continue;
        if (xp.parse_int("regsPerBlock", regsPerBlock)) continue;
        if (xp.parse_int("warpSize", warpSize)) continue;
        if (xp.parse_double("memPitch", memPitch)) continue;
        if (xp.parse_int("maxThreadsPerBlock", maxThreadsPerBlock)) continue;
        if (xp.parse_str("maxThreadsDim", buf, sizeof(buf))) {
            parse_three(buf, maxThreadsDim);
            continue;
        }
        if (xp.parse_str("maxGridSize", buf, sizeof(buf))) {
            parse_three(buf, maxGridSize);
            continue;
        }
        if (xp.parse_int("clockRate", clockRate)) continue;
        if (xp.parse_double("totalConstMem", totalConstMem)) continue;
        if (xp.parse_int("major", major)) continue;
        if (xp.parse_int("minor", minor)) continue;
        if (xp.parse_double("textureAlignment", textureAlignment)) continue;
        if (xp.parse_int("deviceOverlap", deviceOverlap)) continue;
        if (xp.parse_int("multiProcessorCount", multiProcessorCount)) continue;
        if (xp.tag_is("pci_info")) {
            // Blocks past the 64th are still read, into this throwaway record, so that the parser
            // moves beyond their end tags without writing outside the list.
            PCI_INFO dropped;
            PCI_INFO& target = n_pci < MAX_COPROC_INSTANCES ? pci_info_list[n_pci] : dropped;
            if (target.parse(xp) == 0 && n_pci < MAX_COPROC_INSTANCES) n_pci++;
            continue;
        }
    }
    return ERR_XML_SYNTAX;
}

void COPROC_NVIDIA::write_xml(MIOFILE& out, bool scheduler_rpc) const {
    out.printf(
        "<coproc_cuda>\n"
        "   <count>%d</count>\n"
        "   <name>%s</name>\n"
        "   <available_ram>%f</available_ram>\n"
        "   <have_cuda>%d</have_cuda>\n"
        "   <have_opencl>%d</have_opencl>\n",
        count, name, available_ram, have_cuda ? 1 : 0, have_opencl ? 1 : 0);
    if (scheduler_rpc) write_request(out);
    out.printf(
        "   <peak_flops>%f</peak_flops>\n"
        "   <cudaVersion>%d</cudaVersion>\n"
        "   <drvVersion>%d</drvVersion>\n"
        "   <totalGlobalMem>%f</totalGlobalMem>\n"
        "   <sharedMemPerBlock>%f</sharedMemPerBlock>\n"
        "   <regsPerBlock>%d</regsPerBlock>\n"
        "   <warpSize>%d</warpSize>\n"
        "   <memPitch>%f</memPitch>\n"
        "   <maxThreadsPerBlock>%d</maxThreadsPerBlock>\n"
        "   <maxThreadsDim>%d %d %d</maxThreadsDim>\n"
        "   <maxGridSize>%d %d %d</maxGridSize>\n"
        "   <clockRate>%d</clockRate>\n"
        "   <totalConstMem>%f</totalConstMem>\n"
        "   <major>%d</major>\n"
        "   <minor>%d</minor>\n"
        "   <textureAlignment>%f</textureAlignment>\n"
        "   <deviceOverlap>%d</deviceOverlap>\n"
        "   <multiProcessorCount>%d</multiProcessorCount>\n",
        peak_flops, cudaVersion, drvVersion, totalGlobalMem, sharedMemPerBlock, regsPerBlock,
        warpSize, memPitch, maxThreadsPerBlock, maxThreadsDim[0], maxThreadsDim[1],
        maxThreadsDim[2], maxGridSize[0], maxGridSize[1], maxGridSize[2], clockRate, totalConstMem,
        major, minor, textureAlignment, deviceOverlap, multiProcessorCount);
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl", false);
    // PCI positions go into the full form but not into a scheduler request. The number written
    // follows count, not the number of blocks read, so positions that were not read appear as
    // zeros.
    if (!scheduler_rpc) {
        // A count above the list's room must not read past it.
        int n = count < MAX_COPROC_INSTANCES ? count : MAX_COPROC_INSTANCES;
        for (int i = 0; i < n; i++) pci_info_list[i].write(out);
    }
    out.printf("</coproc_cuda>\n");
}

void COPROC_NVIDIA::set_peak_flops() {
    double x = 0;
    if (clockRate) {
        int flops_per_clock, cores_per_proc;
        // major and minor, the compute capability, choose both factors. minor matters only when
        // major is 2: 2.0 gives 32 cores and 2.1 gives 48. A major above 3, or 0 because none was
        // read, takes the default.
        switch (major) {
            case 1:
                flops_per_clock = 3;
                cores_per_proc = 8;
                break;
            case 2:
                flops_per_clock = 2;
                cores_per_proc = minor ? 48 : 32;
                break;
            case 3:
                flops_per_clock = 2;
                cores_per_proc = 192;
                break;
            default:
                flops_per_clock = 2;
                cores_per_proc = 128;
                break;
        }
        // clockRate is in kHz, hence the 1000. The cast comes first so that the whole product is
        // computed in double and cannot overflow int. For the device made by fake: 1250000 * 1000
        // * 14 * 8 * 3 = 4.2e11, or 420 GFLOPS.
        x = static_cast<double>(clockRate) * 1000 * multiProcessorCount * cores_per_proc *
            flops_per_clock;
    } else if (opencl_prop.max_compute_units) {
        x = opencl_peak(opencl_prop, 16);
    }
    // Also catches a zero product, for instance when a clock rate was read but multiProcessorCount
    // was not; OpenCL is not tried in that case.
    peak_flops = x > 0 ? x : 5e10;
}

void COPROC_NVIDIA::description(char* buf, int buflen) const {
    // A negative length would turn into a huge size_t in the snprintf below.
    if (buflen <= 0) return;
    char vers[256], cuda_vers[256];
    if (drvVersion) {
        // The version is packed into one integer, eight bits for each of the two lower parts:
        // 66051, which is 0x010203, prints as 1.2.3.
        snprintf(vers, sizeof(vers), "%d.%d.%d", drvVersion >> 16, (drvVersion >> 8) & 0xff,
                 drvVersion & 0xff);
    } else {
        snprintf(vers, sizeof(vers), "unknown");
    }
    if (cudaVersion) {
        // Thousands, then tens: 11020 prints as 11.2 and 5000 as 5.0; the last digit is dropped.
        snprintf(cuda_vers, sizeof(cuda_vers), "%d.%d", cudaVersion / 1000,
                 (cudaVersion % 1000) / 10);
    } else {
        snprintf(cuda_vers, sizeof(cuda_vers), "unknown");
    }
    snprintf(buf, static_cast<size_t>(buflen),
             "%s (driver version %s, CUDA version %s, compute capability %d.%d, %.0fMB, %.0fMB "
             "available, %.0f GFLOPS peak)",
             name, vers, cuda_vers, major, minor, totalGlobalMem / (1024. * 1024.),
             available_ram / (1024. * 1024.), peak_flops / 1e9);
}

void COPROC_NVIDIA::fake(int driver_version, double ram, double avail_ram, int n) {
    // Starts from a cleared record so that fields not set here, such as deviceOverlap and the PCI
    // positions, are zero rather than left over from earlier use.
    clear();
    snprintf(name, sizeof(name), "Fake NVIDIA GPU");
    drvVersion = driver_version;
    totalGlobalMem = ram;
    cudaVersion = 5000;
    have_cuda = true;
    have_opencl = true;
    sharedMemPerBlock = 100;
    regsPerBlock = 8;
    warpSize = 10;
    memPitch = 10;
    maxThreadsPerBlock = 20;
    for (int i = 0; i < 3; i++) maxThreadsDim[i] = 2;
    for (int i = 0; i < 3; i++) maxGridSize[i] = 10;
    clockRate = 1250000;
    totalConstMem = 10;
    major = 1;
    minor = 2;
    textureAlignment = 1000;
    multiProcessorCount = 14;
    snprintf(opencl_prop.opencl_device_version, sizeof(opencl_prop.opencl_device_version),
             "OpenCL 3.17");
    opencl_prop.device_version_int = 317;
    set_instances(*this, n, avail_ram);
    // Comes last because it reads clockRate, major and multiProcessorCount, which are set above.
    set_peak_flops();
}

// --- ATI ---------------------------------------------------------------------------------

void COPROC_ATI::clear() {
    clear_for_type("ATI");
    name[0] = 0;
    CALVersion[0] = 0;
    cal_version_num = 0;
    atirt_detected = false;
    amdrt_detected = false;
    // Resets the integer attributes through one list. The assertion below checks the length of
    // this list, not that it names every member, so a new attribute must be added here by hand and
    // the 21 raised.
    int* attribs[] = {
        &attribs_size,       &target,          &localRAM,           &uncachedRemoteRAM,
        &cachedRemoteRAM,    &engineClock,     &memoryClock,        &wavefrontSize,
        &numberOfSIMD,       &doublePrecision, &localDataShare,     &globalDataShare,
        &globalGPR,          &computeShader,   &memExport,          &pitch_alignment,
        &surface_alignment,  &numberOfUAVs,    &maxResource1DWidth, &maxResource2DWidth,
        &maxResource2DHeight};
    static_assert(sizeof(attribs) / sizeof(attribs[0]) == 21, "21 device attributes");
    for (int* a : attribs) *a = 0;
}

int COPROC_ATI::parse(XML_PARSER& xp) {
    struct INT_ATTRIB {
        const char* tag;
        // A pointer to member pairs each tag with the field it fills, so one loop in parse serves
        // all 13 plain integers. A new one needs a row here, and its own place in clear and
        // write_xml.
        int COPROC_ATI::*field;
    };
    static const INT_ATTRIB attribs[] = {
        {"target", &COPROC_ATI::target},
        {"localRAM", &COPROC_ATI::localRAM},
        {"uncachedRemoteRAM", &COPROC_ATI::uncachedRemoteRAM},
        {"cachedRemoteRAM", &COPROC_ATI::cachedRemoteRAM},
        {"engineClock", &COPROC_ATI::engineClock},
        {"memoryClock", &COPROC_ATI::memoryClock},
        {"wavefrontSize", &COPROC_ATI::wavefrontSize},
        {"numberOfSIMD", &COPROC_ATI::numberOfSIMD},
        {"pitch_alignment", &COPROC_ATI::pitch_alignment},
        {"surface_alignment", &COPROC_ATI::surface_alignment},
        {"maxResource1DWidth", &COPROC_ATI::maxResource1DWidth},
        {"maxResource2DWidth", &COPROC_ATI::maxResource2DWidth},
        {"maxResource2DHeight", &COPROC_ATI::maxResource2DHeight},
    };
    clear();
    while (!xp.next_tag()) {
        if (!xp.last_was_tag) continue;
        if (xp.tag_is("/coproc_ati")) {
            int maj, min, rel;
            // All three parts are required: "1.4" converts only two, and cal_version_num then
            // keeps the 0 from clear.
            if (CALVersion[0] && sscanf(CALVersion, "%d.%d.%d", &maj, &min, &rel) == 3) {
                // In 64 bits: the parts are the client's text and may be anything; a number
                // int cannot hold is no version.
                long long v = 10000000LL * maj + 10000LL * min + rel;
                // 1.4.3 gives 10040003. 300.0.0 gives 3000000000, which is above the int limit, so
                // the number stays 0 while the text in CALVersion is kept.
                if (v >= 0 && v <= 2147483647LL) cal_version_num = static_cast<int>(v);
            }
            if (!peak_flops) set_peak_flops();
            // localRAM is in megabytes and available_ram in bytes. The constant is a double, so
            // 4096 becomes 4294967296 without overflowing int.
            if (!available_ram) available_ram = localRAM * 1048576.;
            return 0;
        }
        int common = parse_common(xp, *this);
        if (common < 0) return common;
        if (common) continue;
        if (xp.parse_bool("have_cal", have_cal)) continue;
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("CALVersion", CALVersion, sizeof(CALVersion))) continue;
        if (xp.parse_bool("amdrt_detected", amdrt_detected)) continue;
        if (xp.parse_bool("atirt_detected", atirt_detected)) continue;
        // A continue inside the inner loop would only move to the next attribute, so the match is
        // carried out of it in this flag.
        bool matched = false;
        for (const INT_ATTRIB& a : attribs) {
            if (xp.parse_int(a.tag, this->*a.field)) {
                matched = true;
                break;
            }
        }
        if (matched) continue;
        int n;
        if (xp.parse_int("doublePrecision", n)) {
            // Any non-zero value is stored as 1, which is why this attribute is not in the table
            // above.
            doublePrecision = n ? 1 : 0;
            continue;
        }
    }
    return ERR_XML_SYNTAX;
}

void COPROC_ATI::write_xml(MIOFILE& out, bool scheduler_rpc) const {
    out.printf(
        "<coproc_ati>\n"
        "   <count>%d</count>\n"
        "   <name>%s</name>\n"
        "   <available_ram>%f</available_ram>\n"
        "   <have_cal>%d</have_cal>\n"
        "   <have_opencl>%d</have_opencl>\n",
        count, name, available_ram, have_cal ? 1 : 0, have_opencl ? 1 : 0);
    if (scheduler_rpc) write_request(out);
    out.printf(
        "   <peak_flops>%f</peak_flops>\n"
        "   <CALVersion>%s</CALVersion>\n"
        "   <target>%d</target>\n"
        "   <localRAM>%d</localRAM>\n"
        "   <uncachedRemoteRAM>%d</uncachedRemoteRAM>\n"
        "   <cachedRemoteRAM>%d</cachedRemoteRAM>\n"
        "   <engineClock>%u</engineClock>\n"
        "   <memoryClock>%d</memoryClock>\n"
        "   <wavefrontSize>%d</wavefrontSize>\n"
        "   <numberOfSIMD>%d</numberOfSIMD>\n"
        "   <doublePrecision>%d</doublePrecision>\n"
        "   <pitch_alignment>%d</pitch_alignment>\n"
        "   <surface_alignment>%d</surface_alignment>\n"
        "   <maxResource1DWidth>%d</maxResource1DWidth>\n"
        "   <maxResource2DWidth>%d</maxResource2DWidth>\n"
        "   <maxResource2DHeight>%d</maxResource2DHeight>\n",
        peak_flops, CALVersion, target, localRAM, uncachedRemoteRAM, cachedRemoteRAM,
        static_cast<unsigned>(engineClock), memoryClock, wavefrontSize, numberOfSIMD,
        doublePrecision, pitch_alignment, surface_alignment, maxResource1DWidth, maxResource2DWidth,
        maxResource2DHeight);
    // The two flags are written only when true; leaving them out reads back as false because parse
    // clears the record first.
    if (atirt_detected) out.printf("    <atirt_detected/>\n");
    if (amdrt_detected) out.printf("    <amdrt_detected/>\n");
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl", false);
    out.printf("</coproc_ati>\n");
}

void COPROC_ATI::set_peak_flops() {
    double x = 0;
    if (numberOfSIMD) {
        // The casts make this unsigned 32-bit arithmetic, which wraps instead of overflowing int.
        // For the device made by fake: 32 * 32 * 50 * 5 = 256000, times 1e6 is 2.56e11, or 256
        // GFLOPS.
        std::uint32_t product = static_cast<std::uint32_t>(numberOfSIMD) *
                                static_cast<std::uint32_t>(wavefrontSize) *
                                static_cast<std::uint32_t>(engineClock) * 5u;
        x = product * 1e6;
    } else if (opencl_prop.max_compute_units) {
        x = opencl_peak(opencl_prop, 80);
    }
    // If numberOfSIMD was read but engineClock was not, the product is 0 and the default applies;
    // the OpenCL figures are not tried.
    peak_flops = x > 0 ? x : 5e10;
}

void COPROC_ATI::description(char* buf, int buflen) const {
    if (buflen <= 0) return;
    snprintf(buf, static_cast<size_t>(buflen),
             "%s (CAL version %s, %dMB, %.0fMB available, %.0f GFLOPS peak)", name, CALVersion,
             localRAM, available_ram / (1024. * 1024.), peak_flops / 1e9);
}

void COPROC_ATI::fake(double ram, double avail, int n) {
    clear();
    snprintf(CALVersion, sizeof(CALVersion), "1.4.3");
    snprintf(name, sizeof(name), "foobar");
    have_cal = true;
    // ram comes in bytes but localRAM holds megabytes, so 1073741824 becomes 1024; avail stays in
    // bytes.
    localRAM = clamp_to_int(ram / (1024 * 1024));
    wavefrontSize = 32;
    numberOfSIMD = 32;
    engineClock = 50;
    set_instances(*this, n, avail);
    set_peak_flops();
}

// --- Intel -------------------------------------------------------------------------------

void COPROC_INTEL::clear() {
    clear_for_type("intel_gpu");
    name[0] = 0;
    version[0] = 0;
}

int COPROC_INTEL::parse(XML_PARSER& xp) {
    clear();
    while (!xp.next_tag()) {
        if (!xp.last_was_tag) continue;
        if (xp.tag_is("/coproc_intel_gpu")) {
            if (!peak_flops) set_peak_flops();
            // This reader takes no memory size of its own, so the OpenCL figure is used; without
            // an OpenCL block that is 0.
            if (!available_ram) available_ram = static_cast<double>(opencl_prop.global_mem_size);
            return 0;
        }
        int common = parse_common(xp, *this);
        if (common < 0) return common;
        if (common) continue;
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("version", version, sizeof(version))) continue;
    }
    return ERR_XML_SYNTAX;
}

void COPROC_INTEL::write_xml(MIOFILE& out, bool scheduler_rpc) const {
    out.printf(
        "<coproc_intel_gpu>\n"
        "   <count>%d</count>\n"
        "   <name>%s</name>\n"
        "   <available_ram>%f</available_ram>\n"
        "   <have_opencl>%d</have_opencl>\n",
        count, name, available_ram, have_opencl ? 1 : 0);
    if (scheduler_rpc) write_request(out);
    out.printf(
        "   <peak_flops>%f</peak_flops>\n"
        "   <version>%s</version>\n",
        peak_flops, version);
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl", false);
    out.printf("</coproc_intel_gpu>\n");
}

void COPROC_INTEL::set_peak_flops() {
    // OpenCL is the one source besides the default: 24 units at 1000 MHz give 24 * 1000 * 8 =
    // 192000, so 1.92e11. A zero product also falls back to the default.
    double x = opencl_prop.max_compute_units ? opencl_peak(opencl_prop, 8) : 0;
    peak_flops = x > 0 ? x : 4.5e10;
}

void COPROC_INTEL::fake(double ram, double avail, int n) {
    clear();
    snprintf(version, sizeof(version), "1.4.3");
    snprintf(name, sizeof(name), "foobar");
    have_opencl = true;
    opencl_prop.global_mem_size = static_cast<std::uint64_t>(ram);
    set_instances(*this, n, avail);
    // No compute units are set above, so they are still 0 from clear and the result is the default
    // of 4.5e10.
    set_peak_flops();
}
