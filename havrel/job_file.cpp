#include "job_file.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "app_ipc.h"
#include "error_numbers.h"
#include "filesys.h"
#include "miofile.h"
#include "msg_prefix.h"
#include "parse.h"
#include "vbox.h"
#include "warning_cap.h"

namespace {

// Offers the current tag to the reader of its type; true when one took it.
bool read_setting(XML_PARSER& xp, VBOX_VM& vm) {
    // Holds one value for the tags that may repeat: each occurrence is appended to its vector, in
    // file order.
    std::string text;
    if (xp.parse_string("os_name", vm.os_name)) return true;
    if (xp.parse_string("memory_size_mb", vm.memory_size_mb)) return true;
    if (xp.parse_string("vm_disk_controller_type", vm.vm_disk_controller_type)) return true;
    if (xp.parse_string("vm_disk_controller_model", vm.vm_disk_controller_model)) return true;
    if (xp.parse_double("job_duration", vm.job_duration)) return true;
    if (xp.parse_double("minimum_checkpoint_interval", vm.minimum_checkpoint_interval)) {
        return true;
    }
    if (xp.parse_string("fraction_done_filename", vm.fraction_done_filename)) return true;
    if (xp.parse_bool("enable_varn_dataformat", vm.enable_varn_dataformat)) return true;
    if (xp.parse_bool("enable_network", vm.enable_network)) return true;
    if (xp.parse_bool("enable_shared_directory", vm.enable_shared_directory)) return true;
    if (xp.parse_bool("enable_floppyio", vm.enable_floppyio)) return true;
    if (xp.parse_bool("enable_cache_disk", vm.enable_cache_disk)) return true;
    if (xp.parse_bool("enable_isocontextualization", vm.enable_isocontextualization)) {
        return true;
    }
    if (xp.parse_bool("enable_remotedesktop", vm.enable_remotedesktop)) return true;
    if (xp.parse_int("pf_guest_port", vm.pf_guest_port)) return true;
    if (xp.parse_int("pf_host_port", vm.pf_host_port)) return true;
    if (xp.parse_string("copy_to_shared", text)) {
        vm.copy_to_shared.push_back(text);
        return true;
    }
    if (xp.parse_string("trickle_trigger_file", text)) {
        vm.trickle_trigger_files.push_back(text);
        return true;
    }
    if (xp.parse_string("completion_trigger_file", vm.completion_trigger_file)) return true;
    return false;
}

const size_t MAX_PROBLEMS = 20;
// Unknown elements nested deeper than this are no longer told from their content.
const size_t MAX_OPEN_UNKNOWN = 64;

// The tags whose value must be a number (a boolean's too, unless its element is empty).
const char* const NUMBER_TAGS[] = {"job_duration",          "minimum_checkpoint_interval",
                                   "enable_varn_dataformat", "enable_network",
                                   "enable_shared_directory", "enable_floppyio",
                                   "enable_cache_disk",     "enable_isocontextualization",
                                   "enable_remotedesktop",  "pf_guest_port",
                                   "pf_host_port"};

// The number tag `tag` names (its start tag, or an empty element "name/"), or null.
const char* number_tag(const char* tag) {
    // A prefix match is not enough: what follows the name must be nothing or a lone slash. For
    // pf_host_port n is 12, so "pf_host_port" and "pf_host_port/" match while "pf_host_ports" does
    // not.
    for (const char* name : NUMBER_TAGS) {
        size_t n = strlen(name);
        if (!strncmp(tag, name, n) && (!tag[n] || !strcmp(tag + n, "/"))) return name;
    }
    return nullptr;
}

// The element name of a start tag ("foo" of "foo a=\"1\"" or of the empty element "foo/").
std::string element_name(const char* tag) {
    std::string name = tag;
    name = name.substr(0, name.find_first_of(" \t\r\n"));
    if (!name.empty() && name.back() == '/') name.pop_back();
    return name;
}

bool is_empty_element(const char* tag) {
    size_t n = strlen(tag);
    return n > 0 && tag[n - 1] == '/';
}

void note_once(std::vector<std::string>& list, const std::string& what) {
    if (list.size() >= JOB_FILE_NOTES_MAX) return;
    for (const std::string& seen : list) {
        if (seen == what) return;
    }
    list.push_back(what);
}

// Digits only: "2048" passes, while "-1", "2048.5" and " 2048" fail. Zero passes, and there is no
// upper limit.
bool is_whole_number(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

// Appends without clearing, at most two entries and outside MAX_PROBLEMS, so a list that was empty
// before parsing can reach 22.
void check_job_settings(const VBOX_VM& vm, std::vector<std::string>& problems) {
    // VirtualBox cannot create a VM without these two.
    if (vm.os_name.empty()) problems.push_back("required tag <os_name> is missing or empty");
    if (vm.memory_size_mb.empty()) {
        problems.push_back("required tag <memory_size_mb> is missing or empty");
    } else if (!is_whole_number(vm.memory_size_mb)) {
        // The value comes from the file at any length; 64 characters keep the message short.
        problems.push_back("<memory_size_mb> must be a whole number of megabytes, not '" +
                           vm.memory_size_mb.substr(0, 64) + "'");
    }
}

// Without a list, a refused number is logged as an unexpected tag.
int parse_job_file(VBOX_VM& vm) { return parse_job_file_named(JOB_FILENAME, vm, nullptr); }

int parse_job_file(VBOX_VM& vm, std::vector<std::string>* problems) {
    return parse_job_file_named(JOB_FILENAME, vm, problems);
}

int parse_job_file_named(const char* name, VBOX_VM& vm, std::vector<std::string>* problems,
                         JOB_FILE_NOTES* notes) {
    char buf[256];
    char path[ZELTO_PATH_MAX];
    zelto_resolve_filename(name, path, sizeof(path));
    FILE* f = zelto_fopen(path, "r");
    if (!f) {
        havrel_log("%s can't open job file %s\n", havrel_msg_prefix(buf, sizeof(buf)), path);
        return ERR_FOPEN;
    }
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    if (!xp.parse_start("vbox_job")) {
        fclose(f);
        return ERR_XML_SYNTAX;
    }
    std::string end_of_refused;
    // With notes: the unknown elements open around the current item. Their content is read
    // as start-up reads it (a known setting inside one still counts), but their own text and
    // end tags are no further news.
    std::vector<std::string> open_unknown;
    WARNING_CAP texts, tags;
    int result = ERR_XML_SYNTAX;
    while (!xp.next_tag()) {
        if (!xp.last_was_tag) {
            if (notes) {
                if (open_unknown.empty()) note_once(notes->stray_texts, xp.current_tag);
                continue;
            }
            if (texts.allow()) {
                havrel_log("%s parse_job_file(): unexpected text %s\n",
                           havrel_msg_prefix(buf, sizeof(buf)), xp.current_tag);
            }
            continue;
        }
        if (xp.tag_is("/vbox_job")) {
            result = 0;
            break;
        }
        if (read_setting(xp, vm)) continue;
        const char* number = problems ? number_tag(xp.current_tag) : nullptr;
        if (number) {
            // Its reader has taken the value it refused; the end tag comes next.
            // Bounded: a file of a million bad values gives a screenful, not a million lines.
            if (problems->size() < MAX_PROBLEMS) {
                problems->push_back(std::string("<") + number + "> must be a number");
            }
            end_of_refused = std::string("/") + number;
            continue;
        }
        if (!end_of_refused.empty() && xp.tag_is(end_of_refused.c_str())) {
            end_of_refused.clear();
            continue;
        }
        if (notes) {
            std::string tag = element_name(xp.current_tag);
            if (!open_unknown.empty() && tag == "/" + open_unknown.back()) {
                open_unknown.pop_back();
            } else {
                note_once(notes->unknown_tags, tag);
                if (tag.compare(0, 1, "/") != 0 && !is_empty_element(xp.current_tag) &&
                    open_unknown.size() < MAX_OPEN_UNKNOWN) {
                    open_unknown.push_back(tag);
                }
            }
            continue;
        }
        // The content is not skipped: its text and end tag come up as further items.
        if (tags.allow()) {
            havrel_log("%s parse_job_file(): unexpected tag %s\n",
                       havrel_msg_prefix(buf, sizeof(buf)), xp.current_tag);
        }
    }
    fclose(f);
    if (texts.suppressed()) {
        havrel_log("%s parse_job_file(): %d more unexpected texts not shown\n",
                   havrel_msg_prefix(buf, sizeof(buf)), texts.suppressed());
    }
    if (tags.suppressed()) {
        havrel_log("%s parse_job_file(): %d more unexpected tags not shown\n",
                   havrel_msg_prefix(buf, sizeof(buf)), tags.suppressed());
    }
    return result;
}
