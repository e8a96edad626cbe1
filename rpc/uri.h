// URI: splits an HTTP-style URL into scheme, user info, host, port, path, query and fragment.
//
//   [scheme://][user_info@]host[:port][/path][?query][#fragment]
//   /path[?query][#fragment]
//
// A URL with blanks or control characters inside, or a port that is not a number in 0..65535, is
// rejected. Leading and trailing blanks are ignored.
#pragma once

#include <string>
#include <string_view>

namespace rpc {

class URI {
  public:
    URI() = default;

    // Parses `url`; returns 0 on success, -1 when it is rejected (the URI is then cleared and
    // status() is -1).
    int SetHttpURL(std::string_view url);
    int status() const { return status_; }
    void Clear();

    const std::string& scheme() const { return scheme_; }
    const std::string& user_info() const { return user_info_; }
    const std::string& host() const { return host_; }
    // -1 when the URL names no port.
    int port() const { return port_; }
    // The path; empty when the URL has none.
    const std::string& path() const { return path_; }
    const std::string& query() const { return query_; }
    const std::string& fragment() const { return fragment_; }

    void set_scheme(std::string s) { scheme_ = std::move(s); }
    void set_host(std::string h) { host_ = std::move(h); }
    void set_port(int p) { port_ = p; }
    void set_path(std::string p) { path_ = std::move(p); }
    void set_query(std::string q) { query_ = std::move(q); }

    // The path with query and fragment ("/" for an empty path), as sent in a request line.
    std::string RequestTarget() const;
    // The URL again, without its user info (which may carry credentials), so that it can be
    // logged.
    std::string ToString() const;

  private:
    int status_ = 0;
    int port_ = -1;
    std::string scheme_;
    std::string user_info_;
    std::string host_;
    std::string path_;
    std::string query_;
    std::string fragment_;
};

}  // namespace rpc
