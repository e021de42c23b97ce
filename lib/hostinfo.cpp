/*
 * Moves the host description between a HOST_INFO record and two text forms: the XML element read
 * by parse and written by write, and the short benchmark listing handled by parse_cpu_benchmarks
 * and write_cpu_benchmarks. parse offers a tag first to parse_benchmark and then to
 * parse_description, which store the value straight in the record and report whether they took the
 * tag; coprocs and OpenCL elements go to their own parsers. Neither reader clears the record, so a
 * caller that reuses one and wants no old values calls clear_host_info first.
 */
#include "hostinfo.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <vector>

#include "error_numbers.h"
#include "miofile.h"
#include "parse.h"

HOST_INFO::HOST_INFO() {
    // clear_host_info leaves these entries alone, so a new record has to clear them here.
    for (OPENCL_CPU_PROP& p : opencl_cpu_prop) p.clear();
    clear_host_info();
}

// Texts are emptied by a zero in their first byte alone. The bytes behind it keep what they held,
// so the arrays are to be read as strings and not compared as whole blocks.
void HOST_INFO::clear_host_info() {
    timezone = 0;
    domain_name[0] = 0;
    spare_text[0] = 0;
    ip_addr[0] = 0;
    host_cpid[0] = 0;
    p_ncpus = 0;
    p_vendor[0] = 0;
    p_model[0] = 0;
    p_features[0] = 0;
    p_fpops = 0;
    p_iops = 0;
    p_membw = 0;
    p_calculated = 0;
    p_vm_extensions_disabled = false;
    m_nbytes = 0;
    m_cache = 0;
    m_swap = 0;
    d_total = 0;
    d_free = 0;
    os_name[0] = 0;
    os_version[0] = 0;
    product_name[0] = 0;
    mac_address[0] = 0;
    virtualbox_version[0] = 0;
    // write stops at this count, so zero is enough to hide old platforms, and the next parse fills
    // the array from index 0 again.
    num_opencl_cpu_platforms = 0;
}

// The benchmark fields, also read when only benchmarks are wanted.
static bool parse_benchmark(XML_PARSER& xp, HOST_INFO& h) {
    // The two arrays run in parallel: tags[i] names the element whose value lands in
    // *benchmarks[i]. An addition must take the same position in both, and the loop bound must
    // follow.
    double* benchmarks[] = {&h.p_fpops, &h.p_iops, &h.p_membw};
    const char* tags[] = {"p_fpops", "p_iops", "p_membw"};
    for (int i = 0; i < 3; i++) {
        if (xp.parse_double(tags[i], *benchmarks[i])) {
            // Benchmarks are magnitudes: a negative figure counts as its absolute value.
            *benchmarks[i] = fabs(*benchmarks[i]);
            return true;
        }
    }
    if (xp.parse_double("p_calculated", h.p_calculated)) return true;
    if (xp.parse_bool("p_vm_extensions_disabled", h.p_vm_extensions_disabled)) return true;
    if (xp.parse_str("host_cpid", h.host_cpid, sizeof(h.host_cpid))) return true;
    return false;
}

// Returns true once a field has taken the current tag, which ends the search for that tag; false
// leaves it for parse to try as a nested element.
static bool parse_description(XML_PARSER& xp, HOST_INFO& h) {
    if (xp.parse_int("timezone", h.timezone)) return true;
    if (xp.parse_str("domain_name", h.domain_name, sizeof(h.domain_name))) return true;
    if (xp.parse_str("ip_addr", h.ip_addr, sizeof(h.ip_addr))) return true;
    if (xp.parse_int("p_ncpus", h.p_ncpus)) return true;
    if (xp.parse_str("p_vendor", h.p_vendor, sizeof(h.p_vendor))) return true;
    if (xp.parse_str("p_model", h.p_model, sizeof(h.p_model))) return true;
    if (xp.parse_str("p_features", h.p_features, sizeof(h.p_features))) {
        // The cast to unsigned char matters: tolower is undefined for negative values other than
        // EOF, and a plain char above 127 may be negative.
        for (char* p = h.p_features; *p; p++)
            *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
        return true;
    }
    if (xp.parse_double("m_nbytes", h.m_nbytes)) return true;
    if (xp.parse_double("m_cache", h.m_cache)) return true;
    if (xp.parse_double("m_swap", h.m_swap)) return true;
    if (xp.parse_double("d_total", h.d_total)) return true;
    if (xp.parse_double("d_free", h.d_free)) return true;
    if (xp.parse_str("os_name", h.os_name, sizeof(h.os_name))) return true;
    if (xp.parse_str("os_version", h.os_version, sizeof(h.os_version))) return true;
    if (xp.parse_str("virtualbox_version", h.virtualbox_version, sizeof(h.virtualbox_version))) {
        return true;
    }
    return false;
}

int HOST_INFO::parse(XML_PARSER& xp, bool benchmarks_only) {
    while (!xp.next_tag()) {
        if (!xp.last_was_tag) continue;
        if (xp.tag_is("/host_info")) return 0;
        // The benchmark fields must be tried before the benchmarks_only test, since that test
        // skips every other kind of tag.
        if (parse_benchmark(xp, *this)) continue;
        if (benchmarks_only) continue;
        if (parse_description(xp, *this)) continue;
        if (xp.tag_is("coprocs")) {
            coprocs.parse(xp);
            continue;
        }
        if (xp.tag_is("opencl_cpu_prop")) {
            // The array has room for four platforms; a further one is read (so the element
            // is consumed) and dropped rather than written past the array.
            if (num_opencl_cpu_platforms < MAX_OPENCL_CPU_PLATFORMS) {
                // The count moves only after a successful parse, so the slot of a failed element
                // is used again by the next one. With a bad element between two good ones, the
                // good ones end up at 0 and 1.
                if (opencl_cpu_prop[num_opencl_cpu_platforms].parse(xp) == 0) {
                    num_opencl_cpu_platforms++;
                }
            } else {
                OPENCL_CPU_PROP dropped;
                dropped.parse(xp);
            }
            continue;
        }
    }
    // Reached only when the input ends before the closing tag; the fields stored up to then stay
    // in the record.
    return ERR_XML_SYNTAX;
}

// Escaped into a buffer of the field's own size: a longer escaped text would not fit the
// reader's buffer and would be lost whole, while a cut one still reads back.
static std::vector<char> escaped(const char* text, size_t field_size) {
    // Escaping can lengthen a text, as one ampersand becomes several characters, hence the
    // explicit limit. The caller must keep the returned vector alive while printf reads its data,
    // which is why write holds the texts in named locals.
    std::vector<char> out(field_size);
    xml_escape(text, out.data(), static_cast<int>(out.size()));
    return out;
}

int HOST_INFO::write(MIOFILE& out, bool include_net_info, bool include_coprocs) const {
    out.printf("<host_info>\n    <timezone>%d</timezone>\n", timezone);
    if (include_net_info) {
        out.printf("    <domain_name>%s</domain_name>\n    <ip_addr>%s</ip_addr>\n", domain_name,
                   ip_addr);
    }
    std::vector<char> vendor = escaped(p_vendor, sizeof(p_vendor));
    std::vector<char> model = escaped(p_model, sizeof(p_model));
    std::vector<char> features = escaped(p_features, sizeof(p_features));
    std::vector<char> osname = escaped(os_name, sizeof(os_name));
    std::vector<char> osversion = escaped(os_version, sizeof(os_version));
    out.printf(
        "    <host_cpid>%s</host_cpid>\n"
        "    <p_ncpus>%d</p_ncpus>\n"
        "    <p_vendor>%s</p_vendor>\n"
        "    <p_model>%s</p_model>\n"
        "    <p_features>%s</p_features>\n"
        "    <p_fpops>%f</p_fpops>\n"
        "    <p_iops>%f</p_iops>\n"
        "    <p_membw>%f</p_membw>\n"
        "    <p_calculated>%f</p_calculated>\n"
        "    <p_vm_extensions_disabled>%d</p_vm_extensions_disabled>\n"
        "    <m_nbytes>%f</m_nbytes>\n"
        "    <m_cache>%f</m_cache>\n"
        "    <m_swap>%f</m_swap>\n"
        "    <d_total>%f</d_total>\n"
        "    <d_free>%f</d_free>\n"
        "    <os_name>%s</os_name>\n"
        "    <os_version>%s</os_version>\n",
        host_cpid, p_ncpus, vendor.data(), model.data(), features.data(), p_fpops, p_iops, p_membw,
        p_calculated, p_vm_extensions_disabled ? 1 : 0, m_nbytes, m_cache, m_swap, d_total, d_free,
        osname.data(), osversion.data());
    // Optional elements are left out when empty. The temporary vector lives until the end of the
    // full expression, so its data is still valid inside printf.
    if (product_name[0]) {
        out.printf("    <product_name>%s</product_name>\n",
                   escaped(product_name, sizeof(product_name)).data());
    }
    if (mac_address[0]) out.printf("    <mac_address>%s</mac_address>\n", mac_address);
    if (virtualbox_version[0]) {
        out.printf("    <virtualbox_version>%s</virtualbox_version>\n",
                   escaped(virtualbox_version, sizeof(virtualbox_version)).data());
    }
    if (include_coprocs) coprocs.write_xml(out, false);
    // Both limits are tested because the count is a public field, and a value above four must not
    // lead past the array.
    for (int i = 0; i < num_opencl_cpu_platforms && i < MAX_OPENCL_CPU_PLATFORMS; i++) {
        opencl_cpu_prop[i].write_xml(out);
    }
    out.printf("</host_info>\n");
    return 0;
}

// Works on lines with the free function parse_double, not the XML_PARSER method, so a tag and its
// number have to share a line within the 255 characters fgets takes at once. An empty file changes
// nothing and still returns 0.
int HOST_INFO::parse_cpu_benchmarks(FILE* in) {
    char line[256];
    // The first line is the element's start.
    if (!fgets(line, sizeof(line), in)) return 0;
    while (fgets(line, sizeof(line), in)) {
        if (strstr(line, "<cpu_benchmarks>")) continue;
        if (strstr(line, "</cpu_benchmarks>")) break;
        parse_double(line, "<p_fpops>", p_fpops);
        parse_double(line, "<p_iops>", p_iops);
        parse_double(line, "<p_membw>", p_membw);
        parse_double(line, "<p_calculated>", p_calculated);
        parse_double(line, "<m_cache>", m_cache);
    }
    return 0;
}

// The start tag needs a line of its own because the reader drops the first line unseen, and a
// value placed there would be lost. The %f format gives six decimals, so 1.5 is written as
// 1.500000.
int HOST_INFO::write_cpu_benchmarks(FILE* out) const {
    fprintf(out,
            "<cpu_benchmarks>\n"
            "    <p_fpops>%f</p_fpops>\n"
            "    <p_iops>%f</p_iops>\n"
            "    <p_membw>%f</p_membw>\n"
            "    <p_calculated>%f</p_calculated>\n"
            "    <m_cache>%f</m_cache>\n"
            "</cpu_benchmarks>\n",
            p_fpops, p_iops, p_membw, p_calculated, m_cache);
    return 0;
}
