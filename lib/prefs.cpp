/*
 * Decides whether a given time falls outside the allowed hours, and reads and writes the
 * preferences as XML. A text passes from parse_file through parse, which resets the object, to
 * parse_override, which sorts the tags among parse_day and the two static readers and skips
 * unknown ones. Calling parse_override alone lays a text over the values already held. The static
 * readers raise a mask flag for a value they store, and write_subset uses such a mask to choose
 * what it writes, while write puts out the full set.
 */
#include "prefs.h"

#include <time.h>

#include <cstdio>
#include <cstring>

#include "error_numbers.h"
#include "filesys.h"
#include "miofile.h"
#include "parse.h"
#include "util.h"

// The two hours bound the span in which running is allowed, so the result is true outside it.
// Equal hours and 0 to 24 both mean no limit; 24 to 0 means suspended at every hour.
bool TIME_SPAN::suspended(double hour) const {
    if (start_hour == end_hour) return false;
    if (start_hour == 0 && end_hour == 24) return false;
    if (start_hour == 24 && end_hour == 0) return true;
    // Span within one day: 9 to 17 suspends at 8.5 and at 17.5, and runs at 12.
    if (start_hour < end_hour) return hour < start_hour || hour > end_hour;
    // Span across midnight: 22 to 6 runs at 23 and at 3, and suspends at 12, since 12 >= 6 and 12
    // < 22.
    return hour >= end_hour && hour < start_hour;
}

// Tests the same special pairs as suspended(), so the two must change together: ALWAYS goes with
// the pairs that never suspend, NEVER with the pair that suspends at every hour.
int TIME_SPAN::mode() const {
    if (end_hour == start_hour || (start_hour == 0.0 && end_hour == 24.0)) return ALWAYS;
    if (start_hour == 24.0 && end_hour == 0.0) return NEVER;
    return BETWEEN;
}

void WEEK_PREFS::clear() {
    for (TIME_SPAN& d : days) d = TIME_SPAN();
}

// Day 0 is Sunday, because TIME_PREFS::suspended indexes the array with tm_wday. A day outside 0
// to 6 is ignored and the caller is not told, which is why parse_day checks the range itself.
void WEEK_PREFS::set(int day, double start, double end) {
    if (day < 0 || day > 6) return;
    days[day].present = true;
    days[day].start_hour = start;
    days[day].end_hour = end;
}

// Copies the hours out of the span, so the caller keeps it. It must not be null, as it is read
// before the day is checked. The span's own present flag is not consulted: the day becomes present
// either way.
void WEEK_PREFS::set(int day, TIME_SPAN* span) { set(day, span->start_hour, span->end_hour); }

// Drops only the flag. The old hours stay in the slot, but suspended() and write_day_prefs pass
// over a day that is not present.
void WEEK_PREFS::unset(int day) {
    if (day < 0 || day > 6) return;
    days[day].present = false;
}

// Equal hours mean no limit, so cleared preferences suspend at no time. The object's own present
// flag is not reset here; the GLOBAL_PREFS constructor takes care of it.
void TIME_PREFS::clear() {
    start_hour = 0;
    end_hour = 0;
    week.clear();
}

// Takes a time in seconds since the epoch and judges it in the machine's local time zone, so the
// same instant can give different answers on two hosts.
bool TIME_PREFS::suspended(double t) const {
    time_t now = static_cast<time_t>(t);
    struct tm local;
    localtime_r(&now, &local);
    // 13:30:00 gives (46800 + 1800 + 0) / 3600. = 13.5. The divisor must stay a floating-point
    // number, or the minutes would be lost.
    double hour = (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) / 3600.;
    // A present day replaces the whole-week span rather than narrowing it: with 9 to 17 for the
    // week and 0 to 24 for Saturday, Saturday has no limit.
    if (local.tm_wday >= 0 && local.tm_wday < 7 && week.days[local.tm_wday].present) {
        return week.days[local.tm_wday].suspended(hour);
    }
    // The class name is needed: a plain suspended(hour) would call this same method again and take
    // the hour for a time in seconds.
    return TIME_SPAN::suspended(hour);
}

// Zero bytes make each flag false. This holds only while the class consists of bool flags, which
// the static_assert below checks by size.
void GLOBAL_PREFS_MASK::clear() { memset(static_cast<void*>(this), 0, sizeof(*this)); }

// Walks the object as an array of bool, so a new flag is covered without a change here.
// suspend_cpu_usage is then taken out again, so write_subset with this mask omits that tag.
void GLOBAL_PREFS_MASK::set_all() {
    bool* flags = reinterpret_cast<bool*>(this);
    for (size_t i = 0; i < sizeof(*this) / sizeof(bool); i++) flags[i] = true;
    suspend_cpu_usage = false;
}

// True as soon as one flag is set. parse_day sets no flag, so a text that holds only day_prefs
// leaves this false.
bool GLOBAL_PREFS_MASK::are_prefs_set() const {
    const bool* flags = reinterpret_cast<const bool*>(this);
    for (size_t i = 0; i < sizeof(*this) / sizeof(bool); i++) {
        if (flags[i]) return true;
    }
    return false;
}

// Guards the memset and the array walks above, which would overwrite or misread a member of
// another type. Adding a flag means raising the count here.
static_assert(sizeof(GLOBAL_PREFS_MASK) == 34 * sizeof(bool),
              "the mask is 34 flags and nothing else");

// Looks at nine flags only: a mask with just max_ncpus set gives false here but true in
// are_prefs_set().
bool GLOBAL_PREFS_MASK::are_simple_prefs_set() const {
    return cpu_usage_limit || disk_max_used_gb || end_hour || idle_time_to_run || net_end_hour ||
           net_start_hour || run_if_user_active || run_on_batteries || start_hour;
}

// Reaches the same state as init() and also sets what init() leaves alone: the two present flags
// and override_file_present.
GLOBAL_PREFS::GLOBAL_PREFS() {
    // The whole-week present flags are not preferences and nothing below sets them.
    cpu_times.present = false;
    net_times.present = false;
    cpu_times.clear();
    net_times.clear();
    defaults();
    mod_time = 0;
    source_project[0] = 0;
    source_scheduler[0] = 0;
    host_specific = false;
    override_file_present = false;
}

// Resets the preference values and both day tables, but not mod_time, the source names or
// host_specific. parse_override relies on this: those survive when a matching venue starts the
// values afresh.
void GLOBAL_PREFS::defaults() {
    battery_charge_min_pct = 90;
    battery_max_temperature = 40;
    confirm_before_connecting = true;
    cpu_scheduling_period_minutes = 60;
    cpu_times.clear();
    cpu_usage_limit = 100;
    daily_xfer_limit_mb = 0;
    daily_xfer_period_days = 0;
    disk_interval = 60;
    disk_max_used_gb = 0;
    disk_max_used_pct = 90;
    disk_min_free_gb = 0.1;
    dont_verify_images = false;
    hangup_if_dialed = false;
    idle_time_to_run = 3;
    leave_apps_in_memory = false;
    max_bytes_sec_down = 0;
    max_bytes_sec_up = 0;
    max_ncpus = 0;
    max_ncpus_pct = 0;
    net_times.clear();
    network_wifi_only = false;
    // The RAM and VM limits are held as fractions while the XML carries percentages, so 0.5 here
    // is written as 50.
    ram_max_used_busy_frac = 0.5;
    ram_max_used_idle_frac = 0.9;
    run_gpu_if_user_active = false;
    run_if_user_active = true;
    run_on_batteries = false;
    suspend_cpu_usage = 25;
    suspend_if_no_recent_input = 0;
    vm_max_used_frac = 0.75;
    work_buf_additional_days = 0.5;
    work_buf_min_days = 0.1;
}

// override_file_present keeps its value, so it outlasts a new parse; no reader in parse_override
// sets it either.
void GLOBAL_PREFS::init() {
    defaults();
    mod_time = 0;
    source_project[0] = 0;
    source_scheduler[0] = 0;
    host_specific = false;
}

// Makes a missing boolean tag count as false instead of as its default. For example,
// run_if_user_active defaults to true, but after parsing a text without that tag it is false.
void GLOBAL_PREFS::clear_bools() {
    run_on_batteries = false;
    run_if_user_active = false;
    run_gpu_if_user_active = false;
    leave_apps_in_memory = false;
    confirm_before_connecting = false;
    hangup_if_dialed = false;
    dont_verify_images = false;
    // Deliberately true: a preference text that does not mention it means "Wi-Fi only".
    network_wifi_only = true;
}

// Replaces the whole state: what the text does not mention ends up at its default, or at the
// clear_bools value for the booleans.
int GLOBAL_PREFS::parse(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                        GLOBAL_PREFS_MASK& mask) {
    init();
    // Must follow init(), whose defaults() would otherwise turn run_if_user_active and
    // confirm_before_connecting back on.
    clear_bools();
    return parse_override(xp, host_venue, found_venue, mask);
}

// Called once the day_prefs start tag has been read, and consumes up to its end tag. Values are
// gathered in locals and stored only at the end tag, because day_of_week may come after the hours
// it applies to.
int GLOBAL_PREFS::parse_day(XML_PARSER& xp) {
    // Stays -1 when the block names no day, which the range check at the end tag then refuses.
    int day_of_week = -1;
    bool has_cpu = false, has_net = false;
    double start_hour = 0, end_hour = 0, net_start_hour = 0, net_end_hour = 0;
    while (!xp.next_tag()) {
        if (!xp.last_was_tag) continue;
        if (xp.tag_is("/day_prefs")) {
            // A missing or out-of-range day stores nothing, even if the hours were valid.
            if (day_of_week < 0 || day_of_week > 6) return ERR_XML_SYNTAX;
            // One hour is enough to make the day present, and the other then counts as 0: a lone
            // start_hour of 9 gives the span 9 to 0, which suspends before 9 and runs from 9 to
            // midnight.
            if (has_cpu) cpu_times.week.set(day_of_week, start_hour, end_hour);
            if (has_net) net_times.week.set(day_of_week, net_start_hour, net_end_hour);
            return 0;
        }
        if (xp.parse_int("day_of_week", day_of_week)) continue;
        if (xp.parse_double("start_hour", start_hour)) {
            has_cpu = true;
            continue;
        }
        if (xp.parse_double("end_hour", end_hour)) {
            has_cpu = true;
            continue;
        }
        if (xp.parse_double("net_start_hour", net_start_hour)) {
            has_net = true;
            continue;
        }
        if (xp.parse_double("net_end_hour", net_end_hour)) {
            has_net = true;
            continue;
        }
        xp.skip_unexpected(xp.current_tag, true, "GLOBAL_PREFS::parse_day");
    }
    return ERR_XML_SYNTAX;
}

// Reads one of the simple "same field, same mask flag" preferences; false when the tag is
// none of them.
static bool parse_plain_pref(XML_PARSER& xp, GLOBAL_PREFS& p, GLOBAL_PREFS_MASK& mask) {
    // A row ties a tag to the field it fills and the flag it raises, through pointers to members,
    // so one loop serves any GLOBAL_PREFS and mask. A preference of this type that needs no check
    // is added as a row.
    struct DOUBLE_PREF {
        const char* tag;
        double GLOBAL_PREFS::*field;
        bool GLOBAL_PREFS_MASK::*flag;
    };
    static const DOUBLE_PREF doubles[] = {
        {"battery_charge_min_pct", &GLOBAL_PREFS::battery_charge_min_pct,
         &GLOBAL_PREFS_MASK::battery_charge_min_pct},
        {"battery_max_temperature", &GLOBAL_PREFS::battery_max_temperature,
         &GLOBAL_PREFS_MASK::battery_max_temperature},
        {"idle_time_to_run", &GLOBAL_PREFS::idle_time_to_run, &GLOBAL_PREFS_MASK::idle_time_to_run},
        {"suspend_if_no_recent_input", &GLOBAL_PREFS::suspend_if_no_recent_input,
         &GLOBAL_PREFS_MASK::suspend_if_no_recent_input},
        {"suspend_cpu_usage", &GLOBAL_PREFS::suspend_cpu_usage,
         &GLOBAL_PREFS_MASK::suspend_cpu_usage},
        {"disk_max_used_gb", &GLOBAL_PREFS::disk_max_used_gb, &GLOBAL_PREFS_MASK::disk_max_used_gb},
        {"disk_max_used_pct", &GLOBAL_PREFS::disk_max_used_pct,
         &GLOBAL_PREFS_MASK::disk_max_used_pct},
        {"disk_min_free_gb", &GLOBAL_PREFS::disk_min_free_gb, &GLOBAL_PREFS_MASK::disk_min_free_gb},
    };
    struct BOOL_PREF {
        const char* tag;
        bool GLOBAL_PREFS::*field;
        bool GLOBAL_PREFS_MASK::*flag;
    };
    static const BOOL_PREF bools[] = {
        {"run_on_batteries", &GLOBAL_PREFS::run_on_batteries, &GLOBAL_PREFS_MASK::run_on_batteries},
        {"run_if_user_active", &GLOBAL_PREFS::run_if_user_active,
         &GLOBAL_PREFS_MASK::run_if_user_active},
        {"run_gpu_if_user_active", &GLOBAL_PREFS::run_gpu_if_user_active,
         &GLOBAL_PREFS_MASK::run_gpu_if_user_active},
        {"leave_apps_in_memory", &GLOBAL_PREFS::leave_apps_in_memory,
         &GLOBAL_PREFS_MASK::leave_apps_in_memory},
        {"confirm_before_connecting", &GLOBAL_PREFS::confirm_before_connecting,
         &GLOBAL_PREFS_MASK::confirm_before_connecting},
        {"hangup_if_dialed", &GLOBAL_PREFS::hangup_if_dialed, &GLOBAL_PREFS_MASK::hangup_if_dialed},
        {"dont_verify_images", &GLOBAL_PREFS::dont_verify_images,
         &GLOBAL_PREFS_MASK::dont_verify_images},
    };
    // Trying the rows in turn is harmless, since parse_double consumes nothing unless the current
    // tag is the one named. The flag is raised only after a successful read.
    for (const DOUBLE_PREF& d : doubles) {
        if (xp.parse_double(d.tag, p.*d.field)) {
            mask.*d.flag = true;
            return true;
        }
    }
    for (const BOOL_PREF& b : bools) {
        if (xp.parse_bool(b.tag, p.*b.field)) {
            mask.*b.flag = true;
            return true;
        }
    }
    return false;
}

// Preferences with a rule of their own (a clamp, a unit, a condition); false when the tag is
// none of them.
static bool parse_ruled_pref(XML_PARSER& xp, GLOBAL_PREFS& p, GLOBAL_PREFS_MASK& mask) {
    double d;
    int n;
    // At this level the hours belong to the whole week. The same tag names inside day_prefs are
    // taken by parse_day and never get here.
    if (xp.parse_double("start_hour", p.cpu_times.start_hour)) {
        mask.start_hour = true;
        return true;
    }
    if (xp.parse_double("end_hour", p.cpu_times.end_hour)) {
        mask.end_hour = true;
        return true;
    }
    if (xp.parse_double("net_start_hour", p.net_times.start_hour)) {
        mask.net_start_hour = true;
        return true;
    }
    if (xp.parse_double("net_end_hour", p.net_times.end_hour)) {
        mask.net_end_hour = true;
        return true;
    }
    if (xp.parse_double("work_buf_min_days", p.work_buf_min_days)) {
        // A negative buffer is stored as 0, and the flag is still raised, since the text did set
        // the value.
        if (p.work_buf_min_days < 0) p.work_buf_min_days = 0;
        mask.work_buf_min_days = true;
        return true;
    }
    if (xp.parse_double("work_buf_additional_days", p.work_buf_additional_days)) {
        if (p.work_buf_additional_days < 0) p.work_buf_additional_days = 0;
        mask.work_buf_additional_days = true;
        return true;
    }
    if (xp.parse_double("max_ncpus_pct", p.max_ncpus_pct)) {
        // Clamped to 0 to 100: 150 is stored as 100 and -5 as 0.
        if (p.max_ncpus_pct < 0) p.max_ncpus_pct = 0;
        if (p.max_ncpus_pct > 100) p.max_ncpus_pct = 100;
        mask.max_ncpus_pct = true;
        return true;
    }
    // The tag is max_cpus although the field and flag are called max_ncpus; write and write_subset
    // use the same tag, so the value survives a round trip.
    if (xp.parse_int("max_cpus", p.max_ncpus)) {
        if (p.max_ncpus < 0) p.max_ncpus = 0;
        mask.max_ncpus = true;
        return true;
    }
    if (xp.parse_double("disk_interval", p.disk_interval)) {
        if (p.disk_interval < 0) p.disk_interval = 0;
        mask.disk_interval = true;
        return true;
    }
    if (xp.parse_double("cpu_scheduling_period_minutes", p.cpu_scheduling_period_minutes)) {
        // Zero, negative and tiny values go back to the default of 60 instead of being clamped, so
        // the stored period is never 0.
        if (p.cpu_scheduling_period_minutes < 0.0001) p.cpu_scheduling_period_minutes = 60;
        mask.cpu_scheduling_period_minutes = true;
        return true;
    }
    // Read into a local because the unit changes: 75 in the text becomes 0.75 in the field.
    if (xp.parse_double("vm_max_used_pct", d)) {
        p.vm_max_used_frac = d / 100;
        mask.vm_max_used_frac = true;
        return true;
    }
    if (xp.parse_double("ram_max_used_busy_pct", d)) {
        // For the two RAM limits 0 stands for 100, giving a fraction of 1. The VM limit above has
        // no such rule, so 0 stays 0 there.
        if (!d) d = 100;
        p.ram_max_used_busy_frac = d / 100;
        mask.ram_max_used_busy_frac = true;
        return true;
    }
    if (xp.parse_double("ram_max_used_idle_pct", d)) {
        if (!d) d = 100;
        p.ram_max_used_idle_frac = d / 100;
        mask.ram_max_used_idle_frac = true;
        return true;
    }
    if (xp.parse_double("max_bytes_sec_up", p.max_bytes_sec_up)) {
        if (p.max_bytes_sec_up < 0) p.max_bytes_sec_up = 0;
        mask.max_bytes_sec_up = true;
        return true;
    }
    if (xp.parse_double("max_bytes_sec_down", p.max_bytes_sec_down)) {
        if (p.max_bytes_sec_down < 0) p.max_bytes_sec_down = 0;
        mask.max_bytes_sec_down = true;
        return true;
    }
    if (xp.parse_double("cpu_usage_limit", d)) {
        // Only values above 0 and up to 100 are accepted. With 0 or 150 the earlier limit and its
        // flag stay as they were, yet the result is true because the element has been consumed.
        if (d > 0 && d <= 100) {
            p.cpu_usage_limit = d;
            mask.cpu_usage_limit = true;
        }
        return true;
    }
    if (xp.parse_double("daily_xfer_limit_mb", d)) {
        // Zero is a valid value and raises the flag; a negative one is dropped and leaves field
        // and flag alone.
        if (d >= 0) {
            p.daily_xfer_limit_mb = d;
            mask.daily_xfer_limit_mb = true;
        }
        return true;
    }
    if (xp.parse_int("daily_xfer_period_days", n)) {
        if (n >= 0) {
            p.daily_xfer_period_days = n;
            mask.daily_xfer_period_days = true;
        }
        return true;
    }
    return false;
}

// Changes only what the text mentions, unless a venue matches host_venue, which must not be null.
// Returns 0 at the closing tag or at the end of the matching venue, and ERR_XML_SYNTAX if the
// input ends first; values read until then stay stored. The mask starts empty, so it describes
// this text alone.
int GLOBAL_PREFS::parse_override(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                                 GLOBAL_PREFS_MASK& mask) {
    char attrs[256], venue_name[256];
    bool in_venue = false, in_correct_venue = false;
    found_venue = false;
    mask.clear();
    while (!xp.next_tag(attrs, sizeof(attrs))) {
        if (!xp.last_was_tag) continue;
        // The opening tag is passed over if met but not required, so the caller may have read it
        // already.
        if (xp.tag_is("global_preferences")) continue;
        if (xp.tag_is("/global_preferences")) return 0;
        if (in_venue) {
            if (xp.tag_is("/venue")) {
                // Nothing after the matching venue may override it.
                if (in_correct_venue) return 0;
                in_venue = false;
                continue;
            }
            // Inside another host's venue the items are dropped one by one until its end tag, so
            // none of its values reach the fields.
            if (!in_correct_venue) continue;
        } else if (strstr(xp.current_tag, "venue")) {
            in_venue = true;
            // next_tag has put the attribute text of this very tag into attrs, apart from the name
            // in current_tag.
            parse_attr(attrs, "name", venue_name, sizeof(venue_name));
            if (!strcmp(venue_name, host_venue)) {
                // A matching venue replaces the general preferences instead of amending them:
                // values and flags gathered so far are thrown away. If the general part sets
                // max_cpus to 4 and the venue does not mention it, the result is 0.
                defaults();
                clear_bools();
                mask.clear();
                in_correct_venue = true;
                found_venue = true;
            } else {
                in_correct_venue = false;
            }
            continue;
        }
        if (xp.parse_str("source_project", source_project, sizeof(source_project))) continue;
        if (xp.parse_str("source_scheduler", source_scheduler, sizeof(source_scheduler))) continue;
        if (xp.parse_double("mod_time", mod_time)) {
            // A clock set wrong on the server must not pin the preferences in the future.
            double now = dtime();
            if (mod_time > now) mod_time = now;
            continue;
        }
        if (xp.tag_is("day_prefs")) {
            parse_day(xp);
            continue;
        }
        // The two readers share no tag, so their order does not matter.
        if (parse_plain_pref(xp, *this, mask)) continue;
        if (parse_ruled_pref(xp, *this, mask)) continue;
        if (xp.parse_bool("network_wifi_only", network_wifi_only)) continue;
        if (xp.parse_bool("host_specific", host_specific)) continue;
        // Skips the whole element, so that children of an unknown tag are not taken for
        // preferences. It does so silently; override_file_present, which write puts out, ends up
        // here.
        xp.skip_unexpected(xp.current_tag, false, "GLOBAL_PREFS::parse_override");
    }
    return ERR_XML_SYNTAX;
}

// If the file cannot be opened, the preferences and found_venue are left untouched. The mask is
// needed only to call parse and is dropped afterwards.
int GLOBAL_PREFS::parse_file(const char* filename, const char* host_venue, bool& found_venue) {
    FILE* f = zelto_fopen(filename, "r");
    if (!f) return ERR_FOPEN;
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    GLOBAL_PREFS_MASK mask;
    int retval = parse(xp, host_venue, found_venue, mask);
    fclose(f);
    return retval;
}

// Writes each boolean as 0 or 1 even when false, because a missing tag is not neutral on reading:
// without its tag, network_wifi_only would come back as true. The values are matched to the format
// by position, so a new tag needs its argument at the same place.
int GLOBAL_PREFS::write(MIOFILE& out) const {
    out.printf(
        "<global_preferences>\n"
        "   <source_project>%s</source_project>\n"
        "   <mod_time>%f</mod_time>\n"
        "   <battery_charge_min_pct>%f</battery_charge_min_pct>\n"
        "   <battery_max_temperature>%f</battery_max_temperature>\n"
        "   <run_on_batteries>%d</run_on_batteries>\n"
        "   <run_if_user_active>%d</run_if_user_active>\n"
        "   <run_gpu_if_user_active>%d</run_gpu_if_user_active>\n"
        "   <suspend_if_no_recent_input>%f</suspend_if_no_recent_input>\n"
        "   <suspend_cpu_usage>%f</suspend_cpu_usage>\n"
        "   <start_hour>%f</start_hour>\n"
        "   <end_hour>%f</end_hour>\n"
        "   <net_start_hour>%f</net_start_hour>\n"
        "   <net_end_hour>%f</net_end_hour>\n"
        "   <leave_apps_in_memory>%d</leave_apps_in_memory>\n"
        "   <confirm_before_connecting>%d</confirm_before_connecting>\n"
        "   <hangup_if_dialed>%d</hangup_if_dialed>\n"
        "   <dont_verify_images>%d</dont_verify_images>\n"
        "   <work_buf_min_days>%f</work_buf_min_days>\n"
        "   <work_buf_additional_days>%f</work_buf_additional_days>\n"
        "   <max_ncpus_pct>%f</max_ncpus_pct>\n"
        "   <cpu_scheduling_period_minutes>%f</cpu_scheduling_period_minutes>\n"
        "   <disk_interval>%f</disk_interval>\n"
        "   <disk_max_used_gb>%f</disk_max_used_gb>\n"
        "   <disk_max_used_pct>%f</disk_max_used_pct>\n"
        "   <disk_min_free_gb>%f</disk_min_free_gb>\n"
        "   <vm_max_used_pct>%f</vm_max_used_pct>\n"
        "   <ram_max_used_busy_pct>%f</ram_max_used_busy_pct>\n"
        "   <ram_max_used_idle_pct>%f</ram_max_used_idle_pct>\n"
        "   <idle_time_to_run>%f</idle_time_to_run>\n"
        "   <max_bytes_sec_up>%f</max_bytes_sec_up>\n"
        "   <max_bytes_sec_down>%f</max_bytes_sec_down>\n"
        "   <cpu_usage_limit>%f</cpu_usage_limit>\n"
        "   <daily_xfer_limit_mb>%f</daily_xfer_limit_mb>\n"
        "   <daily_xfer_period_days>%d</daily_xfer_period_days>\n"
        "   <override_file_present>%d</override_file_present>\n"
        "   <network_wifi_only>%d</network_wifi_only>\n",
        source_project, mod_time, battery_charge_min_pct, battery_max_temperature,
        run_on_batteries ? 1 : 0, run_if_user_active ? 1 : 0, run_gpu_if_user_active ? 1 : 0,
        suspend_if_no_recent_input, suspend_cpu_usage, cpu_times.start_hour, cpu_times.end_hour,
        net_times.start_hour, net_times.end_hour, leave_apps_in_memory ? 1 : 0,
        confirm_before_connecting ? 1 : 0, hangup_if_dialed ? 1 : 0, dont_verify_images ? 1 : 0,
        work_buf_min_days, work_buf_additional_days, max_ncpus_pct, cpu_scheduling_period_minutes,
        disk_interval, disk_max_used_gb, disk_max_used_pct, disk_min_free_gb,
        vm_max_used_frac * 100, ram_max_used_busy_frac * 100, ram_max_used_idle_frac * 100,
        idle_time_to_run, max_bytes_sec_up, max_bytes_sec_down, cpu_usage_limit,
        daily_xfer_limit_mb, daily_xfer_period_days, override_file_present ? 1 : 0,
        network_wifi_only ? 1 : 0);
    // Left out when 0, which is also what parse gives when the tag is missing.
    if (max_ncpus) out.printf("   <max_cpus>%d</max_cpus>\n", max_ncpus);
    write_day_prefs(out);
    out.printf("</global_preferences>\n");
    return 0;
}

// Writes the values whose flag is set, under tags that parse_override reads. mod_time and the
// source names are not part of the output, and the day preferences are written whatever the mask
// says.
int GLOBAL_PREFS::write_subset(MIOFILE& out, const GLOBAL_PREFS_MASK& mask) const {
    out.printf("<global_preferences>\n");
    // These helpers take the flag first and write nothing when it is false, so the calls below
    // need no conditions of their own.
    auto b = [&](bool set, const char* tag, bool value) {
        if (set) out.printf("   <%s>%d</%s>\n", tag, value ? 1 : 0, tag);
    };
    auto d = [&](bool set, const char* tag, double value) {
        if (set) out.printf("   <%s>%f</%s>\n", tag, value, tag);
    };
    auto i = [&](bool set, const char* tag, int value) {
        if (set) out.printf("   <%s>%d</%s>\n", tag, value, tag);
    };
    b(mask.run_on_batteries, "run_on_batteries", run_on_batteries);
    b(mask.run_if_user_active, "run_if_user_active", run_if_user_active);
    b(mask.run_gpu_if_user_active, "run_gpu_if_user_active", run_gpu_if_user_active);
    d(mask.idle_time_to_run, "idle_time_to_run", idle_time_to_run);
    d(mask.suspend_if_no_recent_input, "suspend_if_no_recent_input", suspend_if_no_recent_input);
    d(mask.suspend_cpu_usage, "suspend_cpu_usage", suspend_cpu_usage);
    d(mask.start_hour, "start_hour", cpu_times.start_hour);
    d(mask.end_hour, "end_hour", cpu_times.end_hour);
    d(mask.net_start_hour, "net_start_hour", net_times.start_hour);
    d(mask.net_end_hour, "net_end_hour", net_times.end_hour);
    b(mask.leave_apps_in_memory, "leave_apps_in_memory", leave_apps_in_memory);
    d(mask.battery_charge_min_pct, "battery_charge_min_pct", battery_charge_min_pct);
    d(mask.battery_max_temperature, "battery_max_temperature", battery_max_temperature);
    b(mask.confirm_before_connecting, "confirm_before_connecting", confirm_before_connecting);
    b(mask.hangup_if_dialed, "hangup_if_dialed", hangup_if_dialed);
    b(mask.dont_verify_images, "dont_verify_images", dont_verify_images);
    d(mask.work_buf_min_days, "work_buf_min_days", work_buf_min_days);
    d(mask.work_buf_additional_days, "work_buf_additional_days", work_buf_additional_days);
    d(mask.max_ncpus_pct, "max_ncpus_pct", max_ncpus_pct);
    i(mask.max_ncpus, "max_cpus", max_ncpus);
    d(mask.cpu_scheduling_period_minutes, "cpu_scheduling_period_minutes",
      cpu_scheduling_period_minutes);
    d(mask.disk_interval, "disk_interval", disk_interval);
    d(mask.disk_max_used_gb, "disk_max_used_gb", disk_max_used_gb);
    d(mask.disk_max_used_pct, "disk_max_used_pct", disk_max_used_pct);
    d(mask.disk_min_free_gb, "disk_min_free_gb", disk_min_free_gb);
    // The flag carries the fraction's name, but the tag and value are in percent: 0.75 goes out as
    // 75.000000 and is divided by 100 again on reading.
    d(mask.vm_max_used_frac, "vm_max_used_pct", vm_max_used_frac * 100);
    d(mask.ram_max_used_busy_frac, "ram_max_used_busy_pct", ram_max_used_busy_frac * 100);
    d(mask.ram_max_used_idle_frac, "ram_max_used_idle_pct", ram_max_used_idle_frac * 100);
    d(mask.max_bytes_sec_up, "max_bytes_sec_up", max_bytes_sec_up);
    d(mask.max_bytes_sec_down, "max_bytes_sec_down", max_bytes_sec_down);
    d(mask.cpu_usage_limit, "cpu_usage_limit", cpu_usage_limit);
    d(mask.daily_xfer_limit_mb, "daily_xfer_limit_mb", daily_xfer_limit_mb);
    i(mask.daily_xfer_period_days, "daily_xfer_period_days", daily_xfer_period_days);
    b(mask.network_wifi_only, "network_wifi_only", network_wifi_only);
    write_day_prefs(out);
    out.printf("</global_preferences>\n");
    return 0;
}

// Writes one block for a day that has CPU hours, network hours or both; other days leave no trace.
void GLOBAL_PREFS::write_day_prefs(MIOFILE& out) const {
    for (int i = 0; i < 7; i++) {
        const TIME_SPAN& cpu = cpu_times.week.days[i];
        const TIME_SPAN& net = net_times.week.days[i];
        if (!cpu.present && !net.present) continue;
        out.printf("   <day_prefs>\n      <day_of_week>%d</day_of_week>\n", i);
        // Only the half that is present is written, so that parse_day does not mark the other one
        // as set. Hours are rounded to two decimals: 9.25 is kept, 8.3333 comes back as 8.33.
        if (cpu.present) {
            out.printf("      <start_hour>%.02f</start_hour>\n      <end_hour>%.02f</end_hour>\n",
                       cpu.start_hour, cpu.end_hour);
        }
        if (net.present) {
            out.printf(
                "      <net_start_hour>%.02f</net_start_hour>\n      "
                "<net_end_hour>%.02f</net_end_hour>\n",
                net.start_hour, net.end_hour);
        }
        out.printf("   </day_prefs>\n");
    }
}
