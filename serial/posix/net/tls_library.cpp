// SPDX-License-Identifier: MIT
#include "tls_library.h"

#include "safe_text.h"

#include <dlfcn.h>
#include <mutex>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace serial::net {
namespace {

// The value has to pass through TOLVO_SONAME first: its argument is expanded before # turns it
// into text. With OPENSSL_SHLIB_VERSION defined as 3 this gives "libssl.so." "3", joined to
// "libssl.so.3"; TOLVO_STRING used directly would give the macro's own name.
#define TOLVO_STRING(x) #x
#define TOLVO_SONAME(version) "libssl.so." TOLVO_STRING(version)
// The soname of the headers we were built with: libcrypto comes with it.
constexpr const char* kLibrary = TOLVO_SONAME(OPENSSL_SHLIB_VERSION);

// Every OpenSSL function tls_stream.cpp calls, macros resolved
// (SSL_CTX_set_min_proto_version and SSL_set_tlsext_host_name are SSL_CTX_ctrl and SSL_ctrl).
#define TOLVO_TLS_FUNCTIONS(X)                                                                                 \
    X(ERR_clear_error) X(ERR_error_string_n) X(ERR_get_error) X(SSL_CTX_ctrl) X(SSL_CTX_free)                    \
    X(SSL_CTX_load_verify_locations) X(SSL_CTX_new) X(SSL_CTX_set_default_verify_paths) X(SSL_CTX_set_verify)     \
    X(SSL_CTX_use_PrivateKey_file) X(SSL_CTX_use_certificate_chain_file) X(SSL_connect) X(SSL_ctrl) X(SSL_free)   \
    X(SSL_get0_param) X(SSL_get_error) X(SSL_get_verify_result) X(SSL_new) X(SSL_read) X(SSL_set_fd)             \
    X(SSL_write) X(TLS_client_method) X(X509_VERIFY_PARAM_set1_host) X(X509_VERIFY_PARAM_set1_ip_asc)          \
    X(X509_verify_cert_error_string) X(SSL_alert_desc_string_long) X(SSL_get_ex_data) X(SSL_set_ex_data)           \
    X(SSL_set_info_callback) X(X509_VERIFY_PARAM_set_flags) X(X509_VERIFY_PARAM_set_hostflags)              \
    X(SSL_get_version) X(X509_get_subject_name) X(X509_NAME_oneline) X(X509_STORE_CTX_get_current_cert)          \
    X(X509_STORE_CTX_get_error) X(X509_STORE_CTX_get_error_depth) X(SSL_shutdown)

// The library's own functions, each of its declared type.
struct Functions {
// The leading :: picks OpenSSL's global declaration rather than the member of the same name being
// declared here.
#define TOLVO_POINTER(name) decltype(&::name) name = nullptr;
    TOLVO_TLS_FUNCTIONS(TOLVO_POINTER)
#undef TOLVO_POINTER
};

// Threads that come while Load runs wait in call_once until it is done, so the three variables
// below need no lock of their own.
std::once_flag gOnce;
bool gLoaded = false;  // written once, under gOnce; read after it
// Set only where Load fails; empty after a success.
std::string gWhy;
Functions gFunctions;

// Returns normally on failure too, so call_once counts the attempt as made, and a later open gets
// the same gWhy without another dlopen.
void Load() {
    // Drops an error left by an earlier dl call, so that the one read below is dlopen's.
    dlerror();
    // Local: its names stay out of the program's, which defines the same ones (below).
    void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        // Fetched once into `e`, since reading dlerror also clears it; without a text the message
        // goes without its parentheses.
        const char* e = dlerror();
        gWhy = std::string("TLS is not available: ") + kLibrary + " could not be loaded" +
               (e ? std::string(" (") + text::SafeText(e) + ")" : std::string());
        return;
    }
    // Filled aside and copied to gFunctions only when complete, so a library lacking one function
    // leaves all those pointers null.
    Functions found;
    const char* missing = nullptr;
// X(SSL_new) becomes found.SSL_new = dlsym(library, "SSL_new"), cast to the declared type. The
// ERR_ and X509_ functions live in libcrypto and are found through the same handle, as dlsym also
// searches what a library depends on. Only the first name missing is kept for the message.
#define TOLVO_FIND(name)                                                                     \
    found.name = reinterpret_cast<decltype(found.name)>(dlsym(library, TOLVO_STRING(name))); \
    if (!found.name && !missing) missing = TOLVO_STRING(name);
    TOLVO_TLS_FUNCTIONS(TOLVO_FIND)
#undef TOLVO_FIND
    if (missing) {
        gWhy = std::string("TLS is not available: ") + kLibrary + " has no " + missing;
        // The pointers in `found` die with the handle; none of them has been copied out.
        dlclose(library);
        return;
    }
    gFunctions = found;
    gLoaded = true;  // never unloaded: streams of it may live until the end
}

// Loads on the first call, whoever makes it: a function below called before LoadTlsLibrary starts
// the loading itself.
bool Loaded() {
    std::call_once(gOnce, Load);
    return gLoaded;
}

// The call handed on, or what a failed OpenSSL call gives when the library
// is not there: nothing, 0 or a null pointer.
template <class F, class... A>
auto Call(F Functions::*which, A... args) -> decltype((gFunctions.*which)(args...)) {
    using Result = decltype((gFunctions.*which)(args...));
    // Result() also serves the functions that return nothing: void() may be returned from a void
    // function.
    if (!Loaded()) return Result();
    return (gFunctions.*which)(args...);
}

}  // namespace

// `why` is left as it was on success.
bool LoadTlsLibrary(std::string& why) {
    if (Loaded()) return true;
    why = gWhy;
    return false;
}

const char* TlsLibraryName() { return kLibrary; }

}  // namespace serial::net

// The OpenSSL names, as its headers declare them (a signature that differs
// does not compile). The programs export no symbol, so the loaded library's
// own calls between its functions do not come through here.
using serial::net::Functions;
using serial::net::Call;

// The headers' earlier declarations give these definitions C linkage, so the calls in
// tls_stream.cpp link to them.
void ERR_clear_error(void) { Call(&Functions::ERR_clear_error); }
void ERR_error_string_n(unsigned long e, char* buf, size_t len) { Call(&Functions::ERR_error_string_n, e, buf, len); }
unsigned long ERR_get_error(void) { return Call(&Functions::ERR_get_error); }
// SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) arrives here with the version in larg and a
// null parg.
long SSL_CTX_ctrl(SSL_CTX* ctx, int cmd, long larg, void* parg) {
    return Call(&Functions::SSL_CTX_ctrl, ctx, cmd, larg, parg);
}
void SSL_CTX_free(SSL_CTX* ctx) { Call(&Functions::SSL_CTX_free, ctx); }
int SSL_CTX_load_verify_locations(SSL_CTX* ctx, const char* file, const char* path) {
    return Call(&Functions::SSL_CTX_load_verify_locations, ctx, file, path);
}
SSL_CTX* SSL_CTX_new(const SSL_METHOD* method) { return Call(&Functions::SSL_CTX_new, method); }
int SSL_CTX_set_default_verify_paths(SSL_CTX* ctx) { return Call(&Functions::SSL_CTX_set_default_verify_paths, ctx); }
// The callback goes on unchanged, so OpenSSL calls TraceCertificate directly; a null one leaves
// OpenSSL's own verdict.
void SSL_CTX_set_verify(SSL_CTX* ctx, int mode, SSL_verify_cb callback) {
    Call(&Functions::SSL_CTX_set_verify, ctx, mode, callback);
}
int SSL_CTX_use_PrivateKey_file(SSL_CTX* ctx, const char* file, int type) {
    return Call(&Functions::SSL_CTX_use_PrivateKey_file, ctx, file, type);
}
int SSL_CTX_use_certificate_chain_file(SSL_CTX* ctx, const char* file) {
    return Call(&Functions::SSL_CTX_use_certificate_chain_file, ctx, file);
}
int SSL_connect(SSL* ssl) { return Call(&Functions::SSL_connect, ssl); }
long SSL_ctrl(SSL* ssl, int cmd, long larg, void* parg) { return Call(&Functions::SSL_ctrl, ssl, cmd, larg, parg); }
void SSL_free(SSL* ssl) { Call(&Functions::SSL_free, ssl); }
X509_VERIFY_PARAM* SSL_get0_param(SSL* ssl) { return Call(&Functions::SSL_get0_param, ssl); }
// Must follow the failed call on the same thread before the error queue is cleared, as it looks
// there too; Send and Recv clear it only afterwards.
int SSL_get_error(const SSL* ssl, int ret) { return Call(&Functions::SSL_get_error, ssl, ret); }
// 0 is also X509_V_OK, so the result means something only once a handshake has been tried, as in
// Start.
long SSL_get_verify_result(const SSL* ssl) { return Call(&Functions::SSL_get_verify_result, ssl); }
SSL* SSL_new(SSL_CTX* ctx) { return Call(&Functions::SSL_new, ctx); }
int SSL_read(SSL* ssl, void* buf, int num) { return Call(&Functions::SSL_read, ssl, buf, num); }
int SSL_set_fd(SSL* ssl, int fd) { return Call(&Functions::SSL_set_fd, ssl, fd); }
int SSL_write(SSL* ssl, const void* buf, int num) { return Call(&Functions::SSL_write, ssl, buf, num); }
const SSL_METHOD* TLS_client_method(void) { return Call(&Functions::TLS_client_method); }
int X509_VERIFY_PARAM_set1_host(X509_VERIFY_PARAM* param, const char* name, size_t namelen) {
    return Call(&Functions::X509_VERIFY_PARAM_set1_host, param, name, namelen);
}
int X509_VERIFY_PARAM_set1_ip_asc(X509_VERIFY_PARAM* param, const char* ipasc) {
    return Call(&Functions::X509_VERIFY_PARAM_set1_ip_asc, param, ipasc);
}
const char* X509_verify_cert_error_string(long n) { return Call(&Functions::X509_verify_cert_error_string, n); }
const char* SSL_alert_desc_string_long(int value) { return Call(&Functions::SSL_alert_desc_string_long, value); }
void* SSL_get_ex_data(const SSL* ssl, int idx) { return Call(&Functions::SSL_get_ex_data, ssl, idx); }
// SSL_set_app_data is this call with index 0. Start stores the address of alert_ there, and
// NoteAlert reads it back through SSL_get_ex_data.
int SSL_set_ex_data(SSL* ssl, int idx, void* data) { return Call(&Functions::SSL_set_ex_data, ssl, idx, data); }
// NoteAlert runs inside the library's calls and comes back through the functions here; call_once
// has finished by then, so it does not block.
void SSL_set_info_callback(SSL* ssl, void (*cb)(const SSL* ssl, int type, int val)) {
    Call(&Functions::SSL_set_info_callback, ssl, cb);
}
int X509_VERIFY_PARAM_set_flags(X509_VERIFY_PARAM* param, unsigned long flags) {
    return Call(&Functions::X509_VERIFY_PARAM_set_flags, param, flags);
}
void X509_VERIFY_PARAM_set_hostflags(X509_VERIFY_PARAM* param, unsigned int flags) {
    Call(&Functions::X509_VERIFY_PARAM_set_hostflags, param, flags);
}
const char* SSL_get_version(const SSL* ssl) { return Call(&Functions::SSL_get_version, ssl); }
X509_NAME* X509_get_subject_name(const X509* x) { return Call(&Functions::X509_get_subject_name, x); }
char* X509_NAME_oneline(const X509_NAME* name, char* buf, int size) {
    return Call(&Functions::X509_NAME_oneline, name, buf, size);
}
X509* X509_STORE_CTX_get_current_cert(const X509_STORE_CTX* ctx) {
    return Call(&Functions::X509_STORE_CTX_get_current_cert, ctx);
}
int X509_STORE_CTX_get_error(const X509_STORE_CTX* ctx) { return Call(&Functions::X509_STORE_CTX_get_error, ctx); }
int X509_STORE_CTX_get_error_depth(const X509_STORE_CTX* ctx) {
    return Call(&Functions::X509_STORE_CTX_get_error_depth, ctx);
}
// 0 is no failure in itself: OpenSSL also returns it when our close_notify is sent and the
// server's has not come.
int SSL_shutdown(SSL* ssl) { return Call(&Functions::SSL_shutdown, ssl); }
