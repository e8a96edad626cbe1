#pragma once

// TLS settings of the S3 SDK's https endpoints: the peer is verified by default, against the
// system's CA certificates or against the CA file given. They travel with the request options
// to the transport, which hands them to the HTTP channel.

#include <string>

struct S3TlsOptions {
    bool verifyPeer = true;
    std::string caFile;  // empty: the system's CA certificates

    bool operator==(const S3TlsOptions& o) const {
        return verifyPeer == o.verifyPeer && caFile == o.caFile;
    }
};
