/*
 * Breaks URLs into parts, percent-encodes and decodes them, brings master URLs to one form and
 * turns them into directory names. The work is done on C strings in caller buffers, with stack
 * copies where the input must survive being cut or overwritten. The std::string overloads pass
 * their text through a 1024-byte stack buffer and the C string version, so their results hold at
 * most 1023 bytes.
 */
#include "url.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Gives -1 for anything but a hexadecimal digit, the terminating NUL included; unescape_url relies
// on that to stop at the end of its input.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const char HEX[] = "0123456789ABCDEF";

}  // namespace

void parse_url(const char* url, PARSED_URL& purl) {
    char buf[256];
    const char* rest = url;
    if (!strncmp(url, "http://", 7)) {
        purl.protocol = URL_PROTOCOL_HTTP;
        rest = url + 7;
    } else if (!strncmp(url, "https://", 8)) {
        purl.protocol = URL_PROTOCOL_HTTPS;
        rest = url + 8;
    } else if (!strncmp(url, "socks://", 8)) {
        purl.protocol = URL_PROTOCOL_SOCKS;
        rest = url + 8;
    } else {
        purl.protocol = URL_PROTOCOL_NONE;
    }
    snprintf(buf, sizeof(buf), "%s", rest);

    // user[:password]@ comes first; an at-sign inside the path does not count.
    purl.user[0] = purl.passwd[0] = 0;
    char* host = buf;
    char* at = strchr(buf, '@');
    char* slash = strchr(buf, '/');
    if (at && (!slash || at < slash)) {
        *at = 0;
        char* colon = strchr(buf, ':');
        if (colon) {
            *colon = 0;
            snprintf(purl.passwd, sizeof(purl.passwd), "%s", colon + 1);
        }
        snprintf(purl.user, sizeof(purl.user), "%s", buf);
        host = at + 1;
    }

    purl.file[0] = 0;
    // The path is cut off before the port is looked for, so a colon inside the path is not taken
    // for the port separator.
    slash = strchr(host, '/');
    if (slash) {
        snprintf(purl.file, sizeof(purl.file), "%s", slash + 1);
        *slash = 0;
    }

    char* colon = strchr(host, ':');
    if (colon) {
        purl.port = int(atol(colon + 1));
        *colon = 0;
    } else {
        purl.port = purl.protocol == URL_PROTOCOL_HTTPS ? 443 : 80;
    }
    snprintf(purl.host, sizeof(purl.host), "%s", host);
}

void c2x(char* what) {
    // The number is read completely before its digits are overwritten; the mask keeps both HEX
    // indexes below 16. "10" becomes "0A".
    unsigned int num = unsigned(atoi(what)) & 0xff;
    what[0] = HEX[num >> 4];
    what[1] = HEX[num & 15];
    what[2] = 0;
}

void unescape_url(char* url, int url_size) {
    if (url_size <= 0) return;
    int x = 0;  // output position, never ahead of the input position
    for (int y = 0; url[y] && x < url_size - 1; x++, y++) {
        int hi, lo;
        // The order of the tests matters: url[y + 2] is read only when url[y + 1] is a digit and
        // so not the terminator. A "%" without two digits is copied unchanged. Decoding is a
        // single pass: "%2541" becomes "%41".
        if (url[y] == '%' && (hi = hex_value(url[y + 1])) >= 0 &&
            (lo = hex_value(url[y + 2])) >= 0) {
            url[x] = char(hi * 16 + lo);
            y += 2;
        } else {
            url[x] = url[y];
        }
    }
    url[x] = 0;
}

void unescape_url(std::string& url) {
    char buf[1024];
    snprintf(buf, sizeof(buf), "%s", url.c_str());
    unescape_url(buf, int(sizeof(buf)));
    url = buf;
}

void escape_url(const char* in, char* out, int out_size) {
    if (out_size <= 0) return;
    int y = 0;
    // One round writes up to three bytes, so the limit leaves room for them and the NUL. With
    // out_size 8 the last round starts at y = 4 at the latest, fills 4 to 6 and leaves 7 for the
    // NUL.
    for (int x = 0; in[x] && y < out_size - 3; x++) {
        unsigned char c = (unsigned char)in[x];
        if (isascii(c) && isalnum(c)) {
            out[y++] = char(c);
        } else {
            out[y++] = '%';
            out[y++] = HEX[c >> 4];
            out[y++] = HEX[c & 15];
        }
    }
    out[y] = 0;
}

void escape_url(std::string& url) {
    char buf[1024];
    escape_url(url.c_str(), buf, int(sizeof(buf)));
    url = buf;
}

void escape_url_readable(const char* in, char* out) {
    const char* p = strstr(in, "://");
    if (p) in = p + 3;
    int y = 0;
    for (int x = 0; in[x]; x++) {
        unsigned char c = (unsigned char)in[x];
        if ((isascii(c) && isalnum(c)) || c == '-' || c == '.' || c == '_') {
            out[y++] = char(c);
        } else {
            out[y++] = '_';
        }
    }
    out[y] = 0;
}

void escape_project_url(const char* in, char* out) {
    escape_url_readable(in, out);
    size_t n = strlen(out);
    if (n && out[n - 1] == '_') out[n - 1] = 0;
}

void canonicalize_master_url(char* url, int len) {
    char buf[1024];
    bool https = false;
    const char* p = strstr(url, "://");
    if (p) {
        https = (p - url) == 5;
        snprintf(buf, sizeof(buf), "%s", p + 3);
    } else {
        snprintf(buf, sizeof(buf), "%s", url);
    }
    // Collapse every "//" to "/", in place.
    char* q;
    while ((q = strstr(buf, "//")) != nullptr) memmove(q, q + 1, strlen(q + 1) + 1);
    size_t n = strlen(buf);
    // The limit keeps the added slash and NUL inside buf, and testing n == 0 first avoids reading
    // before its start.
    if (n <= 1021 && (n == 0 || buf[n - 1] != '/')) {
        buf[n] = '/';
        buf[n + 1] = 0;
    }
    if (len <= 0) return;
    snprintf(url, size_t(len), "%s%s", https ? "https://" : "http://", buf);
}

void canonicalize_master_url(std::string& url) {
    char buf[1024];
    snprintf(buf, sizeof(buf), "%s", url.c_str());
    canonicalize_master_url(buf, int(sizeof(buf)));
    url = buf;
}

bool valid_master_url(const char* url) {
    const char* p;
    if (!strncmp(url, "http://", 7)) {
        p = url + 7;
    } else if (!strncmp(url, "https://", 8)) {
        p = url + 8;
    } else {
        return false;
    }
    const char* dot = strchr(p, '.');
    if (!dot || dot == p) return false;
    const char* slash = strchr(dot, '/');
    if (!slash || slash == dot + 1) return false;
    size_t n = strlen(url);
    return url[n - 1] == '/';
}
