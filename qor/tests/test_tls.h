// A throw-away test CA and a server certificate it signed (for 127.0.0.1, localhost and
// *.qor.test), made with the openssl command in a given folder.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace qortest {

struct TestCertificates {
    std::string caCert;
    std::string serverCert;
    std::string serverKey;
    std::string otherCaCert;  // a CA that signed nothing here

    bool make(const std::string& dir) {
        caCert = dir + "/ca.pem";
        serverCert = dir + "/server.pem";
        serverKey = dir + "/server.key";
        otherCaCert = dir + "/other-ca.pem";
        const std::string ext = dir + "/ext.cnf";
        std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:*.qor.test\n";
        const std::string q = " >/dev/null 2>&1";
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        return run("openssl req -x509" + ec + " -days 1 -subj /CN=kestrun-test-ca -keyout " + dir +
                   "/ca.key -out " + caCert + q) &&
               run("openssl req -x509" + ec + " -days 1 -subj /CN=other-ca -keyout " + dir +
                   "/other.key -out " + otherCaCert + q) &&
               run("openssl req" + ec + " -subj /CN=127.0.0.1 -keyout " + serverKey + " -out " +
                   dir + "/server.csr" + q) &&
               run("openssl x509 -req -days 1 -in " + dir + "/server.csr -CA " + caCert +
                   " -CAkey " + dir + "/ca.key -CAcreateserial -extfile " + ext + " -out " +
                   serverCert + q);
    }

  private:
    static bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }
};

}  // namespace qortest
