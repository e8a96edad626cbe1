// HttpConnection: one reusable HTTP exchange of the table-service client (URL, headers, body;
// status, reply headers and body, the transport's error text) over an rpc::Channel of its own.
// Every send is a single POST and a single transport attempt: the channel's retry policy never
// retries, retrying is the client's business. Used by one call on one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace rpc {
class Channel;
class Controller;
}  // namespace rpc

namespace torrimo::cellvane {

enum HttpMethod : int32_t { HTTP_POST = 1 };

struct ConnectionState {
    std::string text;
    int64_t value = 0;
};

class HttpConnection {
  public:
    using HeaderMap = std::map<std::string, std::string>;

    HttpConnection(int32_t connectTimeoutInMS, int32_t requestTimeoutInMS);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    void SetURL(const std::string& url) { mURL = url; }
    const std::string& GetURL() const { return mURL; }
    void SetHttpMethod(HttpMethod method) { mMethod = method; }
    HttpMethod GetHttpMethod() const { return mMethod; }
    void SetRequestBody(const std::string& body) { mRequestBody = body; }
    const std::string& GetRequestBody() const { return mRequestBody; }
    // Sets a header, replacing the value of an entry with exactly that name.
    void AddRequestHeader(const std::string& name, const std::string& value);
    // Adds the headers whose names are not present yet; existing entries keep their values.
    void SetRequestHeaders(const HeaderMap& headers);
    const HeaderMap& GetRequestHeaders() const { return mRequestHeaders; }

    // Posts the body once. Returns 200 for an accepted (2xx) reply, the reply's status for a
    // rejected one, and a value below 200 when no HTTP reply arrived (-1: unusable URL).
    int32_t SendRequest();

    int32_t GetResponseStatus() const { return mResponseStatus; }
    const HeaderMap& GetResponseHeaders() const { return mResponseHeaders; }
    const std::string& GetResponseBody() const { return mResponseBody; }
    // The transport's error text of the latest failed send since the last Reset.
    const std::string& GetCurlMessage() const { return mErrorText; }

    void SetConnectionState(const ConnectionState& state) { mState = state; }
    const ConnectionState& GetConnectionState() const { return mState; }

    // Clears everything of the previous call; the time-outs stay.
    void Reset();

    // Trims space, CR and LF at both ends; a null pointer is ignored.
    static void StringTrim(std::string* s);

  private:
    int32_t mConnectTimeoutInMS;
    int32_t mRequestTimeoutInMS;
    ConnectionState mState;
    std::unique_ptr<rpc::Channel> mChannel;
    std::unique_ptr<rpc::Controller> mController;
    int32_t mResponseStatus = 0;
    HeaderMap mRequestHeaders;
    HeaderMap mResponseHeaders;
    std::string mURL;
    std::string mRequestBody;
    std::string mResponseBody;
    std::string mErrorText;
    HttpMethod mMethod = HTTP_POST;
};

}  // namespace torrimo::cellvane
