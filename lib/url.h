// URL helpers: splitting, escaping, normalising, and naming a project's directory after its
// master URL. Pure functions over caller buffers; safe from any thread.
#ifndef HAVREL_LIB_URL_H
#define HAVREL_LIB_URL_H

#include <string>

#define URL_PROTOCOL_NONE 0
#define URL_PROTOCOL_HTTP 1
#define URL_PROTOCOL_HTTPS 2
#define URL_PROTOCOL_SOCKS 3

struct PARSED_URL {
    int protocol;       // URL_PROTOCOL_*
    char user[256];
    char passwd[256];
    char host[256];
    int port;           // explicit, else 443 for https and 80 otherwise
    char file[256];     // the path after the first "/" that follows the host, without it
};

// Splits `url` (an optional scheme, user[:password]@, host[:port], /path); only the first 255
// bytes after the scheme are looked at.
void parse_url(const char* url, PARSED_URL& purl);
// Replaces the decimal number (0 to 255) held in `what` with its two upper-case hexadecimal
// digits; `what` holds at least 3 bytes.
void c2x(char* what);
// Decodes every "%" and two hexadecimal digits into their byte, in place; at most
// url_size - 1 output bytes.
void unescape_url(char* url, int url_size);
void unescape_url(std::string& url);
// Letters and digits as they are, every other byte as "%XX"; stops once the output reaches
// out_size - 3 bytes, so it always ends with a NUL inside out_size.
void escape_url(const char* in, char* out, int out_size);
void escape_url(std::string& url);
// Drops everything up to and including the first "://", keeps letters, digits, "-", "." and
// "_" and writes "_" for every other byte. `out` holds at least strlen(in) + 1 bytes.
void escape_url_readable(const char* in, char* out);
// escape_url_readable without one trailing "_": the directory name of a project.
void escape_project_url(const char* in, char* out);
// Scheme kept as http or https, "//" collapsed to "/", "/" appended; cut to `len` bytes.
void canonicalize_master_url(char* url, int len);
void canonicalize_master_url(std::string& url);
// http:// or https://, a host with a "." not at its start, a "/" after that "." but not right
// after it, and a trailing "/".
bool valid_master_url(const char* url);

#endif
