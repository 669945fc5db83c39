// SPDX-License-Identifier: MIT
// OpenSSL, loaded when the first TLS port is opened rather than with the
// program: most runs open no TLS port, and a library the dynamic loader maps
// at the start costs every start its time and memory.
//
// The OpenSSL functions the TLS stream calls are defined in tls_library.cpp
// under their own names, each handing the call to the loaded library; so the
// programs link no libssl, and tls_stream.cpp is written as against OpenSSL
// itself. A function it comes to call must be added there too (the link
// fails until it is).
#ifndef TOLVO_TLS_LIBRARY_H
#define TOLVO_TLS_LIBRARY_H

#include <string>

namespace serial::net {

// Loads libssl the first time (one attempt per process); true when it and
// every function we call are there, else `why` says what is missing. Until
// it is loaded, each function fails as OpenSSL's fail (0, a null pointer).
bool LoadTlsLibrary(std::string& why);

// The file name the library is loaded by, e.g. "libssl.so.3".
const char* TlsLibraryName();

}  // namespace serial::net

#endif
