/*
 * Sets and lists the fields of an APP_INIT_DATA record by name. One static table gives each field
 * a name, a kind, a size, an accessor and a secret flag. An assignment is split at its first '=';
 * a few special forms are handled directly, and the rest go through the table lookup and are
 * converted by kind. The secret check uses the same lookup, while the listing walks the table in
 * order. The project_preferences text is heap memory outside the table, so it is freed and
 * replaced by hand.
 */
#include "init_fields.h"

#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "app_ipc.h"
#include "clock.h"
#include "number_text.h"

namespace {

// The order matters: the kinds arrays in set_value and describe_init_fields are indexed by these
// values, so a new kind needs an entry at the same place in both, and a case in both switches.
enum KIND { TEXT, INT, DOUBLE, BOOL };

// The address comes back untyped and `kind` alone decides the cast, so a row whose kind differs
// from the member's real type still compiles but reads and writes the wrong bytes.
struct FIELD {
    const char* name;
    KIND kind;
    size_t size;  // capacity of a text field
    void* (*where)(APP_INIT_DATA&);
    bool secret;
};

// The lambdas give each field's address, so the table needs no offsets into a class that is
// not standard-layout.
#define FIELD_OF(label, expr, kind, secret)                                     \
    {label, kind, sizeof(std::declval<APP_INIT_DATA&>().expr),                  \
     [](APP_INIT_DATA& a) -> void* { return static_cast<void*>(&(a.expr)); }, secret}
// PREF(mod_time, DOUBLE) yields the label "global_prefs.mod_time" and the matching member
// expression. These shorthands fix `secret` to false, so a secret field, or one whose label
// differs from its member path, is spelled out with FIELD_OF.
#define TOP(name, kind) FIELD_OF(#name, name, kind, false)
#define PREF(name, kind) FIELD_OF("global_prefs." #name, global_prefs.name, kind, false)
#define HOST(name, kind) FIELD_OF("host_info." #name, host_info.name, kind, false)
#define PROXY(name, kind) FIELD_OF("proxy_info." #name, proxy_info.name, kind, false)

// A TEXT row must name a char array, because sizeof then gives its capacity; for a pointer it
// would give the pointer's size. That is why project_preferences has no row. Row order is also the
// order of the listing.
const FIELD fields[] = {
    TOP(major_version, INT), TOP(minor_version, INT), TOP(release, INT), TOP(app_version, INT),
    TOP(app_name, TEXT), TOP(symstore, TEXT), TOP(acct_mgr_url, TEXT),
    TOP(userid, INT), TOP(teamid, INT), TOP(hostid, INT),
    TOP(user_name, TEXT), TOP(team_name, TEXT), TOP(project_dir, TEXT), TOP(zelto_dir, TEXT),
    TOP(wu_name, TEXT), TOP(result_name, TEXT),
    FIELD_OF("authenticator", authenticator, TEXT, true),
    TOP(slot, INT), TOP(client_pid, INT),
    TOP(user_total_credit, DOUBLE), TOP(user_expavg_credit, DOUBLE),
    TOP(host_total_credit, DOUBLE), TOP(host_expavg_credit, DOUBLE),
    TOP(resource_share_fraction, DOUBLE), TOP(starting_elapsed_time, DOUBLE),
    TOP(using_sandbox, BOOL), TOP(vm_extensions_disabled, BOOL),
    TOP(rsc_fpops_est, DOUBLE), TOP(rsc_fpops_bound, DOUBLE), TOP(rsc_memory_bound, DOUBLE),
    TOP(rsc_disk_bound, DOUBLE), TOP(computation_deadline, DOUBLE),
    TOP(fraction_done_start, DOUBLE), TOP(fraction_done_end, DOUBLE),
    TOP(gpu_type, TEXT), TOP(gpu_device_num, INT), TOP(gpu_opencl_dev_index, INT),
    TOP(gpu_usage, DOUBLE), TOP(ncpus, DOUBLE), TOP(vbox_window, BOOL),
    TOP(checkpoint_period, DOUBLE), TOP(shm_key, INT), TOP(wu_cpu_time, DOUBLE),

    PREF(mod_time, DOUBLE), PREF(battery_charge_min_pct, DOUBLE),
    PREF(battery_max_temperature, DOUBLE), PREF(confirm_before_connecting, BOOL),
    PREF(cpu_scheduling_period_minutes, DOUBLE),
    FIELD_OF("global_prefs.start_hour", global_prefs.cpu_times.start_hour, DOUBLE, false),
    FIELD_OF("global_prefs.end_hour", global_prefs.cpu_times.end_hour, DOUBLE, false),
    PREF(cpu_usage_limit, DOUBLE), PREF(daily_xfer_limit_mb, DOUBLE),
    PREF(daily_xfer_period_days, INT), PREF(disk_interval, DOUBLE),
    PREF(disk_max_used_gb, DOUBLE), PREF(disk_max_used_pct, DOUBLE),
    PREF(disk_min_free_gb, DOUBLE), PREF(dont_verify_images, BOOL),
    PREF(hangup_if_dialed, BOOL), PREF(idle_time_to_run, DOUBLE),
    PREF(leave_apps_in_memory, BOOL), PREF(max_bytes_sec_down, DOUBLE),
    PREF(max_bytes_sec_up, DOUBLE), PREF(max_ncpus, INT), PREF(max_ncpus_pct, DOUBLE),
    FIELD_OF("global_prefs.net_start_hour", global_prefs.net_times.start_hour, DOUBLE, false),
    FIELD_OF("global_prefs.net_end_hour", global_prefs.net_times.end_hour, DOUBLE, false),
    PREF(network_wifi_only, BOOL), PREF(ram_max_used_busy_frac, DOUBLE),
    PREF(ram_max_used_idle_frac, DOUBLE), PREF(run_gpu_if_user_active, BOOL),
    PREF(run_if_user_active, BOOL), PREF(run_on_batteries, BOOL),
    PREF(suspend_cpu_usage, DOUBLE), PREF(suspend_if_no_recent_input, DOUBLE),
    PREF(vm_max_used_frac, DOUBLE), PREF(work_buf_additional_days, DOUBLE),
    PREF(work_buf_min_days, DOUBLE), PREF(source_project, TEXT),
    PREF(source_scheduler, TEXT), PREF(host_specific, BOOL),

    HOST(timezone, INT), HOST(domain_name, TEXT), HOST(ip_addr, TEXT), HOST(host_cpid, TEXT),
    HOST(p_ncpus, INT), HOST(p_vendor, TEXT), HOST(p_model, TEXT), HOST(p_features, TEXT),
    HOST(p_fpops, DOUBLE), HOST(p_iops, DOUBLE), HOST(p_membw, DOUBLE),
    HOST(p_calculated, DOUBLE), HOST(p_vm_extensions_disabled, BOOL), HOST(m_nbytes, DOUBLE),
    HOST(m_cache, DOUBLE), HOST(m_swap, DOUBLE), HOST(d_total, DOUBLE), HOST(d_free, DOUBLE),
    HOST(os_name, TEXT), HOST(os_version, TEXT), HOST(product_name, TEXT),
    HOST(mac_address, TEXT), HOST(virtualbox_version, TEXT),

    PROXY(use_http_proxy, BOOL), PROXY(use_http_auth, BOOL), PROXY(http_server_name, TEXT),
    PROXY(http_server_port, INT), PROXY(http_user_name, TEXT),
    FIELD_OF("proxy_info.http_user_passwd", proxy_info.http_user_passwd, TEXT, true),
    PROXY(use_socks_proxy, BOOL), PROXY(socks_server_name, TEXT),
    PROXY(socks_server_port, INT), PROXY(socks5_user_name, TEXT),
    FIELD_OF("proxy_info.socks5_user_passwd", proxy_info.socks5_user_passwd, TEXT, true),
    PROXY(no_proxy, TEXT), PROXY(autodetect_protocol, INT),
    PROXY(autodetect_server_name, TEXT), PROXY(autodetect_port, INT),
};

#undef FIELD_OF
#undef TOP
#undef PREF
#undef HOST
#undef PROXY

// The "%s" keeps percent signs in `src` from being read as a format. A longer `src` is cut to size
// - 1 characters without notice, so callers that must not lose text check its length first.
void copy_text(char* dst, size_t size, const char* src) {
    snprintf(dst, size, "%s", src);
}

// Exact name first; then a nested field named without its record prefix, when unique.
const FIELD* find_field(const std::string& name, std::string& error) {
    for (const FIELD& f : fields) {
        if (name == f.name) return &f;
    }
    // Matches are counted rather than taking the first, so that a short name shared by two records
    // is refused instead of setting one of them by table order. "cpu_usage_limit" equals the tail
    // of one row and is accepted.
    const FIELD* found = nullptr;
    int matches = 0;
    for (const FIELD& f : fields) {
        const char* dot = strchr(f.name, '.');
        if (dot && name == dot + 1) {
            found = &f;
            matches++;
        }
    }
    if (matches == 1) return found;
    error = matches ? "ambiguous field \"" + name + "\"; give its record prefix"
                    : "unknown init-data field \"" + name + "\" (see --list-fields)";
    return nullptr;
}

bool parse_bool(const std::string& s, bool& out) {
    const char* yes[] = {"1", "true", "yes", "on"};
    const char* no[] = {"0", "false", "no", "off"};
    for (const char* y : yes) {
        // The comma expression stores the answer and then returns true for "recognised"; returning
        // the assignment alone would make "no" in the loop below look like a failed conversion.
        if (!strcasecmp(s.c_str(), y)) return out = true, true;
    }
    for (const char* n : no) {
        if (!strcasecmp(s.c_str(), n)) return out = false, true;
    }
    return false;
}

bool set_value(APP_INIT_DATA& aid, const FIELD& f, const std::string& value,
               std::string& error) {
    void* p = f.where(aid);
    bool ok = false;
    switch (f.kind) {
        case TEXT:
            // The terminator needs one byte, so a 32-byte field takes 31 characters and a value of
            // 32 is refused. Without this check copy_text would silently shorten it.
            if (value.size() >= f.size) {
                error = std::string(f.name) + " holds at most " + std::to_string(f.size - 1) +
                        " characters";
                return false;
            }
            copy_text(static_cast<char*>(p), f.size, value.c_str());
            return true;
        case INT: ok = int_from_text(value, *static_cast<int*>(p)); break;
        case DOUBLE: ok = number_from_text(value, *static_cast<double*>(p)); break;
        case BOOL: ok = parse_bool(value, *static_cast<bool*>(p)); break;
    }
    if (!ok) {
        static const char* kinds[] = {"text", "integer", "number", "yes/no value"};
        error = std::string(f.name) + " needs " + (f.kind == INT ? "an " : "a ") +
                kinds[f.kind] + ", got \"" + value + "\"";
    }
    return ok;
}

}  // namespace

void sim_default_init_data(APP_INIT_DATA& aid) {
    // Freed while the record still holds the pointer, before clear() touches it. On entry the
    // pointer must therefore be null or come from the malloc family.
    free(aid.project_preferences);
    aid.clear();
    aid.major_version = 7;
    aid.minor_version = 24;
    aid.release = 1;
    aid.app_version = 100;
    copy_text(aid.app_name, sizeof(aid.app_name), "sim_app");
    aid.userid = 1;
    aid.hostid = 1;
    copy_text(aid.user_name, sizeof(aid.user_name), "sim_user");
    copy_text(aid.wu_name, sizeof(aid.wu_name), "sim_wu");
    copy_text(aid.result_name, sizeof(aid.result_name), "sim_wu_0");
    aid.slot = 0;
    aid.client_pid = 0;
    aid.resource_share_fraction = 1;
    aid.rsc_fpops_est = 1e12;
    aid.rsc_fpops_bound = 1e13;
    aid.rsc_memory_bound = 2147483648.0;
    aid.rsc_disk_bound = 10737418240.0;
    // One clock reading serves all three time stamps, so they stay consistent: the deadline is
    // exactly 604800 s after mod_time, and p_calculated is 86400 s before it.
    double now = process_clock().wall();
    aid.computation_deadline = std::floor(now) + 7 * 86400;
    aid.fraction_done_start = 0;
    aid.fraction_done_end = 1;
    aid.ncpus = 1;
    aid.checkpoint_period = 60;
    aid.shm_key = -1;
    aid.global_prefs.mod_time = std::floor(now);

    HOST_INFO& h = aid.host_info;
    copy_text(h.domain_name, sizeof(h.domain_name), "simhost");
    copy_text(h.ip_addr, sizeof(h.ip_addr), "127.0.0.1");
    copy_text(h.host_cpid, sizeof(h.host_cpid), "0123456789abcdef0123456789abcdef");
    h.p_ncpus = 4;
    copy_text(h.p_vendor, sizeof(h.p_vendor), "GenuineIntel");
    copy_text(h.p_model, sizeof(h.p_model), "Simulated CPU @ 2.40GHz");
    copy_text(h.p_features, sizeof(h.p_features), "fpu tsc msr pae cx8 apic sse sse2 ssse3 vmx");
    h.p_fpops = 3e9;
    h.p_iops = 9e9;
    h.p_membw = 1e9;
    h.p_calculated = std::floor(now) - 86400;
    h.m_nbytes = 8589934592.0;
    h.m_cache = 8388608;
    h.m_swap = 2147483648.0;
    h.d_total = 107374182400.0;
    h.d_free = 53687091200.0;
    copy_text(h.os_name, sizeof(h.os_name), "Linux");
    copy_text(h.os_version, sizeof(h.os_version), "6.1.0");
}

bool set_init_field(APP_INIT_DATA& aid, const std::string& assignment, std::string& error) {
    // Only the first '=' separates, so a value may contain more of them, as XML attributes do. An
    // empty name is refused, but an empty value is passed on.
    size_t eq = assignment.find('=');
    if (eq == std::string::npos || eq == 0) {
        error = "expected NAME=VALUE, got \"" + assignment + "\"";
        return false;
    }
    std::string name = assignment.substr(0, eq);
    std::string value = assignment.substr(eq + 1);

    if (name == "client_version") {
        int major, minor, release;
        char extra;
        // The trailing %c catches leftovers: "7.24.1" converts 3 items, "7.24" only 2 and
        // "7.24.1x" 4, so just the first passes. The record is written after this check, so a bad
        // version changes none of the three fields.
        if (sscanf(value.c_str(), "%d.%d.%d%c", &major, &minor, &release, &extra) != 3) {
            error = "client_version needs MAJOR.MINOR.RELEASE, got \"" + value + "\"";
            return false;
        }
        aid.major_version = major;
        aid.minor_version = minor;
        aid.release = release;
        return true;
    }
    if (name == "project_preferences") {
        // The record owns this text: the old one is freed and the new one comes from strdup, which
        // matches the free() here and in sim_default_init_data. An empty value is stored as null.
        free(aid.project_preferences);
        aid.project_preferences = value.empty() ? nullptr : strdup(value.c_str());
        return true;
    }
    // Any other client_pid value falls through to the table and is converted as an ordinary
    // integer.
    if (name == "client_pid" && value == "self") {
        aid.client_pid = static_cast<int>(getpid());
        return true;
    }
    const FIELD* f = find_field(name, error);
    return f && set_value(aid, *f, value, error);
}

// Using the same lookup as set_init_field means a short name such as "http_user_passwd" is masked
// just like its full form. Unknown names, and shorthands without a row, give false.
bool is_secret_field(const std::string& name) {
    std::string ignored;
    const FIELD* f = find_field(name, ignored);
    return f && f->secret;
}

std::vector<std::string> describe_init_fields(const APP_INIT_DATA& aid_in) {
    static const char* kinds[] = {"text", "int", "double", "bool"};
    // The accessors take a non-const record; the cast is sound only as long as this function just
    // reads through the pointers they return.
    APP_INIT_DATA& aid = const_cast<APP_INIT_DATA&>(aid_in);
    std::vector<std::string> out;
    out.push_back("client_version text " + std::to_string(aid.major_version) + "." +
                  std::to_string(aid.minor_version) + "." + std::to_string(aid.release));
    out.push_back(std::string("project_preferences text ") +
                  (aid.project_preferences ? aid.project_preferences : ""));
    for (const FIELD& f : fields) {
        void* p = f.where(aid);
        char value[1100];
        switch (f.kind) {
            case TEXT: snprintf(value, sizeof(value), "%s", static_cast<char*>(p)); break;
            case INT: snprintf(value, sizeof(value), "%d", *static_cast<int*>(p)); break;
            // 17 significant digits are enough for a double to be read back to the same value.
            case DOUBLE: snprintf(value, sizeof(value), "%.17g", *static_cast<double*>(p)); break;
            case BOOL: snprintf(value, sizeof(value), "%d", *static_cast<bool*>(p) ? 1 : 0); break;
        }
        // An empty secret is listed as empty, so the listing shows whether one is set without
        // showing what it is.
        std::string v = f.secret && value[0] ? "***" : value;
        out.push_back(std::string(f.name) + " " + kinds[f.kind] + " " + v);
    }
    return out;
}
