#pragma once

#include <QString>

#ifndef Q_OS_WIN
#include <curl/curl.h>
#endif

namespace tarnis {

#ifndef Q_OS_WIN
// The libcurl entry points the manager calls. The library is opened the first time the status is
// asked of the Docker Engine, so a start does not load it nor the TLS, LDAP and Kerberos libraries it
// pulls in. Each entry point once: the member name and libcurl's function.
#define TARNIS_CURL_ENTRY_POINTS(X)                                                                          \
    X(global_init, curl_global_init)                                                                         \
    X(easy_init, curl_easy_init)                                                                             \
    X(easy_cleanup, curl_easy_cleanup)                                                                       \
    X(easy_setopt, curl_easy_setopt)                                                                         \
    X(easy_perform, curl_easy_perform)                                                                       \
    X(easy_getinfo, curl_easy_getinfo)                                                                       \
    X(easy_strerror, curl_easy_strerror)

struct CurlLibrary {
#define TARNIS_CURL_MEMBER(member, function) decltype(&::function) member = nullptr;
    TARNIS_CURL_ENTRY_POINTS(TARNIS_CURL_MEMBER)
#undef TARNIS_CURL_MEMBER
};

// The library, loaded and globally initialised once per process; nullptr with `error` set when it
// cannot be loaded.
const CurlLibrary* curl_library(QString* error);
#endif

} // namespace tarnis
