// The user's computing preferences (GLOBAL_PREFS, element "global_preferences" inside
// "init_data.xml"), with optional per-location "venue" sections; the mask of which
// preferences a parsed text contained (GLOBAL_PREFS_MASK); and the time-of-day restrictions
// (TIME_SPAN, WEEK_PREFS, TIME_PREFS).
//
// Plain value records, copied by assignment; one thread at a time. Units: hours 0 to 24 for
// time spans, percent for cpu_usage_limit and the *_pct elements (the *_frac fields hold the
// fraction), bytes per second for the transfer limits, seconds since the epoch for times.
#ifndef HAVREL_LIB_PREFS_H
#define HAVREL_LIB_PREFS_H

class MIOFILE;
class XML_PARSER;

// Work is allowed from start_hour to end_hour: equal hours, or 0 to 24, mean always; 24 to 0
// means never; a start after the end wraps over midnight.
struct TIME_SPAN {
    static constexpr int ALWAYS = 7000;
    static constexpr int NEVER = 7001;
    static constexpr int BETWEEN = 7002;

    bool present;  // this span applies
    double start_hour;
    double end_hour;

    TIME_SPAN() : present(false), start_hour(0), end_hour(0) {}
    TIME_SPAN(double start, double end) : present(false), start_hour(start), end_hour(end) {}
    // Whether work is not allowed at `hour` (0 to 24).
    bool suspended(double hour) const;
    // ALWAYS, NEVER or BETWEEN.
    int mode() const;
};

// Per-weekday overrides; index 0 is Sunday (tm_wday numbering).
struct WEEK_PREFS {
    TIME_SPAN days[7];

    // Every day absent with hours 0.
    void clear();
    // Marks the day present with those hours; days outside 0 to 6 are ignored.
    void set(int day, double start, double end);
    void set(int day, TIME_SPAN* span);
    // Clears the day's present flag.
    void unset(int day);
};

// A span for the whole week (the inherited hours) plus per-day overrides.
struct TIME_PREFS : public TIME_SPAN {
    WEEK_PREFS week;

    TIME_PREFS() {}
    TIME_PREFS(double start, double end) : TIME_SPAN(start, end) {}
    // Zeroes the whole-week hours and every day span; the whole-week present flag stays.
    void clear();
    // Whether work is suspended at `t` (seconds since the epoch, taken in local time): the
    // weekday's span when present, else the whole-week span.
    bool suspended(double t) const;
};

// Which preferences a parsed text contained.
struct GLOBAL_PREFS_MASK {
    bool battery_charge_min_pct;
    bool battery_max_temperature;
    bool confirm_before_connecting;
    bool cpu_scheduling_period_minutes;
    bool cpu_usage_limit;
    bool daily_xfer_limit_mb;
    bool daily_xfer_period_days;
    bool disk_interval;
    bool disk_max_used_gb;
    bool disk_max_used_pct;
    bool disk_min_free_gb;
    bool dont_verify_images;
    bool end_hour;
    bool hangup_if_dialed;
    bool idle_time_to_run;
    bool leave_apps_in_memory;
    bool max_bytes_sec_down;
    bool max_bytes_sec_up;
    bool max_ncpus;
    bool max_ncpus_pct;
    bool net_end_hour;
    bool net_start_hour;
    bool network_wifi_only;
    bool ram_max_used_busy_frac;
    bool ram_max_used_idle_frac;
    bool run_if_user_active;
    bool run_gpu_if_user_active;
    bool run_on_batteries;
    bool start_hour;
    bool suspend_cpu_usage;
    bool suspend_if_no_recent_input;
    bool vm_max_used_frac;
    bool work_buf_additional_days;
    bool work_buf_min_days;

    GLOBAL_PREFS_MASK() { clear(); }
    // All false.
    void clear();
    // All true except suspend_cpu_usage.
    void set_all();
    bool are_prefs_set() const;
    // Any of cpu_usage_limit, disk_max_used_gb, end_hour, idle_time_to_run, net_end_hour,
    // net_start_hour, run_if_user_active, run_on_batteries, start_hour.
    bool are_simple_prefs_set() const;
};

class GLOBAL_PREFS {
  public:
    double mod_time;  // seconds since the epoch
    double battery_charge_min_pct;
    double battery_max_temperature;  // degrees Celsius
    bool confirm_before_connecting;
    double cpu_scheduling_period_minutes;
    TIME_PREFS cpu_times;    // "start_hour", "end_hour" and the day spans
    double cpu_usage_limit;  // percent of CPU time
    double daily_xfer_limit_mb;
    int daily_xfer_period_days;
    double disk_interval;  // seconds between disk writes
    double disk_max_used_gb;
    double disk_max_used_pct;
    double disk_min_free_gb;
    bool dont_verify_images;
    bool hangup_if_dialed;
    double idle_time_to_run;  // minutes
    bool leave_apps_in_memory;
    double max_bytes_sec_down;  // bytes per second, 0 = no limit
    double max_bytes_sec_up;
    int max_ncpus;  // element "max_cpus"
    double max_ncpus_pct;
    TIME_PREFS net_times;  // "net_start_hour", "net_end_hour" and the day spans
    bool network_wifi_only;
    double ram_max_used_busy_frac;  // element "ram_max_used_busy_pct" / 100
    double ram_max_used_idle_frac;  // element "ram_max_used_idle_pct" / 100
    bool run_gpu_if_user_active;
    bool run_if_user_active;
    bool run_on_batteries;
    double suspend_cpu_usage;
    double suspend_if_no_recent_input;
    double vm_max_used_frac;  // element "vm_max_used_pct" / 100
    double work_buf_additional_days;
    double work_buf_min_days;
    char source_project[256];
    char source_scheduler[256];
    bool host_specific;
    bool override_file_present;  // written, never parsed

    // Zeroes the time spans' hours and days, then defaults(); mod_time 0, texts empty,
    // host_specific false, override_file_present false.
    GLOBAL_PREFS();
    // Every preference to its default; the time spans' hours and days cleared. mod_time, the
    // two texts, host_specific, override_file_present and the whole-week present flags stay.
    void defaults();
    // defaults(), mod_time 0, texts empty, host_specific false.
    void init();
    // The seven yes/no preferences false, network_wifi_only true.
    void clear_bools();
    // init(), clear_bools(), parse_override(): the body of "global_preferences" after its
    // start tag. `host_venue` selects a venue section ("" for none); found_venue tells whether
    // it was there; `mask` gets the preferences read. 0 or ERR_XML_SYNTAX.
    int parse(XML_PARSER& xp, const char* host_venue, bool& found_venue, GLOBAL_PREFS_MASK& mask);
    // The same without resetting the record first.
    int parse_override(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                       GLOBAL_PREFS_MASK& mask);
    // One "day_prefs" element: 0, or ERR_XML_SYNTAX for a weekday outside 0 to 6 or a
    // premature end of input.
    int parse_day(XML_PARSER& xp);
    // A file holding a "global_preferences" element. ERR_FOPEN when it cannot be opened.
    int parse_file(const char* filename, const char* host_venue, bool& found_venue);
    // The whole element; returns 0.
    int write(MIOFILE& out) const;
    // Only the preferences whose mask flag is set; returns 0.
    int write_subset(MIOFILE& out, const GLOBAL_PREFS_MASK& mask) const;
    // One "day_prefs" element for each weekday with a CPU or network span.
    void write_day_prefs(MIOFILE& out) const;
};

#endif
