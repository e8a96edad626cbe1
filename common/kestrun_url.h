#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace kestrun::protocol::type {
class NamespaceInfoProto;
}

// A backend URL: scheme://[user info@]host[:port][/path][?query]. The parser is one forward pass
// over the text with a 256-entry byte class table. Nothing throws: a text that does not parse
// gives an object whose isValid() is false, whose text getters return empty text and whose port
// is -1.
class KestrunUrl {
  public:
    explicit KestrunUrl(const std::string& url);
    virtual ~KestrunUrl() = default;

    void parseUrl(const std::string& url);

    bool isValid() const { return _valid; }
    std::string getScheme() const { return _valid ? _scheme : std::string(); }
    std::string getUserInfo() const { return _valid ? _userInfo : std::string(); }
    std::string getHost() const { return _valid ? _host : std::string(); }
    int32_t getPort() const { return _valid ? _port : -1; }
    std::string getRawPath() const { return _valid ? _path : std::string(); }
    // The path without one trailing "/" ("/" itself stays "/").
    std::string getPath() const;
    std::string getQuery() const { return _valid ? _query : std::string(); }
    std::string getBucket() const { return _valid ? _bucket : std::string(); }
    std::string getEndpoint() const { return _valid ? _endpoint : std::string(); }
    // scheme://[user info@]host[:port]; credentials included.
    std::string getRoot() const;
    // getRoot() followed by the raw path; the query is left out. Carries the credentials of
    // the user info: mask it (SecretMask) before it goes to a log.
    std::string toString() const;

    // Splits the user info at ":" into id, secret and token. No piece clears all three; two
    // pieces set id and secret (token untouched); three set all three. Any other count clears
    // the URL's validity and leaves the outputs untouched.
    void getQorAuth(std::string& id, std::string& secret, std::string& token);
    void getS3Auth(std::string& id, std::string& secret, std::string& token) {
        getQorAuth(id, secret, token);
    }

    void setScheme(const std::string& scheme) { _scheme = scheme; }
    void setUserInfo(const std::string& userInfo) { _userInfo = userInfo; }
    void setHost(const std::string& host) { _host = host; }
    void setPort(int32_t port) { _port = port; }
    void setPath(const std::string& path) { _path = path; }
    // The spelling is part of the interface.
    void setQurey(const std::string& query) { _query = query; }

    // Appends the path of a product path below this URL's path and, when the namespace has a
    // backend URI and both an access key and a secret, takes them as the user info.
    void setRemoteUrl(const std::string& productPath,
                      const std::shared_ptr<kestrun::protocol::type::NamespaceInfoProto>& info);

  private:
    bool _valid = true;
    std::string _url;
    std::string _scheme;
    std::string _userInfo;
    std::string _host;
    int32_t _port = -1;
    std::string _path;
    std::string _query;
    std::string _bucket;
    std::string _endpoint;
};

// Byte classes of the URL scanner, indexed by the byte taken as a signed char plus 128:
// 2 ends the authority (NUL, '#', '/', '?'), 1 is a separator the scanner examines
// (' ', ':', '@'), 0 is part of the current piece.
extern const std::array<uint8_t, 256> gUrlParsingFastActionMapRaw;
