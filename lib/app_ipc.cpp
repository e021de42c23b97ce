/*
 * Loads, stores, copies and writes out the job's start-up record, and maps logical file names and
 * project URLs to paths. Reading pulls the whole stream into memory, checks the start tag, resets
 * the record and then hands each element to a nested parser or to the scalar tables until the end
 * tag is met. Writing emits the same elements as text, so a field takes part in the round trip
 * only if both directions know its tag. The record owns one heap text, project_preferences, and
 * much of the order in copying, clearing and parsing exists to free it exactly once. The name
 * resolvers are independent of the record.
 */
#include "app_ipc.h"

#include <errno.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "filesys.h"
#include "miofile.h"
#include "parse.h"
#include "url.h"

// Copies at most size - 1 bytes and always terminates (size > 0).
static void copy_bounded(char* dest, const char* src, size_t size) {
    // Looking at no more than size - 1 bytes leaves room for the terminator: with size 4 and
    // "abcdef", n is 3, "abc" is copied and dest[3] becomes 0. A size of 0 would wrap size - 1 to
    // a huge count, so callers rule it out first.
    size_t n = strnlen(src, size - 1);
    memcpy(dest, src, n);
    dest[n] = 0;
}

APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) {
    // A record that is never parsed must still read as "nothing known", not as garbage.
    clear();
}

// The pointer has to be null before copy() runs, because copy() begins by freeing whatever the
// record holds; on a new object that would otherwise be an indeterminate address.
APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& other) : project_preferences(nullptr) {
    copy(other);
}

APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& other) {
    if (this != &other) copy(other);
    return *this;
}

APP_INIT_DATA::~APP_INIT_DATA() {
    free(project_preferences);
    project_preferences = nullptr;
}

void APP_INIT_DATA::copy(const APP_INIT_DATA& a) {
    // Self-copy must stop here: further down the old preferences text is freed before the source's
    // is duplicated, and with one object those are the same text.
    if (this == &a) return;
    // Same-sized arrays: copying the whole array copies the text with its bound.
    major_version = a.major_version;
    minor_version = a.minor_version;
    release = a.release;
    app_version = a.app_version;
    memcpy(app_name, a.app_name, sizeof(app_name));
    memcpy(symstore, a.symstore, sizeof(symstore));
    memcpy(acct_mgr_url, a.acct_mgr_url, sizeof(acct_mgr_url));
    free(project_preferences);
    // The duplicate gives each record its own text, so both destructors can free theirs. If strdup
    // runs out of memory the result is null, which reads the same as a record without preferences.
    project_preferences = a.project_preferences ? strdup(a.project_preferences) : nullptr;
    userid = a.userid;
    teamid = a.teamid;
    hostid = a.hostid;
    memcpy(user_name, a.user_name, sizeof(user_name));
    memcpy(team_name, a.team_name, sizeof(team_name));
    memcpy(project_dir, a.project_dir, sizeof(project_dir));
    memcpy(zelto_dir, a.zelto_dir, sizeof(zelto_dir));
    memcpy(wu_name, a.wu_name, sizeof(wu_name));
    memcpy(result_name, a.result_name, sizeof(result_name));
    memcpy(authenticator, a.authenticator, sizeof(authenticator));
    slot = a.slot;
    client_pid = a.client_pid;
    user_total_credit = a.user_total_credit;
    user_expavg_credit = a.user_expavg_credit;
    host_total_credit = a.host_total_credit;
    host_expavg_credit = a.host_expavg_credit;
    resource_share_fraction = a.resource_share_fraction;
    host_info = a.host_info;
    proxy_info = a.proxy_info;
    global_prefs = a.global_prefs;
    starting_elapsed_time = a.starting_elapsed_time;
    using_sandbox = a.using_sandbox;
    vm_extensions_disabled = a.vm_extensions_disabled;
    rsc_fpops_est = a.rsc_fpops_est;
    rsc_fpops_bound = a.rsc_fpops_bound;
    rsc_memory_bound = a.rsc_memory_bound;
    rsc_disk_bound = a.rsc_disk_bound;
    computation_deadline = a.computation_deadline;
    fraction_done_start = a.fraction_done_start;
    fraction_done_end = a.fraction_done_end;
    memcpy(gpu_type, a.gpu_type, sizeof(gpu_type));
    gpu_device_num = a.gpu_device_num;
    gpu_opencl_dev_index = a.gpu_opencl_dev_index;
    gpu_usage = a.gpu_usage;
    ncpus = a.ncpus;
    vbox_window = a.vbox_window;
    checkpoint_period = a.checkpoint_period;
    shm_key = a.shm_key;
    wu_cpu_time = a.wu_cpu_time;
}

// Only the first byte of each text is zeroed, which is enough for string use; bytes behind it keep
// their old contents. A new field needs a line here, one in copy(), a way to be read in the parser
// and an output in write_init_data_file, or it will be stale or lost on one of those paths.
void APP_INIT_DATA::clear() {
    major_version = 0;
    minor_version = 0;
    release = 0;
    app_version = 0;
    app_name[0] = 0;
    symstore[0] = 0;
    acct_mgr_url[0] = 0;
    // Dropped, not freed, since the constructor also comes through here. On a record in use, free
    // the text beforehand as parse_init_data_file does, or it leaks.
    project_preferences = nullptr;
    userid = 0;
    teamid = 0;
    hostid = 0;
    user_name[0] = 0;
    team_name[0] = 0;
    project_dir[0] = 0;
    zelto_dir[0] = 0;
    wu_name[0] = 0;
    result_name[0] = 0;
    authenticator[0] = 0;
    slot = 0;
    client_pid = 0;
    user_total_credit = 0;
    user_expavg_credit = 0;
    host_total_credit = 0;
    host_expavg_credit = 0;
    resource_share_fraction = 0;
    host_info.clear_host_info();
    proxy_info.clear();
    global_prefs.defaults();
    starting_elapsed_time = 0;
    using_sandbox = false;
    vm_extensions_disabled = false;
    rsc_fpops_est = 0;
    rsc_fpops_bound = 0;
    rsc_memory_bound = 0;
    rsc_disk_bound = 0;
    computation_deadline = 0;
    fraction_done_start = 0;
    fraction_done_end = 0;
    gpu_type[0] = 0;
    gpu_device_num = -1;
    gpu_opencl_dev_index = -1;
    gpu_usage = 0;
    ncpus = 0;
    vbox_window = false;
    checkpoint_period = 0;
    shm_key = 0;
    wu_cpu_time = 0;
}

// The scalar elements: each is named after its field.
static bool parse_init_data_scalar(XML_PARSER& xp, APP_INIT_DATA& a) {
    // Each table pairs a tag with a pointer to member, so one loop per type serves all its fields
    // and a new scalar needs just a row. The row's type must match the field's, which the compiler
    // enforces.
    struct INT_FIELD {
        const char* tag;
        int APP_INIT_DATA::*field;
    };
    static const INT_FIELD ints[] = {
        {"major_version", &APP_INIT_DATA::major_version},
        {"minor_version", &APP_INIT_DATA::minor_version},
        {"release", &APP_INIT_DATA::release},
        {"app_version", &APP_INIT_DATA::app_version},
        {"userid", &APP_INIT_DATA::userid},
        {"teamid", &APP_INIT_DATA::teamid},
        {"hostid", &APP_INIT_DATA::hostid},
        {"slot", &APP_INIT_DATA::slot},
        {"client_pid", &APP_INIT_DATA::client_pid},
        {"gpu_device_num", &APP_INIT_DATA::gpu_device_num},
        {"gpu_opencl_dev_index", &APP_INIT_DATA::gpu_opencl_dev_index},
        {"shm_key", &APP_INIT_DATA::shm_key},
    };
    struct DOUBLE_FIELD {
        const char* tag;
        double APP_INIT_DATA::*field;
    };
    static const DOUBLE_FIELD doubles[] = {
        {"user_total_credit", &APP_INIT_DATA::user_total_credit},
        {"user_expavg_credit", &APP_INIT_DATA::user_expavg_credit},
        {"host_total_credit", &APP_INIT_DATA::host_total_credit},
        {"host_expavg_credit", &APP_INIT_DATA::host_expavg_credit},
        {"resource_share_fraction", &APP_INIT_DATA::resource_share_fraction},
        {"starting_elapsed_time", &APP_INIT_DATA::starting_elapsed_time},
        {"rsc_fpops_est", &APP_INIT_DATA::rsc_fpops_est},
        {"rsc_fpops_bound", &APP_INIT_DATA::rsc_fpops_bound},
        {"rsc_memory_bound", &APP_INIT_DATA::rsc_memory_bound},
        {"rsc_disk_bound", &APP_INIT_DATA::rsc_disk_bound},
        {"computation_deadline", &APP_INIT_DATA::computation_deadline},
        {"fraction_done_start", &APP_INIT_DATA::fraction_done_start},
        {"fraction_done_end", &APP_INIT_DATA::fraction_done_end},
        {"gpu_usage", &APP_INIT_DATA::gpu_usage},
        {"ncpus", &APP_INIT_DATA::ncpus},
        {"checkpoint_period", &APP_INIT_DATA::checkpoint_period},
        {"wu_cpu_time", &APP_INIT_DATA::wu_cpu_time},
    };
    struct BOOL_FIELD {
        const char* tag;
        bool APP_INIT_DATA::*field;
    };
    static const BOOL_FIELD bools[] = {
        {"using_sandbox", &APP_INIT_DATA::using_sandbox},
        {"vm_extensions_disabled", &APP_INIT_DATA::vm_extensions_disabled},
        {"vbox_window", &APP_INIT_DATA::vbox_window},
    };
    // The first parser that accepts the current tag ends the search. For a slot element holding 3,
    // the int loop passes over the rows before it, stores 3 in a.slot and returns true, and the
    // doubles, flags and texts are not tried.
    for (const INT_FIELD& f : ints) {
        if (xp.parse_int(f.tag, a.*f.field)) return true;
    }
    for (const DOUBLE_FIELD& f : doubles) {
        if (xp.parse_double(f.tag, a.*f.field)) return true;
    }
    for (const BOOL_FIELD& f : bools) {
        if (xp.parse_bool(f.tag, a.*f.field)) return true;
    }
    if (xp.parse_str("app_name", a.app_name, sizeof(a.app_name))) return true;
    if (xp.parse_str("symstore", a.symstore, sizeof(a.symstore))) return true;
    if (xp.parse_str("acct_mgr_url", a.acct_mgr_url, sizeof(a.acct_mgr_url))) return true;
    // The user and team names are held un-escaped and are escaped again on writing. The other
    // texts get no such step in either direction, so what is stored is what appears between the
    // tags.
    if (xp.parse_str("user_name", a.user_name, sizeof(a.user_name))) {
        xml_unescape(a.user_name);
        return true;
    }
    if (xp.parse_str("team_name", a.team_name, sizeof(a.team_name))) {
        xml_unescape(a.team_name);
        return true;
    }
    if (xp.parse_str("project_dir", a.project_dir, sizeof(a.project_dir))) return true;
    if (xp.parse_str("zelto_dir", a.zelto_dir, sizeof(a.zelto_dir))) return true;
    if (xp.parse_str("wu_name", a.wu_name, sizeof(a.wu_name))) return true;
    if (xp.parse_str("result_name", a.result_name, sizeof(a.result_name))) return true;
    if (xp.parse_str("authenticator", a.authenticator, sizeof(a.authenticator))) return true;
    if (xp.parse_str("gpu_type", a.gpu_type, sizeof(a.gpu_type))) return true;
    // Tells the caller that the tag is not a scalar known here, so that it skips the element.
    return false;
}

namespace {

// Init data larger than this is not the client's: refused rather than read into memory.
const size_t INIT_DATA_LIMIT = 64 * 1024 * 1024;

// The rest of `f`, whole; false on a read error or past the limit.
bool read_rest(FILE* f, std::string& text) {
    char buf[16384];
    for (;;) {
        size_t n = fread(buf, 1, sizeof(buf), f);
        text.append(buf, n);
        // Checked after the append, so the text can exceed the limit by up to one 16384-byte block
        // before it is refused; exactly 64 MiB (67,108,864 bytes) is still accepted.
        if (text.size() > INIT_DATA_LIMIT) return false;
        // A full block means there may be more. When the size is an exact multiple of 16384, the
        // next fread returns 0 and the end is settled below.
        if (n == sizeof(buf)) continue;
        // A signal can interrupt the read part way. The bytes already received were appended
        // above, so clearing the error flag and reading on loses and repeats nothing.
        if (ferror(f) && errno == EINTR) {
            clearerr(f);
            continue;
        }
        // A short block without an error is the end of the file, which is success, even when
        // nothing was read at all.
        return !ferror(f);
    }
}

}  // namespace

int parse_init_data_file(FILE* f, APP_INIT_DATA& a) {
    // Read whole and parsed from memory: the parser then takes its bytes from the buffer,
    // not one fgetc call each. A zero byte ends the text, as it ends the parser's input.
    std::string text;
    // A failed or oversized read is turned into empty input, so it takes the missing-start-tag
    // path below and returns ERR_XML_SYNTAX instead of parsing a partial record.
    if (!read_rest(f, text)) text.clear();
    MIOFILE mf;
    // The parser works on the buffer of text, so text must stay alive and unchanged until parsing
    // is over.
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    // Tested before the record is touched, so input that is not init data leaves the caller's
    // earlier values intact.
    if (!xp.parse_start("app_init_data")) {
        fprintf(stderr, "no start tag in app init data\n");
        return ERR_XML_SYNTAX;
    }
    // clear() only nulls this pointer, so the text from an earlier parse has to be released before
    // it.
    free(a.project_preferences);
    a.project_preferences = nullptr;
    a.clear();
    // Defaults for a file without these two elements: the job then covers the whole range from 0
    // to 1, whereas clear() alone would leave an empty range from 0 to 0. Elements in the file
    // overwrite them.
    a.fraction_done_start = 0;
    a.fraction_done_end = 1;

    // next_tag() returning true means the input has run out, which leads to the missing-end-tag
    // error after the loop.
    while (!xp.next_tag()) {
        // Stray text between elements is skipped and does not fail the read; the allowance only
        // limits how many such lines reach stderr.
        if (!xp.last_was_tag) {
            if (xp.unexpected_items.allow()) {
                fprintf(stderr, "unexpected text in init_data.xml: %s\n", xp.current_tag);
            }
            continue;
        }
        // The only successful way out; whatever follows the end tag is ignored.
        if (xp.tag_is("/app_init_data")) return 0;
        if (xp.tag_is("project_preferences")) {
            // A second element replaces the first rather than leaking it.
            free(a.project_preferences);
            // Nulled before the copy is attempted, so if dup_element fails and the function
            // returns early, the destructor does not free the old text a second time.
            a.project_preferences = nullptr;
            // Takes the raw text from mf, the same source xp reads, so that the tag loop carries
            // on behind the copied element.
            int retval = dup_element(mf, "project_preferences", &a.project_preferences);
            if (retval) return retval;
            continue;
        }
        if (xp.tag_is("global_preferences")) {
            GLOBAL_PREFS_MASK mask;
            bool found_venue;
            // found_venue and mask are outputs the preferences parser asks for; nothing here uses
            // them. An error ends the read, with the record holding what was parsed so far.
            int retval = a.global_prefs.parse(xp, "", found_venue, mask);
            if (retval) return retval;
            continue;
        }
        if (xp.tag_is("host_info")) {
            a.host_info.parse(xp, false);
            continue;
        }
        if (xp.tag_is("proxy_info")) {
            a.proxy_info.parse(xp);
            continue;
        }
        if (parse_init_data_scalar(xp, a)) continue;
        // Unknown elements are passed over, so a file with tags this reader lacks still loads.
        xp.skip_unexpected(xp.current_tag, false, "parse_init_data_file");
    }
    fprintf(stderr, "parse_init_data_file: no end tag\n");
    return ERR_XML_SYNTAX;
}

// Numbers written with %f keep six decimals, so 0.1234567 comes back as 0.123457. Elements for
// empty texts are mostly left out; the reader's clear() then supplies the empty value.
int write_init_data_file(FILE* f, const APP_INIT_DATA& a) {
    char buf[2048];
    fprintf(f,
            "<app_init_data>\n"
            "<major_version>%d</major_version>\n"
            "<minor_version>%d</minor_version>\n"
            "<release>%d</release>\n"
            "<app_version>%d</app_version>\n"
            "<userid>%d</userid>\n"
            "<teamid>%d</teamid>\n"
            "<hostid>%d</hostid>\n",
            a.major_version, a.minor_version, a.release, a.app_version, a.userid, a.teamid,
            a.hostid);
    if (a.app_name[0]) fprintf(f, "<app_name>%s</app_name>\n", a.app_name);
    if (a.symstore[0]) fprintf(f, "<symstore>%s</symstore>\n", a.symstore);
    if (a.acct_mgr_url[0]) fprintf(f, "<acct_mgr_url>%s</acct_mgr_url>\n", a.acct_mgr_url);
    // The stored text carries its own element tags, so the element appears nested twice;
    // the client's readers expect this layout.
    if (a.project_preferences && a.project_preferences[0]) {
        fprintf(f, "<project_preferences>\n%s</project_preferences>\n", a.project_preferences);
    }
    if (a.team_name[0]) {
        // The record is const, so the escaped form goes to buf. Without escaping, a team called
        // "A&B" would make the file malformed XML.
        xml_escape(a.team_name, buf, sizeof(buf));
        fprintf(f, "<team_name>%s</team_name>\n", buf);
    }
    if (a.user_name[0]) {
        xml_escape(a.user_name, buf, sizeof(buf));
        fprintf(f, "<user_name>%s</user_name>\n", buf);
    }
    if (a.project_dir[0]) fprintf(f, "<project_dir>%s</project_dir>\n", a.project_dir);
    if (a.zelto_dir[0]) fprintf(f, "<zelto_dir>%s</zelto_dir>\n", a.zelto_dir);
    if (a.authenticator[0]) fprintf(f, "<authenticator>%s</authenticator>\n", a.authenticator);
    if (a.wu_name[0]) fprintf(f, "<wu_name>%s</wu_name>\n", a.wu_name);
    if (a.result_name[0]) fprintf(f, "<result_name>%s</result_name>\n", a.result_name);
    fprintf(f, "<shm_key>%d</shm_key>\n", a.shm_key);
    // No line feed after vm_extensions_disabled: the client's own files look like this.
    fprintf(f,
            "<slot>%d</slot>\n"
            "<client_pid>%d</client_pid>\n"
            "<wu_cpu_time>%f</wu_cpu_time>\n"
            "<starting_elapsed_time>%f</starting_elapsed_time>\n"
            "<using_sandbox>%d</using_sandbox>\n"
            "<vm_extensions_disabled>%d</vm_extensions_disabled>"
            "<user_total_credit>%f</user_total_credit>\n"
            "<user_expavg_credit>%f</user_expavg_credit>\n"
            "<host_total_credit>%f</host_total_credit>\n"
            "<host_expavg_credit>%f</host_expavg_credit>\n"
            "<resource_share_fraction>%f</resource_share_fraction>\n"
            "<checkpoint_period>%f</checkpoint_period>\n"
            "<fraction_done_start>%f</fraction_done_start>\n"
            "<fraction_done_end>%f</fraction_done_end>\n"
            "<gpu_type>%s</gpu_type>\n"
            "<gpu_device_num>%d</gpu_device_num>\n"
            "<gpu_opencl_dev_index>%d</gpu_opencl_dev_index>\n"
            "<gpu_usage>%f</gpu_usage>\n"
            "<ncpus>%f</ncpus>\n"
            "<rsc_fpops_est>%f</rsc_fpops_est>\n"
            "<rsc_fpops_bound>%f</rsc_fpops_bound>\n"
            "<rsc_memory_bound>%f</rsc_memory_bound>\n"
            "<rsc_disk_bound>%f</rsc_disk_bound>\n"
            "<computation_deadline>%f</computation_deadline>\n"
            "<vbox_window>%d</vbox_window>\n",
            a.slot, a.client_pid, a.wu_cpu_time, a.starting_elapsed_time, a.using_sandbox ? 1 : 0,
            a.vm_extensions_disabled ? 1 : 0, a.user_total_credit, a.user_expavg_credit,
            a.host_total_credit, a.host_expavg_credit, a.resource_share_fraction,
            a.checkpoint_period, a.fraction_done_start, a.fraction_done_end, a.gpu_type,
            a.gpu_device_num, a.gpu_opencl_dev_index, a.gpu_usage, a.ncpus, a.rsc_fpops_est,
            a.rsc_fpops_bound, a.rsc_memory_bound, a.rsc_disk_bound, a.computation_deadline,
            a.vbox_window ? 1 : 0);
    // The nested records write through a MIOFILE wrapped around the same FILE, which puts their
    // elements inside the app_init_data element.
    MIOFILE mf;
    mf.init_file(f);
    a.host_info.write(mf, true, true);
    a.proxy_info.write(mf);
    a.global_prefs.write(mf);
    // Must come last: the reader returns as soon as it meets this tag, and treats its absence as a
    // syntax error.
    fprintf(f, "</app_init_data>\n");
    return 0;
}

// The first line of a soft-link file, or "" when the name is a symbolic link (left alone) or
// cannot be opened.
static void read_soft_link_line(const char* virtual_name, char* line, int capacity) {
    // Set first, so that each early return below hands back an empty line, which the resolvers
    // take as "not a soft link".
    line[0] = 0;
    if (is_symlink(virtual_name)) return;
    FILE* fp = zelto_fopen(virtual_name, "r");
    if (!fp) return;
    // On an empty file fgets stores nothing, and after a read error the buffer's contents are
    // indeterminate, hence the reset. At most capacity - 1 characters of the line are seen, 511
    // for both callers.
    if (!fgets(line, capacity, fp)) line[0] = 0;
    fclose(fp);
}

int zelto_resolve_filename(const char* virtual_name, char* physical, int len) {
    if (!virtual_name) return ERR_NULL_POINTER;
    // With no room for even a terminator, physical is left unwritten and the call still reports 0.
    if (len <= 0) return 0;
    // The name itself is the default answer, in place before the file is looked at, and is cut to
    // fit len.
    copy_bounded(physical, virtual_name, static_cast<size_t>(len));
    char line[512];
    read_soft_link_line(virtual_name, line, sizeof(line));
    // A soft_link element holding ../../projects/p/app yields just that path: it is not joined to
    // the link's directory, and it is not resolved again if it names another soft-link file.
    if (strstr(line, "<soft_link>")) parse_str(line, "<soft_link>", physical, len);
    return 0;
}

// Same rules as the buffer version, but the std::string result has no length limit of its own.
int zelto_resolve_filename_s(const char* virtual_name, std::string& physical) {
    if (!virtual_name) return ERR_NULL_POINTER;
    physical = virtual_name;
    char line[512];
    read_soft_link_line(virtual_name, line, sizeof(line));
    if (strstr(line, "<soft_link>")) parse_str(line, "<soft_link>", physical);
    return 0;
}

void url_to_project_dir(const char* url, char* dir, int dir_size) {
    // Also keeps a negative size from turning into a huge one in the cast below.
    if (dir_size <= 0) return;
    // Sized to the URL plus terminator, so this relies on escape_project_url not producing a text
    // longer than its input.
    std::vector<char> name(strlen(url) + 1);
    escape_project_url(url, name.data());
    // snprintf cuts the path and still terminates it: with dir_size 12 and the name "abc", dir
    // receives "projects/ab".
    snprintf(dir, static_cast<size_t>(dir_size), "%s/%s", "projects", name.data());
}
