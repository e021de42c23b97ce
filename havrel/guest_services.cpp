/*
 * Gives the guest and the client the identity data and addresses of a running VM, and sets the
 * VM's CPU and network limits. Text is built in memory first and then handed on: the floppy text
 * goes to the VM, while each port's small XML file is written before the matching address goes to
 * the runtime. The port numbers are read from the VM object, so they must be settled before these
 * functions run; a zero port makes the function return without effect. set_throttles stands apart
 * and works from the preferences alone.
 */
#include "guest_services.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>

#include <string>

#include "app_ipc.h"
#include "filesys.h"
#include "msg_prefix.h"
#include "util.h"
#include "vbox.h"
#include "zelto_api.h"

namespace {

void append_line(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Each piece is formatted into 1024 bytes, terminator included, so text past 1023 characters is
// cut; keep single pieces below that.
void append_line(std::string& text, const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    text += line;
}

// Writes `content` as the whole of `path`; a file that cannot be created is skipped.
void write_service_file(const char* path, const std::string& content) {
    FILE* f = zelto_fopen(path, "w");
    if (!f) return;
    fputs(content.c_str(), f);
    fclose(f);
}

// Truncated toward zero; preference values beyond int range cannot come from a sane client, but
// must not make the conversion undefined.
int to_int(double value) { return clamp_to_int(value); }

}  // namespace

std::string floppy_image_text(APP_INIT_DATA& aid, VBOX_VM& vm) {
    std::string text;
    if (vm.enable_varn_dataformat) {
        append_line(text, "ZELTO_USERNAME=%s\n", aid.user_name);
        append_line(text, "ZELTO_AUTHENTICATOR=%s\n", aid.authenticator);
        append_line(text, "ZELTO_USERID=%d\n", aid.userid);
        append_line(text, "ZELTO_HOSTID=%d\n", aid.hostid);
        // Seventeen significant digits let a reader recover exactly the same double.
        append_line(text, "ZELTO_USER_TOTAL_CREDIT=%.17g\n", aid.user_total_credit);
        append_line(text, "ZELTO_HOST_TOTAL_CREDIT=%.17g\n", aid.host_total_credit);
        return text;
    }
    if (read_file_string(INIT_DATA_FILE, text) != 0) {
        char buf[256];
        havrel_log("%s can't write init_data.xml to floppy abstration device\n",
                   havrel_msg_prefix(buf, sizeof(buf)));
    }
    return text;
}

void set_floppy_image(APP_INIT_DATA& aid, VBOX_VM& vm) {
    if (!vm.enable_floppyio) return;
    std::string text = floppy_image_text(aid, vm);
    vm.write_floppy(text);
}

void set_port_forwarding_info(APP_INIT_DATA&, VBOX_VM& vm) {
    if (!vm.pf_guest_port || !vm.pf_host_port) return;
    std::string content;
    append_line(content,
                "<port_forwarding>\n  <rule>\n    <host_port>%d</host_port>\n"
                "    <guest_port>%d</guest_port>\n  </rule>\n</port_forwarding>\n",
                vm.pf_host_port, vm.pf_guest_port);
    write_service_file(PORT_FORWARD_FILENAME, content);
    char url[256];
    snprintf(url, sizeof(url), "http://localhost:%d", vm.pf_host_port);
    zelto_web_graphics_url(url);
}

void set_remote_desktop_info(APP_INIT_DATA&, VBOX_VM& vm) {
    if (!vm.rd_host_port) return;
    std::string content;
    append_line(content, "<remote_desktop>\n  <host_port>%d</host_port>\n</remote_desktop>\n",
                vm.rd_host_port);
    write_service_file(REMOTE_DESKTOP_FILENAME, content);
    char addr[256];
    snprintf(addr, sizeof(addr), "localhost:%d", vm.rd_host_port);
    zelto_remote_desktop_addr(addr);
}

void set_throttles(APP_INIT_DATA& aid, VBOX_VM& vm) {
    double limit = aid.global_prefs.cpu_usage_limit;
    if (limit == 0) limit = 100;
    // A limit of 0.4 would truncate to 0, so a value below 1 is passed as 1.
    vm.set_cpu_usage(limit >= 1 ? to_int(limit) : 1);

    double down = aid.global_prefs.max_bytes_sec_down;
    double up = aid.global_prefs.max_bytes_sec_up;
    double rate = 0;
    // Both directions share one VM limit, so the stricter wins: 204800 down and 51200 up give
    // 51200, passed on as 50. Zero means unset and must not win the comparison.
    if (down && up) {
        rate = down < up ? down : up;
    } else if (down) {
        rate = down;
    } else if (up) {
        rate = up;
    }
    if (rate) vm.set_network_usage(to_int(rate / 1024));
}
