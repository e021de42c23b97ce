/*
 * Reads OpenCL device and CPU platform records from XML, writes them back and turns them into
 * one-line descriptions. The platform record wraps one device record and hands it the nested
 * element, both when reading and when writing. Device reading ends by deriving two numbers from
 * the device version text, so code that changes that text later must call the two get_ methods
 * again. Both descriptions share one helper that tidies the version.
 */
#include "opencl_info.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "error_numbers.h"
#include "miofile.h"
#include "parse.h"
#include "util.h"

// clear() overwrites the object with raw zero bytes, which is valid only while the record stays
// trivially copyable; adding a std::string member would stop the build here.
static_assert(std::is_trivially_copyable<OPENCL_DEVICE_PROP>::value, "plain record");

// All-zero bytes also make is_used 0, which description() shows as ignored by config, so a caller
// must set is_used before describing a device.
void OPENCL_DEVICE_PROP::clear() { memset(static_cast<void*>(this), 0, sizeof(*this)); }

int OPENCL_DEVICE_PROP::parse(XML_PARSER& xp, const char* end_tag) {
    // The parser fills these through references of exactly these types; the fixed-width fields may
    // have other types, so values pass through a temporary.
    unsigned long long ull;
    int n;
    // next_tag() returns true at end of input and also for an item too long for its buffer; both
    // lead to ERR_XML_SYNTAX below. Unknown tags match no test and are passed over, and their text
    // is dropped by the last_was_tag check.
    while (!xp.next_tag()) {
        if (!xp.last_was_tag) continue;
        if (xp.tag_is(end_tag)) {
            // Done at the end tag because the version element may stand anywhere in the record.
            // The results are ignored: an unreadable version does not make the record invalid.
            get_device_version_int();
            get_opencl_driver_revision();
            return 0;
        }
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("vendor", vendor, sizeof(vendor))) continue;
        // A failed conversion returns false and leaves the field as it was. The remaining names
        // then do not match either, and the loop goes on with the next item.
        if (xp.parse_ulonglong("vendor_id", ull)) {
            vendor_id = static_cast<std::uint32_t>(ull);
            continue;
        }
        if (xp.parse_int("available", n)) {
            available = static_cast<std::uint32_t>(n);
            continue;
        }
        if (xp.parse_ulonglong("half_fp_config", ull)) {
            half_fp_config = ull;
            continue;
        }
        if (xp.parse_ulonglong("single_fp_config", ull)) {
            single_fp_config = ull;
            continue;
        }
        if (xp.parse_ulonglong("double_fp_config", ull)) {
            double_fp_config = ull;
            continue;
        }
        if (xp.parse_int("endian_little", n)) {
            endian_little = static_cast<std::uint32_t>(n);
            continue;
        }
        if (xp.parse_ulonglong("execution_capabilities", ull)) {
            execution_capabilities = ull;
            continue;
        }
        if (xp.parse_str("extensions", extensions, sizeof(extensions))) continue;
        if (xp.parse_ulonglong("global_mem_size", ull)) {
            global_mem_size = ull;
            continue;
        }
        if (xp.parse_ulonglong("local_mem_size", ull)) {
            local_mem_size = ull;
            continue;
        }
        if (xp.parse_int("max_clock_frequency", n)) {
            max_clock_frequency = static_cast<std::uint32_t>(n);
            continue;
        }
        if (xp.parse_int("max_compute_units", n)) {
            max_compute_units = static_cast<std::uint32_t>(n);
            continue;
        }
        if (xp.parse_str("opencl_platform_version", opencl_platform_version,
                         sizeof(opencl_platform_version))) {
            continue;
        }
        if (xp.parse_str("opencl_device_version", opencl_device_version,
                         sizeof(opencl_device_version))) {
            continue;
        }
        if (xp.parse_str("opencl_driver_version", opencl_driver_version,
                         sizeof(opencl_driver_version))) {
            continue;
        }
        if (xp.parse_int("is_used", is_used)) continue;
        if (xp.parse_int("device_num", device_num)) continue;
        if (xp.parse_double("peak_flops", peak_flops)) continue;
        if (xp.parse_double("opencl_available_ram", opencl_available_ram)) continue;
        if (xp.parse_int("opencl_device_index", opencl_device_index)) continue;
    }
    return ERR_XML_SYNTAX;
}

void OPENCL_DEVICE_PROP::write_xml(MIOFILE& out, const char* tag, bool with_usage) const {
    // The casts make each argument fit its %lu or %llu whatever type the fixed-width integers
    // have. The text fields hold under 1700 bytes together, so with a short tag the block stays
    // far below the size at which an MFILE refuses the whole append.
    out.printf(
        "   <%s>\n"
        "      <name>%s</name>\n"
        "      <vendor>%s</vendor>\n"
        "      <vendor_id>%lu</vendor_id>\n"
        "      <available>%d</available>\n"
        "      <half_fp_config>%llu</half_fp_config>\n"
        "      <single_fp_config>%llu</single_fp_config>\n"
        "      <double_fp_config>%llu</double_fp_config>\n"
        "      <endian_little>%d</endian_little>\n"
        "      <execution_capabilities>%llu</execution_capabilities>\n"
        "      <extensions>%s</extensions>\n"
        "      <global_mem_size>%llu</global_mem_size>\n"
        "      <local_mem_size>%llu</local_mem_size>\n"
        "      <max_clock_frequency>%lu</max_clock_frequency>\n"
        "      <max_compute_units>%lu</max_compute_units>\n"
        "      <opencl_platform_version>%s</opencl_platform_version>\n"
        "      <opencl_device_version>%s</opencl_device_version>\n"
        "      <opencl_driver_version>%s</opencl_driver_version>\n",
        tag, name, vendor, static_cast<unsigned long>(vendor_id), available ? 1 : 0,
        static_cast<unsigned long long>(half_fp_config),
        static_cast<unsigned long long>(single_fp_config),
        static_cast<unsigned long long>(double_fp_config), endian_little ? 1 : 0,
        static_cast<unsigned long long>(execution_capabilities), extensions,
        static_cast<unsigned long long>(global_mem_size),
        static_cast<unsigned long long>(local_mem_size),
        static_cast<unsigned long>(max_clock_frequency),
        static_cast<unsigned long>(max_compute_units), opencl_platform_version,
        opencl_device_version, opencl_driver_version);
    // Without these elements, a reader that starts from a cleared record ends up with 0 in all
    // five fields.
    if (with_usage) {
        out.printf(
            "      <is_used>%d</is_used>\n"
            "      <device_num>%d</device_num>\n"
            "      <peak_flops>%f</peak_flops>\n"
            "      <opencl_available_ram>%f</opencl_available_ram>\n"
            "      <opencl_device_index>%d</opencl_device_index>\n",
            is_used, device_num, peak_flops, opencl_available_ram, opencl_device_index);
    }
    out.printf("   </%s>\n", tag);
}

int OPENCL_DEVICE_PROP::get_device_version_int() {
    int maj, min;
    // Both numbers are required, while text after them is ignored: "OpenCL 1.2 xyz" gives 100 * 1
    // + 2 = 102.
    if (sscanf(opencl_device_version, "OpenCL %d.%d", &maj, &min) != 2) return ERR_NOT_FOUND;
    // 64-bit: the numbers are the client's text; one int cannot hold is not found.
    long long v = 100LL * maj + min;
    if (v < -2147483648LL || v > 2147483647LL) return ERR_NOT_FOUND;
    device_version_int = static_cast<int>(v);
    return 0;
}

int OPENCL_DEVICE_PROP::get_opencl_driver_revision() {
    opencl_driver_revision = 0;
    // The revision sits in the last parenthesis, e.g. "OpenCL 1.1 (346.47)".
    size_t len = strnlen(opencl_device_version, sizeof(opencl_device_version));
    // Searches backwards from the terminator, or from index 63, the last byte of the array.
    // Stopping at 1 keeps the unsigned index from wrapping below zero.
    for (size_t i = len < 64 ? len : 63; i >= 1; i--) {
        if (opencl_device_version[i] != '(') continue;
        float rev;
        if (sscanf(opencl_device_version + i, "(%f", &rev) == 1) {
            // Two decimals are kept as an integer: 346.47 becomes about 34647.5 after the half is
            // added, and floor gives 34647.
            opencl_driver_revision = clamp_to_int(floor(rev * 100.0 + 0.5));
        }
        // Only the last parenthesis counts. If no number follows it, earlier ones are not tried
        // and the revision stays 0.
        break;
    }
    return opencl_driver_revision;
}

// The device version without one trailing blank (drivers pad it).
static void trimmed_version(const char* version, char* out, size_t size) {
    // Works on a copy, so the const record keeps its padding. The copy is cut to size - 1
    // characters before the blank is looked for.
    snprintf(out, size, "%s", version);
    size_t n = strlen(out);
    if (n && out[n - 1] == ' ') out[n - 1] = 0;
}

void OPENCL_DEVICE_PROP::description(char* buf, int buflen, const char* type) const {
    if (buflen <= 0) return;
    char version[64], s[256];
    trimmed_version(opencl_device_version, version, sizeof(version));
    // The device part is cut to 255 characters before it is framed.
    int n = snprintf(s, sizeof(s),
                     "%s (driver version %s, device version %s, %.0fMB, %.0fMB available, "
                     "%.0f GFLOPS peak)",
                     name, opencl_driver_version, version, global_mem_size / (1024. * 1024.),
                     opencl_available_ram / (1024. * 1024.), peak_flops / 1e9);
    // A negative result means formatting failed, so the frame is given an empty device part
    // instead of whatever s holds.
    if (n < 0) s[0] = 0;
    // Any value other than 0 and 2 is shown as not used. With type "GPU", device 1 and is_used 2,
    // the text begins "OpenCL: GPU 1: ".
    const char* frame = is_used == 2   ? "OpenCL: %s %d: %s"
                        : is_used == 0 ? "OpenCL: %s %d (ignored by config): %s"
                                       : "OpenCL: %s %d (not used): %s";
    snprintf(buf, static_cast<size_t>(buflen), frame, type, device_num, s);
}

void OPENCL_CPU_PROP::clear() {
    // The vendor is only handled as a string, so ending it at the first byte is enough to empty
    // it.
    platform_vendor[0] = 0;
    opencl_prop.clear();
}

int OPENCL_CPU_PROP::parse(XML_PARSER& xp) {
    clear();
    while (!xp.next_tag()) {
        if (!xp.last_was_tag) continue;
        // The vendor is the one required field: a missing or empty platform_vendor fails the
        // record, while a missing opencl_cpu_info is accepted and leaves the device zeroed.
        if (xp.tag_is("/opencl_cpu_prop")) return platform_vendor[0] ? 0 : ERR_XML_SYNTAX;
        if (xp.parse_str("platform_vendor", platform_vendor, sizeof(platform_vendor))) continue;
        if (xp.tag_is("opencl_cpu_info")) {
            // The device reader consumes its own end tag, so this loop resumes with the item after
            // it. Its error is passed on at once, leaving the record partly filled.
            int retval = opencl_prop.parse(xp, "/opencl_cpu_info");
            if (retval) return retval;
        }
    }
    return ERR_XML_SYNTAX;
}

void OPENCL_CPU_PROP::write_xml(MIOFILE& out) const {
    out.printf("<opencl_cpu_prop>\n   <platform_vendor>%s</platform_vendor>\n", platform_vendor);
    // Passing false leaves out the usage fields, which the CPU description does not print either.
    opencl_prop.write_xml(out, "opencl_cpu_info", false);
    out.printf("</opencl_cpu_prop>\n");
}

void OPENCL_CPU_PROP::description(char* buf, int buflen) const {
    if (buflen <= 0) return;
    char version[64];
    trimmed_version(opencl_prop.opencl_device_version, version, sizeof(version));
    snprintf(buf, static_cast<size_t>(buflen),
             "OpenCL CPU: %s (OpenCL driver vendor: %s, driver version %s, device version %s)",
             opencl_prop.name, platform_vendor, opencl_prop.opencl_driver_version, version);
}
