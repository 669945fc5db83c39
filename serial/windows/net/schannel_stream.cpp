// SPDX-License-Identifier: MIT
#include "schannel_stream.h"

#include "safe_text.h"

#include <ws2tcpip.h>
// SCH_CREDENTIALS and TLS_PARAMETERS, which TLS 1.3 needs, are declared only
// with this; their UNICODE_STRING comes from subauth.h.
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>
#include <schannel.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

namespace serial::net {
namespace {

// Schannel's own failures, which FormatMessage does not name under every
// version of Windows (nor under Wine), in the words of what they mean here.
const char* StatusName(SECURITY_STATUS st) {
    switch (st) {
        case SEC_E_ILLEGAL_MESSAGE: return "the server's message was refused or the server ended the handshake";
        case SEC_E_ALGORITHM_MISMATCH: return "no TLS version or cipher in common with the server";
        case SEC_E_UNSUPPORTED_FUNCTION: return "a TLS version or function the system does not offer";
        case SEC_E_INVALID_TOKEN: return "the server sent what is not TLS";
        case SEC_E_MESSAGE_ALTERED: return "a record was altered on the way";
        case SEC_E_DECRYPT_FAILURE: return "a record could not be decrypted";
        case SEC_E_INTERNAL_ERROR: return "the system's TLS library failed";
        case SEC_E_CERT_UNKNOWN: return "a certificate was refused";
        case SEC_E_UNKNOWN_CREDENTIALS: return "the client certificate or its key was refused";
        case SEC_E_NO_CREDENTIALS: return "no usable client certificate";
        case SEC_E_WRONG_PRINCIPAL: return "the certificate names another host";
        case SEC_E_UNTRUSTED_ROOT: return "the certificate's CA is not trusted";
        case SEC_E_CERT_EXPIRED: return "a certificate has expired";
        case SEC_E_INSUFFICIENT_MEMORY: return "out of memory";
        default: return "failed";
    }
}

std::string Status(const char* what, SECURITY_STATUS st) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(st));
    return std::string(what) + ": " + StatusName(st) + " (" + code + ")";
}

std::string Win32Error(const char* what, DWORD e = GetLastError()) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(e));
    return std::string(what) + " (" + code + ")";
}

bool WouldBlock(int e) { return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS; }

// The most we hold of what the server sent and Schannel has not taken yet.
// A record is at most 18 KB, and a handshake's messages far less than this:
// a server that goes on beyond it is hostile, not slow.
constexpr size_t kMostUnread = 1 << 20;

// Waits until the socket can be read (or written) or the deadline passes:
// 1 ready, 0 the deadline passed, -1 a failure of select.
int WaitFor(SOCKET s, bool write, ULONGLONG deadline) {
    for (;;) {
        timeval tv{};
        timeval* limit = nullptr;
        if (deadline != kNoDeadline) {
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline) return 0;
            const ULONGLONG left = std::min<ULONGLONG>(deadline - now, 24ULL * 3600 * 1000);
            tv.tv_sec = static_cast<long>(left / 1000);
            tv.tv_usec = static_cast<long>(left % 1000 * 1000);
            limit = &tv;
        }
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        fd_set failed;
        FD_ZERO(&failed);
        FD_SET(s, &failed);
        const int r = select(0, write ? nullptr : &set, write ? &set : nullptr, &failed, limit);
        if (r > 0) return 1;
        if (r < 0) return -1;
    }
}

// The most of a CA, certificate or key file that is read. The
// configuration's own files stop at 256 KiB; a CA bundle may be larger (the
// system's whole bundle is some 200 KiB today, and grows), so four times its
// size and more: 4 MiB. Past that it is no PEM file of certificates, and
// reading on (ca=Z:\dev\zero under Wine) would take the machine's memory.
constexpr DWORD kMostFileBytes = 4u << 20;

std::wstring Wide(const std::string& s);

std::string SystemText(DWORD e) {
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, e, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string out;
    if (n > 0) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
        if (size > 0) {
            out.resize(static_cast<size_t>(size));
            WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), &out[0], size, nullptr, nullptr);
        }
    }
    if (buf) LocalFree(buf);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    char code[32];
    std::snprintf(code, sizeof code, "Windows error %lu", static_cast<unsigned long>(e));
    return out.empty() ? std::string(code) : text::SafeText(out) + " (" + code + ")";
}

// The whole of a small regular file, its name in UTF-8 as the configuration
// is; false with the reason in `why`: Windows' own words for a file that
// cannot be opened, or that it is no regular file or too large.
bool ReadFile(const std::string& path, std::string& text, std::string& why) {
    const HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        why = SystemText(GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(h);
        why = "it is no regular file";
        return false;
    }
    // The size told is not trusted alone (a device may say 0): the reads stop
    // at the bound too.
    if (info.nFileSizeHigh != 0 || info.nFileSizeLow > kMostFileBytes) {
        CloseHandle(h);
        why = "it is larger than " + std::to_string(kMostFileBytes >> 20) + " MiB";
        return false;
    }
    text.clear();
    char buf[64 * 1024];
    for (;;) {
        DWORD r = 0;
        if (!::ReadFile(h, buf, sizeof buf, &r, nullptr)) {
            why = SystemText(GetLastError());
            CloseHandle(h);
            return false;
        }
        if (r == 0) break;
        if (text.size() + r > kMostFileBytes) {
            CloseHandle(h);
            why = "it is larger than " + std::to_string(kMostFileBytes >> 20) + " MiB";
            return false;
        }
        text.append(buf, r);
    }
    CloseHandle(h);
    return true;
}

// The DER of each PEM block of `label` in `text`, in order.
std::vector<std::vector<BYTE>> PemBlocks(const std::string& text, const std::string& label) {
    std::vector<std::vector<BYTE>> blocks;
    const std::string begin = "-----BEGIN " + label + "-----", end = "-----END " + label + "-----";
    for (size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at)) {
        const size_t stop = text.find(end, at);
        if (stop == std::string::npos) break;
        const std::string block = text.substr(at, stop + end.size() - at);
        DWORD size = 0;
        if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                 &size, nullptr, nullptr) && size > 0) {
            std::vector<BYTE> der(size);
            if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                     der.data(), &size, nullptr, nullptr)) {
                der.resize(size);
                blocks.push_back(std::move(der));
            }
        }
        at = stop + end.size();
    }
    return blocks;
}

// The certificates of a PEM file in a store of their own, in memory.
HCERTSTORE LoadCertificates(const std::string& path, std::string& why) {
    std::string text, cause;
    if (!ReadFile(path, text, cause)) {
        why = "the CA file " + text::SafeText(path) + " could not be read: " + cause;
        return nullptr;
    }
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (!store) {
        why = Win32Error("a certificate store could not be made");
        return nullptr;
    }
    int added = 0;
    for (const auto& der : PemBlocks(text, "CERTIFICATE"))
        if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                             CERT_STORE_ADD_USE_EXISTING, nullptr))
            ++added;
    if (added == 0) {
        CertCloseStore(store, 0);
        why = "the CA file " + text::SafeText(path) + " holds no PEM certificate";
        return nullptr;
    }
    return store;
}

std::string RawNameOf(PCCERT_CONTEXT cert, bool issuer) {
    char name[512];
    const DWORD n = CertNameToStrA(X509_ASN_ENCODING, issuer ? &cert->pCertInfo->Issuer : &cert->pCertInfo->Subject,
                                   CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, name, sizeof name);
    return n > 1 ? std::string(name) : std::string("?");
}

std::string NameOf(PCCERT_CONTEXT cert, bool issuer) { return text::SafeText(RawNameOf(cert, issuer)); }

// What a chain element's trust errors mean, the first that applies.
const char* TrustErrorName(DWORD e) {
    if (e & CERT_TRUST_IS_NOT_TIME_VALID) return "it has expired or is not yet valid";
    if (e & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "its signature is not valid";
    if (e & CERT_TRUST_IS_REVOKED) return "it was revoked";
    if (e & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return "it is not for a TLS server";
    if (e & (CERT_TRUST_INVALID_BASIC_CONSTRAINTS | CERT_TRUST_INVALID_EXTENSION)) return "its issuer is no CA";
    if (e & CERT_TRUST_INVALID_NAME_CONSTRAINTS) return "its name is outside its issuer's constraints";
    if (e & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) return "its CA is not trusted";
    return "its chain is not valid";
}

// The server's certificate's subjectAltName, decoded, or null.
CERT_ALT_NAME_INFO* AltNames(PCCERT_CONTEXT cert) {
    const CERT_EXTENSION* ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                                                  cert->pCertInfo->rgExtension);
    if (!ext) return nullptr;
    CERT_ALT_NAME_INFO* info = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size))
        return nullptr;
    return info;
}

// The address `host`, as the 4 or 16 bytes a certificate holds, or empty.
std::vector<BYTE> AddressBytes(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    if (InetPtonA(AF_INET, host.c_str(), &v4) == 1)
        return std::vector<BYTE>(reinterpret_cast<BYTE*>(&v4), reinterpret_cast<BYTE*>(&v4) + 4);
    if (InetPtonA(AF_INET6, host.c_str(), &v6) == 1)
        return std::vector<BYTE>(reinterpret_cast<BYTE*>(&v6), reinterpret_cast<BYTE*>(&v6) + 16);
    return {};
}

std::wstring Wide(const std::string& s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    std::wstring w(n > 0 ? static_cast<size_t>(n) : 1, L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, &w[0], n);
    w.resize(wcslen(w.c_str()));
    return w;
}

// One DER element at `at`: its tag, and where its content starts and how
// long it is; `at` moves past it. Short and long lengths, up to 4 bytes.
bool DerNext(const std::vector<BYTE>& der, size_t& at, BYTE& tag, size_t& start, size_t& len) {
    if (at + 2 > der.size()) return false;
    tag = der[at];
    size_t i = at + 1;
    len = der[i++];
    if (len & 0x80) {
        const size_t bytes = len & 0x7f;
        if (bytes == 0 || bytes > 4 || i + bytes > der.size()) return false;
        len = 0;
        for (size_t k = 0; k < bytes; ++k) len = len << 8 | der[i++];
    }
    if (len > der.size() - i) return false;
    start = i;
    at = i + len;
    return true;
}

// The PKCS#1 RSA key inside a PKCS#8 PrivateKeyInfo (RFC 5208), read by
// hand where the system's decoder lacks the type (Wine's does): a SEQUENCE
// of the version, the algorithm (rsaEncryption) and the key as an OCTET
// STRING.
std::vector<BYTE> RsaOfPkcs8(const std::vector<BYTE>& der) {
    static const BYTE kRsaEncryption[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
    size_t at = 0, start = 0, len = 0;
    BYTE tag = 0;
    if (!DerNext(der, at, tag, start, len) || tag != 0x30) return {};
    at = start;
    if (!DerNext(der, at, tag, start, len) || tag != 0x02) return {};  // version
    if (!DerNext(der, at, tag, start, len) || tag != 0x30) return {};  // algorithm
    const size_t next = at;
    at = start;
    if (!DerNext(der, at, tag, start, len) || tag != 0x06 || len != sizeof kRsaEncryption ||
        std::memcmp(&der[start], kRsaEncryption, len) != 0)
        return {};
    at = next;
    if (!DerNext(der, at, tag, start, len) || tag != 0x04) return {};
    return std::vector<BYTE>(der.begin() + static_cast<std::ptrdiff_t>(start),
                             der.begin() + static_cast<std::ptrdiff_t>(start + len));
}

struct ChainFree {
    void operator()(PCCERT_CHAIN_CONTEXT c) const { CertFreeCertificateChain(c); }
};

}  // namespace

const char* TlsAlertName(int description) {
    switch (description) {
        case 0: return "close notify";
        case 10: return "unexpected message";
        case 20: return "bad record mac";
        case 22: return "record overflow";
        case 40: return "handshake failure";
        case 42: return "bad certificate";
        case 43: return "unsupported certificate";
        case 44: return "certificate revoked";
        case 45: return "certificate expired";
        case 46: return "certificate unknown";
        case 47: return "illegal parameter";
        case 48: return "unknown CA";
        case 49: return "access denied";
        case 50: return "decode error";
        case 51: return "decrypt error";
        case 70: return "protocol version";
        case 71: return "insufficient security";
        case 80: return "internal error";
        case 86: return "inappropriate fallback";
        case 90: return "user canceled";
        case 109: return "missing extension";
        case 110: return "unsupported extension";
        case 112: return "unrecognized name";
        case 113: return "bad certificate status response";
        case 115: return "unknown PSK identity";
        case 116: return "certificate required";
        case 120: return "no application protocol";
        default: return nullptr;
    }
}

void SchannelStream::AlertWatch::Feed(const char* p, size_t n, const char*& alert) {
    while (n > 0) {
        if (headHave_ < sizeof head_) {
            head_[headHave_++] = static_cast<unsigned char>(*p++);
            --n;
            if (headHave_ == sizeof head_) {
                left_ = static_cast<size_t>(head_[3]) << 8 | head_[4];
                // An encrypted alert is longer than its two bytes, and in
                // TLS 1.3 it looks like application data.
                plainAlert_ = head_[0] == 21 && left_ == 2;
                bodyHave_ = 0;
                if (left_ == 0) headHave_ = 0;
            }
            continue;
        }
        const size_t take = std::min(n, left_);
        if (plainAlert_)
            for (size_t i = 0; i < take && bodyHave_ < sizeof body_; ++i)
                body_[bodyHave_++] = static_cast<unsigned char>(p[i]);
        p += take;
        n -= take;
        left_ -= take;
        if (left_ == 0) {
            headHave_ = 0;
            if (plainAlert_ && bodyHave_ == 2 && body_[0] == 2) {
                const char* name = TlsAlertName(body_[1]);
                alert = name ? name : "unknown";
            }
        }
    }
}

std::string TlsRefusal(const char* alert, const std::string& certFile) {
    return std::string("the TLS server refused us with its alert \"") + alert + "\" (our client certificate: " +
           (certFile.empty() ? std::string("none configured") : text::SafeText(certFile)) + ")";
}

bool SchannelStream::AcquireCredentials(std::string& why) {
    // We check the server's certificate ourselves, after the handshake: the
    // system's store must not decide whom we trust, nor offer a certificate
    // of the user's that nobody configured.
    const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    PCCERT_CONTEXT certs[1] = {clientCert_};
    TimeStamp expiry;
    // SCH_CREDENTIALS, which Windows 10 1809 and later need for TLS 1.3.
    TLS_PARAMETERS params{};
    params.grbitDisabledProtocols =
        SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
    SCH_CREDENTIALS sch{};
    sch.dwVersion = SCH_CREDENTIALS_VERSION;
    sch.dwFlags = flags;
    sch.cCreds = clientCert_ ? 1 : 0;
    sch.paCred = clientCert_ ? certs : nullptr;
    sch.cTlsParameters = 1;
    sch.pTlsParameters = &params;
    SECURITY_STATUS st = AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND,
                                                   nullptr, &sch, nullptr, nullptr, &cred_, &expiry);
    credentials_ = "SCH_CREDENTIALS, TLS 1.2 and 1.3";
    // The older SCHANNEL_CRED where that is refused: TLS 1.2 and 1.3, else 1.2 alone.
    for (DWORD protocols : {DWORD(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT), DWORD(SP_PROT_TLS1_2_CLIENT)}) {
        if (st == SEC_E_OK) break;
        SCHANNEL_CRED old{};
        old.dwVersion = SCHANNEL_CRED_VERSION;
        old.dwFlags = flags;
        old.cCreds = sch.cCreds;
        old.paCred = sch.paCred;
        old.grbitEnabledProtocols = protocols;
        st = AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND, nullptr, &old,
                                       nullptr, nullptr, &cred_, &expiry);
        credentials_ = protocols & SP_PROT_TLS1_3_CLIENT ? "SCHANNEL_CRED, TLS 1.2 and 1.3" : "SCHANNEL_CRED, TLS 1.2";
    }
    if (st != SEC_E_OK) {
        why = Status("TLS could not be set up", st);
        return false;
    }
    haveCred_ = true;
    return true;
}

bool SchannelStream::SendAll(const char* p, size_t n, ULONGLONG deadline, std::string& why) {
    while (n > 0) {
        const int w = send(s_, p, static_cast<int>(std::min<size_t>(n, INT_MAX)), 0);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        const int e = WSAGetLastError();
        if (w < 0 && !WouldBlock(e)) {
            why = Win32Error("the connection failed during the TLS handshake", static_cast<DWORD>(e));
            return false;
        }
        if (WaitFor(s_, true, deadline) <= 0) {
            why = "no TLS handshake within the connect time-out";
            return false;
        }
    }
    return true;
}

int SchannelStream::ReadSome(ULONGLONG deadline, std::string& why) {
    for (;;) {
        char buf[16 * 1024];
        const int r = recv(s_, buf, sizeof buf, 0);
        if (r > 0) {
            watch_.Feed(buf, static_cast<size_t>(r), alert_);
            if (in_.size() + static_cast<size_t>(r) > kMostUnread) {
                why = "the server's TLS handshake went on past 1 MB";
                return -1;
            }
            in_.insert(in_.end(), buf, buf + r);
            return r;
        }
        if (r == 0) {
            why = alert_ ? TlsRefusal(alert_, certFile_) : "the server closed the connection during the TLS handshake";
            return 0;
        }
        const int e = WSAGetLastError();
        if (!WouldBlock(e)) {
            why = alert_ ? TlsRefusal(alert_, certFile_)
                         : Win32Error("the connection failed during the TLS handshake", static_cast<DWORD>(e));
            return -1;
        }
        const int ready = WaitFor(s_, false, deadline);
        if (ready <= 0) {
            why = ready == 0 ? "no TLS handshake within the connect time-out"
                             : Win32Error("waiting for the server failed", static_cast<DWORD>(WSAGetLastError()));
            return -1;
        }
    }
}

bool SchannelStream::Handshake(const std::string& host, ULONGLONG deadline, std::string& why) {
    const DWORD want = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                       ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                       ISC_REQ_MANUAL_CRED_VALIDATION | ISC_REQ_USE_SUPPLIED_CREDS;
    // An address is no server name (RFC 6066): no SNI for it.
    const bool address = !AddressBytes(host).empty();
    char* target = address ? nullptr : const_cast<char*>(host.c_str());
    bool first = true;
    int incompleteCredentials = 0;
    for (;;) {
        SecBuffer inBuf[2] = {{static_cast<ULONG>(in_.size()), SECBUFFER_TOKEN, in_.empty() ? nullptr : in_.data()},
                              {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inBuf};
        SecBuffer outBuf[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 2, outBuf};
        ULONG got = 0;
        TimeStamp expiry;
        const SECURITY_STATUS st =
            InitializeSecurityContextA(&cred_, first ? nullptr : &ctx_, target, want, 0, 0, first ? nullptr : &inDesc,
                                       0, first ? &ctx_ : nullptr, &outDesc, &got, &expiry);
        if (first && (st == SEC_I_CONTINUE_NEEDED || st == SEC_E_OK)) haveContext_ = true;
        first = false;
        // What Schannel has for the server, a handshake message or the alert
        // of its failure, goes out before anything else is decided.
        std::string sendWhy;
        bool sent = true;
        for (SecBuffer& b : outBuf) {
            if (b.pvBuffer && b.cbBuffer > 0 && sent && (b.BufferType == SECBUFFER_TOKEN || st != SEC_E_OK))
                sent = SendAll(static_cast<const char*>(b.pvBuffer), b.cbBuffer, deadline, sendWhy);
            if (b.pvBuffer) FreeContextBuffer(b.pvBuffer);
        }
        if (st == SEC_E_INCOMPLETE_MESSAGE) {
            if (ReadSome(deadline, why) <= 0) return false;
            continue;
        }
        if (st == SEC_I_INCOMPLETE_CREDENTIALS) {
            // The server asks for a certificate: with none configured we go
            // on without one, and the server decides.
            if (++incompleteCredentials > 2) {
                why = Status("the TLS handshake failed", st);
                return false;
            }
            continue;
        }
        if (st != SEC_E_OK && st != SEC_I_CONTINUE_NEEDED) {
            why = alert_ ? TlsRefusal(alert_, certFile_) : Status("the TLS handshake failed", st);
            return false;
        }
        if (!sent) {
            why = sendWhy;
            return false;
        }
        // What the server sent beyond the message just taken stays.
        if (inBuf[1].BufferType == SECBUFFER_EXTRA && inBuf[1].cbBuffer > 0 && inBuf[1].cbBuffer <= in_.size())
            in_.erase(in_.begin(), in_.end() - inBuf[1].cbBuffer);
        else if (!in_.empty())
            in_.clear();
        if (st == SEC_E_OK) return true;
        if (in_.empty() && ReadSome(deadline, why) <= 0) return false;
    }
}

bool SchannelStream::CheckServer(const std::string& host, const std::string& caFile, std::string& why) {
    PCCERT_CONTEXT server = nullptr;
    SECURITY_STATUS st = QueryContextAttributesA(&ctx_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &server);
    if (st != SEC_E_OK || !server) {
        why = Status("the server sent no certificate", st);
        return false;
    }
    struct CertFree {
        PCCERT_CONTEXT c;
        ~CertFree() { CertFreeCertificateContext(c); }
    } holdServer{server};
    subject_ = RawNameOf(server, false);
    const std::string refused = "the server's certificate was refused: ";

    // The chain from the server's certificate, with what it sent beside it.
    // Where the system lets us, a chain engine whose only root is the CA
    // file; else the system's engine, and the end of its chain is checked
    // below against the file all the same.
    HCERTCHAINENGINE engine = nullptr;
    if (ca_) {
        CERT_CHAIN_ENGINE_CONFIG config{};
        config.cbSize = sizeof config;
        config.hExclusiveRoot = ca_;
        if (!CertCreateCertificateChainEngine(&config, &engine)) engine = nullptr;
    }
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
    // The CA file beside what the server sent, so that the system's engine
    // finds our CA too.
    HCERTSTORE both = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    if (both) {
        if (server->hCertStore) CertAddStoreToCollection(both, server->hCertStore, 0, 0);
        if (ca_) CertAddStoreToCollection(both, ca_, 0, 0);
    }
    PCCERT_CHAIN_CONTEXT chainRaw = nullptr;
    const BOOL built = CertGetCertificateChain(engine, server, nullptr, both ? both : server->hCertStore, &para, 0,
                                               nullptr, &chainRaw);
    if (both) CertCloseStore(both, 0);
    if (engine) CertFreeCertificateChainEngine(engine);
    if (!built || !chainRaw || chainRaw->cChain == 0) {
        if (chainRaw) CertFreeCertificateChain(chainRaw);
        why = refused + Win32Error("its chain could not be built");
        return false;
    }
    std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree> chain(chainRaw);
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];

    if (ca_) {
        // Trusted is a chain that reaches a certificate of the CA file: the
        // CA's, or an intermediate's, or the server's own. Each certificate
        // up to that one must be valid; beyond it nothing is asked.
        DWORD anchor = simple->cElement;
        for (DWORD i = 0; i < simple->cElement && anchor == simple->cElement; ++i) {
            PCCERT_CONTEXT found = CertFindCertificateInStore(ca_, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                              simple->rgpElement[i]->pCertContext, nullptr);
            if (found) {
                anchor = i;
                CertFreeCertificateContext(found);
            }
        }
        if (anchor == simple->cElement) {
            why = refused + "it was not issued by the CA in " + text::SafeText(caFile) + " (its issuer: \"" +
                  NameOf(simple->rgpElement[simple->cElement - 1]->pCertContext, true) + "\")";
            return false;
        }
        for (DWORD i = 0; i <= anchor; ++i) {
            DWORD errors = simple->rgpElement[i]->TrustStatus.dwErrorStatus;
            errors &= ~(CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN |
                        CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
            // The anchor is trusted as it stands: who signed it is not asked.
            if (i == anchor) errors &= ~CERT_TRUST_IS_NOT_SIGNATURE_VALID;
            if (errors) {
                why = refused + "\"" + NameOf(simple->rgpElement[i]->pCertContext, false) + "\": " +
                      TrustErrorName(errors);
                return false;
            }
        }
    } else {
        const DWORD errors = chain->TrustStatus.dwErrorStatus &
                             ~(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
        if (errors) {
            why = refused + TrustErrorName(errors);
            return false;
        }
    }

    // The certificate must name what the URL names, in its subjectAltName:
    // a name only in the subject's CN is no name (RFC 6125).
    CERT_ALT_NAME_INFO* names = AltNames(server);
    const std::vector<BYTE> address = AddressBytes(host);
    bool named = false, anyDns = false;
    for (DWORD i = 0; names && i < names->cAltEntry; ++i) {
        const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
        if (e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) anyDns = true;
        if (e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && !address.empty() && e.IPAddress.cbData == address.size() &&
            std::memcmp(e.IPAddress.pbData, address.data(), address.size()) == 0)
            named = true;
    }
    if (names) LocalFree(names);
    if (!address.empty()) {
        if (!named) {
            why = refused + "it does not hold the address " + text::SafeText(host);
            return false;
        }
        return true;
    }
    if (!anyDns) {
        why = refused + "it names no host in its subjectAltName, so not " + text::SafeText(host);
        return false;
    }
    // The name itself as Windows matches it (wildcards included); whom we
    // trust was decided above.
    std::wstring wideHost = Wide(host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = ca_ ? 0x00000100 /* SECURITY_FLAG_IGNORE_UNKNOWN_CA */ : 0;
    ssl.pwszServerName = &wideHost[0];
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
        why = refused + Win32Error("its names could not be checked");
        return false;
    }
    if (status.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) {
        why = refused + "it does not name " + text::SafeText(host);
        return false;
    }
    if (status.dwError != 0 && !(ca_ && status.dwError == static_cast<DWORD>(CERT_E_UNTRUSTEDROOT))) {
        why = refused + Win32Error("the system's check of it failed", status.dwError);
        return false;
    }
    return true;
}

bool SchannelStream::LoadClientCertificate(const std::string& certFile, const std::string& keyFile,
                                           std::string& why) {
    const std::string which = "the client certificate " + text::SafeText(certFile) + " or its key";
    std::string certText, keyText, cause;
    if (!ReadFile(certFile, certText, cause)) {
        why = which + " could not be read: " + cause;
        return false;
    }
    if (!ReadFile(keyFile, keyText, cause)) {
        why = which + " could not be read: the key file " + text::SafeText(keyFile) + ": " + cause;
        return false;
    }
    const auto certs = PemBlocks(certText, "CERTIFICATE");
    if (certs.empty()) {
        why = which + " could not be read: no PEM certificate";
        return false;
    }
    clientCert_ = CertCreateCertificateContext(X509_ASN_ENCODING, certs[0].data(), static_cast<DWORD>(certs[0].size()));
    if (!clientCert_) {
        why = Win32Error((which + " could not be read: the certificate is not valid").c_str());
        return false;
    }
    // The key as PKCS#1 RSA: from a PKCS#8 "PRIVATE KEY" block, or as it
    // stands in an "RSA PRIVATE KEY" block. Other kinds of key (EC) are not
    // read here.
    std::vector<BYTE> rsa;
    bool ec = !PemBlocks(keyText, "EC PRIVATE KEY").empty();
    const auto pkcs8 = PemBlocks(keyText, "PRIVATE KEY");
    if (!pkcs8.empty()) {
        CRYPT_PRIVATE_KEY_INFO* info = nullptr;
        DWORD size = 0;
        if (CryptDecodeObjectEx(X509_ASN_ENCODING, PKCS_PRIVATE_KEY_INFO, pkcs8[0].data(),
                                static_cast<DWORD>(pkcs8[0].size()), CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size)) {
            if (std::strcmp(info->Algorithm.pszObjId, szOID_RSA_RSA) == 0)
                rsa.assign(info->PrivateKey.pbData, info->PrivateKey.pbData + info->PrivateKey.cbData);
            ec = std::strcmp(info->Algorithm.pszObjId, szOID_ECC_PUBLIC_KEY) == 0;
            LocalFree(info);
        } else {
            rsa = RsaOfPkcs8(pkcs8[0]);
            // Where the system cannot decode PKCS#8 (Wine), an EC key is
            // known by its algorithm's OID, 1.2.840.10045.2.1.
            static const BYTE kEcOid[] = {0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
            ec = std::search(pkcs8[0].begin(), pkcs8[0].end(), std::begin(kEcOid), std::end(kEcOid)) !=
                 pkcs8[0].end();
        }
    } else {
        const auto pkcs1 = PemBlocks(keyText, "RSA PRIVATE KEY");
        if (!pkcs1.empty()) rsa = pkcs1[0];
    }
    if (rsa.empty()) {
        // Schannel could take an EC key through CNG, which this stream does
        // not do yet; the Linux build takes one through OpenSSL.
        why = which + (ec ? " could not be read: EC keys are not supported on Windows; use an RSA key"
                          : " could not be read: the key is no unencrypted PEM RSA key");
        return false;
    }
    BYTE* blob = nullptr;
    DWORD blobSize = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY, rsa.data(), static_cast<DWORD>(rsa.size()),
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &blob, &blobSize)) {
        why = Win32Error((which + " could not be read: the RSA key is not valid").c_str());
        return false;
    }
    // A key container of this open's own, which Schannel finds through the
    // certificate's property and Close deletes again.
    char name[96];
    std::snprintf(name, sizeof name, "tolvo-serial-tls-%lu-%llu-%p", GetCurrentProcessId(),
                  static_cast<unsigned long long>(GetTickCount64()), static_cast<void*>(this));
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, name, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_NEWKEYSET)) {
        LocalFree(blob);
        why = Win32Error((which + ": no key container").c_str());
        return false;
    }
    clientKeyProv_ = prov;
    clientKeyContainer_ = name;
    reinterpret_cast<BLOBHEADER*>(blob)->aiKeyAlg = CALG_RSA_KEYX;
    HCRYPTKEY key = 0;
    const BOOL imported = CryptImportKey(prov, blob, blobSize, 0, CRYPT_EXPORTABLE, &key);
    SecureZeroMemory(blob, blobSize);
    LocalFree(blob);
    if (!imported) {
        why = Win32Error((which + ": the key was refused").c_str());
        return false;
    }
    CryptDestroyKey(key);
    std::wstring wideName = Wide(name);
    std::wstring wideProv = Wide(MS_ENH_RSA_AES_PROV_A);
    CRYPT_KEY_PROV_INFO provInfo{};
    provInfo.pwszContainerName = &wideName[0];
    provInfo.pwszProvName = &wideProv[0];
    provInfo.dwProvType = PROV_RSA_AES;
    provInfo.dwKeySpec = AT_KEYEXCHANGE;
    if (!CertSetCertificateContextProperty(clientCert_, CERT_KEY_PROV_INFO_PROP_ID, 0, &provInfo)) {
        why = Win32Error((which + ": the key could not be joined to the certificate").c_str());
        return false;
    }
    return true;
}

bool SchannelStream::Start(SOCKET s, const std::string& host, const std::string& caFile, const std::string& certFile,
                           const std::string& keyFile, ULONGLONG deadline, std::string& why) {
    Close();
    s_ = s;
    alert_ = nullptr;
    watch_ = AlertWatch();
    certFile_ = certFile;
    credentials_ = "";
    subject_.clear();
    if ((!caFile.empty() && !(ca_ = LoadCertificates(caFile, why))) ||
        (!certFile.empty() && !LoadClientCertificate(certFile, keyFile, why)) || !AcquireCredentials(why) ||
        !Handshake(host, deadline, why) || !CheckServer(host, caFile, why)) {
        Close();
        return false;
    }
    SECURITY_STATUS st = QueryContextAttributesA(&ctx_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
    if (st != SEC_E_OK) {
        why = Status("TLS could not be set up", st);
        Close();
        return false;
    }
    SecPkgContext_ConnectionInfo info{};
    if (QueryContextAttributesA(&ctx_, SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK) {
        if (info.dwProtocol & SP_PROT_TLS1_3_CLIENT)
            version_ = "TLS 1.3";
        else if (info.dwProtocol & SP_PROT_TLS1_2_CLIENT)
            version_ = "TLS 1.2";
        else
            version_ = "TLS (0x" + std::to_string(info.dwProtocol) + ")";
    }
    return true;
}

bool SchannelStream::Flush() {
    while (outPos_ < out_.size()) {
        const int w = send(s_, out_.data() + outPos_, static_cast<int>(out_.size() - outPos_), 0);
        if (w > 0) {
            outPos_ += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && WouldBlock(WSAGetLastError())) return false;
        out_.clear();
        outPos_ = 0;
        WSASetLastError(WSAECONNRESET);
        return false;
    }
    return true;
}

int SchannelStream::Send(const void* p, size_t n) {
    if (!haveContext_) {
        WSASetLastError(WSAENOTCONN);
        return -1;
    }
    if (n == 0) return 0;
    if (SendPending()) {
        if (!Flush()) return -1;
        const size_t done = outPlain_;
        out_.clear();
        outPos_ = outPlain_ = 0;
        return static_cast<int>(done);
    }
    const size_t take = std::min<size_t>(n, sizes_.cbMaximumMessage);
    out_.assign(sizes_.cbHeader + take + sizes_.cbTrailer, 0);
    std::memcpy(out_.data() + sizes_.cbHeader, p, take);
    SecBuffer b[4] = {{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, out_.data()},
                      {static_cast<ULONG>(take), SECBUFFER_DATA, out_.data() + sizes_.cbHeader},
                      {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, out_.data() + sizes_.cbHeader + take},
                      {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
    const SECURITY_STATUS st = EncryptMessage(&ctx_, 0, &desc, 0);
    if (st != SEC_E_OK) {
        out_.clear();
        WSASetLastError(WSAECONNRESET);
        return -1;
    }
    // The trailer may come out shorter than the most it could be.
    out_.resize(b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer);
    outPos_ = 0;
    outPlain_ = take;
    if (!Flush()) return -1;
    out_.clear();
    outPos_ = outPlain_ = 0;
    return static_cast<int>(take);
}

// A message of the handshake's after it ended (a TLS 1.3 session ticket or
// key update, which Schannel reports as renegotiation): it goes back to
// InitializeSecurityContext, and any answer to the server.
bool SchannelStream::PostHandshake() {
    SecBuffer inBuf[2] = {{static_cast<ULONG>(in_.size()), SECBUFFER_TOKEN, in_.empty() ? nullptr : in_.data()},
                          {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inBuf};
    SecBuffer outBuf[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, outBuf};
    ULONG got = 0;
    TimeStamp expiry;
    const DWORD want = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                       ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION |
                       ISC_REQ_USE_SUPPLIED_CREDS;
    const SECURITY_STATUS st = InitializeSecurityContextA(&cred_, &ctx_, nullptr, want, 0, 0, &inDesc, 0, nullptr,
                                                          &outDesc, &got, &expiry);
    if (outBuf[0].pvBuffer) {
        // An answer here is a few bytes, which a connected socket takes at
        // once; only a full send buffer waits, and not past a bound of its own.
        std::string why;
        const bool sent =
            SendAll(static_cast<const char*>(outBuf[0].pvBuffer), outBuf[0].cbBuffer, GetTickCount64() + 5000, why);
        FreeContextBuffer(outBuf[0].pvBuffer);
        if (!sent) return false;
    }
    if (st == SEC_E_INCOMPLETE_MESSAGE) return true;  // more is to come
    if (st != SEC_E_OK && st != SEC_I_CONTINUE_NEEDED) return false;
    if (inBuf[1].BufferType == SECBUFFER_EXTRA && inBuf[1].cbBuffer > 0 && inBuf[1].cbBuffer <= in_.size())
        in_.erase(in_.begin(), in_.end() - inBuf[1].cbBuffer);
    else
        in_.clear();
    renegotiating_ = st == SEC_I_CONTINUE_NEEDED;
    return true;
}

int SchannelStream::Recv(void* p, size_t n) {
    if (!haveContext_) {
        WSASetLastError(WSAENOTCONN);
        return -1;
    }
    for (;;) {
        if (plainPos_ < plain_.size()) {
            const size_t take = std::min({n, plain_.size() - plainPos_, size_t(INT_MAX)});
            std::memcpy(p, plain_.data() + plainPos_, take);
            plainPos_ += take;
            if (plainPos_ == plain_.size()) {
                plain_.clear();
                plainPos_ = 0;
            }
            return static_cast<int>(take);
        }
        if (peerClosed_) return 0;
        if (!in_.empty() && renegotiating_) {
            const size_t before = in_.size();
            if (!PostHandshake()) {
                WSASetLastError(WSAECONNRESET);
                return -1;
            }
            if (in_.size() != before || in_.empty()) continue;
        } else if (!in_.empty()) {
            SecBuffer b[4] = {{static_cast<ULONG>(in_.size()), SECBUFFER_DATA, in_.data()},
                              {0, SECBUFFER_EMPTY, nullptr},
                              {0, SECBUFFER_EMPTY, nullptr},
                              {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
            const SECURITY_STATUS st = DecryptMessage(&ctx_, &desc, 0, nullptr);
            if (st == SEC_E_OK || st == SEC_I_RENEGOTIATE || st == SEC_I_CONTEXT_EXPIRED) {
                std::vector<char> extra;
                for (const SecBuffer& x : b) {
                    if (x.BufferType == SECBUFFER_DATA && x.pvBuffer && x.cbBuffer > 0)
                        plain_.assign(static_cast<char*>(x.pvBuffer), static_cast<char*>(x.pvBuffer) + x.cbBuffer);
                    if (x.BufferType == SECBUFFER_EXTRA && x.pvBuffer && x.cbBuffer > 0)
                        extra.assign(static_cast<char*>(x.pvBuffer), static_cast<char*>(x.pvBuffer) + x.cbBuffer);
                }
                plainPos_ = 0;
                in_.swap(extra);
                if (st == SEC_I_CONTEXT_EXPIRED) peerClosed_ = true;
                if (st == SEC_I_RENEGOTIATE) {
                    renegotiating_ = true;
                    if (!PostHandshake()) {
                        WSASetLastError(WSAECONNRESET);
                        return -1;
                    }
                }
                continue;
            }
            if (st != SEC_E_INCOMPLETE_MESSAGE) {
                WSASetLastError(WSAECONNRESET);
                return -1;
            }
        }
        char buf[16 * 1024];
        const int r = recv(s_, buf, sizeof buf, 0);
        if (r > 0) {
            watch_.Feed(buf, static_cast<size_t>(r), alert_);
            if (in_.size() + static_cast<size_t>(r) > kMostUnread) {
                WSASetLastError(WSAECONNRESET);
                return -1;
            }
            in_.insert(in_.end(), buf, buf + r);
            continue;
        }
        // Closed without its close_notify: as OpenSSL says, not a clean end.
        if (r == 0) WSASetLastError(WSAECONNRESET);
        return -1;
    }
}

void SchannelStream::Close() {
    if (haveContext_) DeleteSecurityContext(&ctx_);
    if (haveCred_) FreeCredentialsHandle(&cred_);
    haveContext_ = haveCred_ = false;
    if (clientCert_) CertFreeCertificateContext(clientCert_);
    clientCert_ = nullptr;
    if (clientKeyProv_) CryptReleaseContext(clientKeyProv_, 0);
    clientKeyProv_ = 0;
    if (!clientKeyContainer_.empty()) {
        HCRYPTPROV gone = 0;
        CryptAcquireContextA(&gone, clientKeyContainer_.c_str(), MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES,
                             CRYPT_DELETEKEYSET);
        clientKeyContainer_.clear();
    }
    if (ca_) CertCloseStore(ca_, 0);
    ca_ = nullptr;
    in_.clear();
    plain_.clear();
    out_.clear();
    plainPos_ = outPos_ = outPlain_ = 0;
    peerClosed_ = renegotiating_ = false;
    version_.clear();
    s_ = INVALID_SOCKET;
}

}  // namespace serial::net
