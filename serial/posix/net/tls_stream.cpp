// SPDX-License-Identifier: MIT
#include "tls_stream.h"

#include "net_port.h"
#include "network_config.h"
#include "no_sigpipe.h"
#include "safe_text.h"
#include "tcp_socket.h"
#include "tls_library.h"
#include "trace.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <string>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <ctime>
#include <poll.h>

namespace serial::net {
namespace {

SSL* Ssl(void* p) { return static_cast<SSL*>(p); }

std::string OpenSslError(const char* what) {
    const unsigned long e = ERR_get_error();
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    ERR_clear_error();
    return std::string(what) + (e ? std::string(": ") + text : "");
}

// OpenSSL writes to the socket without MSG_NOSIGNAL: a server gone would
// end the program by SIGPIPE, which is held back while OpenSSL runs.
using posix::NoSigpipe;

bool IsAddress(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// An alert's name as the TLS registry has it; OpenSSL's table lacks those
// TLS 1.3 added ("unknown" for certificate_required).
const char* AlertName(int value) {
    switch (value & 0xff) {
        case 109: return "missing extension";
        case 115: return "unknown PSK identity";
        case 116: return "certificate required";
        case 120: return "no application protocol";
        default: return SSL_alert_desc_string_long(value);
    }
}

// Notes the server's fatal alert where SSL_set_app_data points. An alert
// read and one written share the SSL_CB_ALERT bit: only one read from the
// server is its refusal, not the one we send on a certificate we refuse or
// a handshake it broke off.
void NoteAlert(const SSL* ssl, int where, int value) {
    if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (value >> 8) != SSL3_AL_FATAL) return;
    if (auto* alert = static_cast<const char**>(SSL_get_app_data(ssl))) *alert = AlertName(value);
}

// The COM number of the handshake on this thread, for the trace of the
// server's certificate, which OpenSSL's callback is not told.
thread_local int gHandshakeCom = 0;
// Whether the server's certificate came in this handshake: only then had
// the server answered our hello and named a version. Before that
// SSL_get_version tells the highest version we offer, which nobody agreed.
thread_local bool gVersionAgreed = false;

// The server's own certificate (depth 0) in the trace, whom it names and
// whether it is taken: a refused one's subject is often the answer to why.
// The check itself is OpenSSL's; this only looks.
int TraceCertificate(int ok, X509_STORE_CTX* store) {
    gVersionAgreed = true;
    if (X509_STORE_CTX_get_error_depth(store) != 0 || !posix::Tracing()) return ok;
    posix::TraceLine line("net", "certificate", gHandshakeCom);
    char subject[512];
    const X509* cert = X509_STORE_CTX_get_current_cert(store);
    const X509_NAME* name = cert ? X509_get_subject_name(cert) : nullptr;
    if (name && X509_NAME_oneline(name, subject, sizeof subject))
        line.Text(": subject \"").Outside(subject).Text("\"");
    line.Text(" -> ");
    if (ok)
        line.Text("ok");
    else
        line.Text("refused: ").Text(X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)));
    return ok;
}

// The handshake's end in the trace: the version agreed, or why none.
void TraceHandshake(const NetworkPort& port, SSL* ssl, bool ok, const std::string& why) {
    posix::TraceLine line("net", "tls", port.com);
    const char* version = ok || gVersionAgreed ? SSL_get_version(ssl) : nullptr;
    line.Text(": ").Text(version ? version : "no version").Text(" -> ");
    line.Text(ok ? "ok" : why);
}

}  // namespace

bool TlsStream::Start(int fd, const NetworkPort& port, posix::Deadline deadline, std::string& why) {
    unfinished_ = false;
    if (!LoadTlsLibrary(why)) return false;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ctx_ = ctx;
    if (!ctx) {
        why = OpenSslError("TLS could not be set up");
        return false;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, posix::Tracing() ? TraceCertificate : nullptr);
    gHandshakeCom = port.com;
    gVersionAgreed = false;
    established_ = false;
    const bool loaded = port.ca.empty() ? SSL_CTX_set_default_verify_paths(ctx) == 1
                                        : SSL_CTX_load_verify_locations(ctx, port.ca.c_str(), nullptr) == 1;
    if (!loaded) {
        why = OpenSslError(("the CA file " + text::SafeText(port.ca) + " could not be read").c_str());
        return false;
    }
    if (!port.cert.empty() && (SSL_CTX_use_certificate_chain_file(ctx, port.cert.c_str()) != 1 ||
                               SSL_CTX_use_PrivateKey_file(ctx, port.key.c_str(), SSL_FILETYPE_PEM) != 1)) {
        why = OpenSslError(
            ("the client certificate " + text::SafeText(port.cert) + " or its key could not be read").c_str());
        return false;
    }
    SSL* ssl = SSL_new(ctx);
    ssl_ = ssl;
    alert_ = nullptr;
    if (!ssl || SSL_set_fd(ssl, fd) != 1) {
        why = OpenSslError("TLS could not be set up");
        return false;
    }
    SSL_set_app_data(ssl, &alert_);
    SSL_set_info_callback(ssl, NoteAlert);
    // The certificate must name what the URL names: its address, or its host name (also sent as SNI).
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // A name only in the subject's CN is no name (RFC 6125): a certificate
    // names its host in the subjectAltName, as every CA issues them.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    // ca= may name the server's own certificate, issued by a CA or not: what
    // the file holds is trusted as it stands, without a chain to a root.
    if (!port.ca.empty()) X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    if (IsAddress(port.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, port.host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, port.host.c_str());
        X509_VERIFY_PARAM_set1_host(param, port.host.c_str(), 0);
    }
    NoSigpipe guard;
    for (;;) {
        const int r = SSL_connect(ssl);
        if (r == 1) {
            established_ = true;
            if (posix::Tracing()) TraceHandshake(port, ssl, true, why);
            return true;
        }
        const int e = SSL_get_error(ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            const long verify = SSL_get_verify_result(ssl);
            if (verify != X509_V_OK)
                why = std::string("the server's certificate was refused: ") +
                      X509_verify_cert_error_string(verify);
            else if (alert_)
                why = TlsRefusal(port, alert_);
            else
                why = OpenSslError("the TLS handshake failed");
            if (posix::Tracing()) TraceHandshake(port, ssl, false, why);
            return false;
        }
        const int left = deadline.PollMs();
        if (left == 0) {
            unfinished_ = true;
            why = "the TLS handshake did not finish within " + std::to_string(port.connectTimeoutMs) +
                  " ms (connect-timeout)";
            if (posix::Tracing()) TraceHandshake(port, ssl, false, why);
            return false;
        }
        pollfd p{fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        if (PollOrCancel(p, left) < 0 && errno == ECANCELED) {
            unfinished_ = true;
            why = "the open was cut short";
            return false;
        }
    }
}

ssize_t TlsStream::Send(const void* p, size_t n) {
    if (n == 0) return 0;
    NoSigpipe guard;
    const int w = SSL_write(Ssl(ssl_), p, static_cast<int>(n > INT_MAX ? INT_MAX : n));
    if (w > 0) return w;
    const int e = SSL_get_error(Ssl(ssl_), w);
    ERR_clear_error();
    errno = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? EAGAIN : ECONNRESET;
    return -1;
}

ssize_t TlsStream::Recv(void* p, size_t n) {
    NoSigpipe guard;
    const int r = SSL_read(Ssl(ssl_), p, static_cast<int>(n > INT_MAX ? INT_MAX : n));
    if (r > 0) return r;
    const int e = SSL_get_error(Ssl(ssl_), r);
    ERR_clear_error();
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    errno = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? EAGAIN : ECONNRESET;
    return -1;
}

void TlsStream::Close() {
    // close_notify tells the server that the end is ours, not a cut line.
    // Sent once and not waited for: the socket does not block, and the
    // server's own close_notify is of no use to us.
    if (ssl_ && established_) {
        NoSigpipe guard;
        SSL_shutdown(Ssl(ssl_));
        ERR_clear_error();
    }
    established_ = false;
    if (ssl_) SSL_free(Ssl(ssl_));
    if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
    ssl_ = nullptr;
    ctx_ = nullptr;
}

}  // namespace serial::net
