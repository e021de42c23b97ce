// PROXY_INFO: the client's HTTP and SOCKS proxy settings, as they reach the application inside
// "init_data.xml" (element "proxy_info"). The wrapper itself does not use them.
//
// A plain value record, copied by assignment; one thread at a time. The passwords are held in
// the clear because the element carries them so; nothing here logs them.
#ifndef HAVREL_LIB_PROXY_INFO_H
#define HAVREL_LIB_PROXY_INFO_H

class MIOFILE;
class XML_PARSER;

class PROXY_INFO {
  public:
    bool present;  // an HTTP or SOCKS server name is known (set by parse)
    bool use_http_proxy;
    bool use_http_auth;
    char http_server_name[256];
    int http_server_port;
    char http_user_name[256];
    char http_user_passwd[256];
    bool use_socks_proxy;
    char socks_server_name[256];
    int socks_server_port;
    char socks5_user_name[256];
    char socks5_user_passwd[256];
    char no_proxy[256];  // hosts reached without the proxy
    bool autodetect_enabled;
    int autodetect_protocol;           // written only
    char autodetect_server_name[256];  // written only
    int autodetect_port;               // written only
    bool autodetect_wanted;
    bool autodetect_found;

    PROXY_INFO() { clear(); }
    // Flags false, texts empty, ports 80, autodetect_protocol 0.
    void clear();
    // Reads the body of "proxy_info" (after its start tag) up to "/proxy_info". Every field
    // starts at zero (ports not given are 0). 0, or ERR_XML_SYNTAX at end of input.
    int parse(XML_PARSER& xp);
    // parse, then the use_ flags from the names that are set.
    int parse_config(XML_PARSER& xp);
    // The "proxy_info" element, user names and passwords XML-escaped; returns 0.
    int write(MIOFILE& out) const;
};

#endif
