// APP_INIT_DATA: what the client hands the job in "init_data.xml" (who the user and host are,
// where the project's and the client's files are, which shared memory to attach, CPU time
// already used, checkpoint period, preferences), its reader and writer, and the resolution of
// logical file names through soft-link files.
//
// Ownership: the record owns its project_preferences text (malloc'ed, released with free);
// everything else is held by value. Copies are deep. One thread at a time.
// Units: seconds for times and periods, bytes for the memory and disk bounds.
#ifndef HAVREL_LIB_APP_IPC_H
#define HAVREL_LIB_APP_IPC_H

#include <cstdio>
#include <string>

#include "hostinfo.h"
#include "prefs.h"
#include "proxy_info.h"

// The memory-mapped file of the message block in the slot directory (shm_key -1).
#define MMAPPED_FILE_NAME "zelto_mmap_file"
#define INIT_DATA_FILE "init_data.xml"

class APP_INIT_DATA {
  public:
    int major_version;  // the client's version
    int minor_version;
    int release;
    int app_version;
    char app_name[256];
    char symstore[256];
    char acct_mgr_url[256];
    // The "project_preferences" element as raw XML text, tags included; owned; may be null.
    char* project_preferences;
    int userid;
    int teamid;
    int hostid;
    char user_name[256];  // un-escaped
    char team_name[256];  // un-escaped
    char project_dir[256];
    char zelto_dir[256];  // the client's data directory
    char wu_name[256];
    char result_name[256];
    char authenticator[256];
    int slot;
    int client_pid;  // 0 when not given
    double user_total_credit;
    double user_expavg_credit;
    double host_total_credit;
    double host_expavg_credit;
    double resource_share_fraction;
    HOST_INFO host_info;
    PROXY_INFO proxy_info;
    GLOBAL_PREFS global_prefs;
    double starting_elapsed_time;  // of earlier runs
    bool using_sandbox;
    bool vm_extensions_disabled;
    double rsc_fpops_est;
    double rsc_fpops_bound;
    double rsc_memory_bound;      // bytes
    double rsc_disk_bound;        // bytes
    double computation_deadline;  // seconds since the epoch
    double fraction_done_start;
    double fraction_done_end;
    char gpu_type[64];         // empty for none
    int gpu_device_num;        // -1 for none
    int gpu_opencl_dev_index;  // -1 for none
    double gpu_usage;
    double ncpus;
    bool vbox_window;
    double checkpoint_period;  // seconds
    int shm_key;               // System V key; -1: map MMAPPED_FILE_NAME
    double wu_cpu_time;        // CPU time of earlier runs

    // Starts cleared (as clear()) with no project preferences.
    APP_INIT_DATA();
    APP_INIT_DATA(const APP_INIT_DATA& other);
    APP_INIT_DATA& operator=(const APP_INIT_DATA& other);
    ~APP_INIT_DATA();
    // Every field copied; project_preferences becomes a fresh duplicate (or null) after the
    // text held before is released.
    void copy(const APP_INIT_DATA& other);
    // Texts empty, numbers and flags 0, nested records reset, gpu_device_num and
    // gpu_opencl_dev_index -1. project_preferences is set to null WITHOUT being released:
    // callers free it first.
    void clear();
};

// Reads "init_data.xml" from `f` into `a`. 0, ERR_XML_SYNTAX (no start tag: `a` untouched;
// no end tag: `a` holds what was read), or the error of the project-preferences copy or the
// preferences reader. Reads `f` byte by byte (no read-ahead), so the raw copy of the project
// preferences continues on the same FILE.
int parse_init_data_file(FILE* f, APP_INIT_DATA& a);
// Writes the record in the client's layout; returns 0.
int write_init_data_file(FILE* f, const APP_INIT_DATA& a);

// Resolves a logical file name: a regular file whose first line holds
// "<soft_link>PATH</soft_link>" stands for PATH; anything else (a symbolic link, a file that
// cannot be opened, a first line without the element) resolves to the name itself.
// ERR_NULL_POINTER for a null name, else 0. `physical` has capacity `len`.
int zelto_resolve_filename(const char* virtual_name, char* physical, int len);
int zelto_resolve_filename_s(const char* virtual_name, std::string& physical);

// "projects/" + the project URL's directory name (escape_project_url), into `dir` of
// `dir_size` bytes (cut to fit).
void url_to_project_dir(const char* url, char* dir, int dir_size = 256);

#endif
