/*
 * Answers administrative HTTP requests from a FakeBlockNamespace model. default_method takes each
 * request's path and query string, decodes the query into a name-to-value map and journals the
 * decoded query in the model. It then routes the path to a helper that builds a status code and
 * body. dump, status and tasks only read the model, while the decommission path records a value in
 * it. Answers are tab-separated text lines, except a successful task listing, which is an encoded
 * StringListProto sent as binary.
 */
#include "testing/fake_services/fake_namespace_admin.h"

#include "common/generated/string_list_proto.h"
#include "common/string_ptr.h"
#include "rpc/controller.h"
#include "rpc/http_header.h"

namespace kestrun::testing {

namespace pt = kestrun::protocol::type;

namespace {

// Value of one hexadecimal digit in either case, so 'b' and 'B' both give 11. Any other character
// gives -1, which percentDecode treats as a malformed escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Clears *out first, so on false it holds only the prefix decoded so far. A '+' becomes a space,
// and '%' followed by two hex digits becomes one byte: "a%2Fb+c" gives "a/b c".
bool percentDecode(const std::string& in, std::string* out) {
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '+') {
            out->push_back(' ');
        } else if (in[i] != '%') {
            out->push_back(in[i]);
        } else {
            // A '%' needs two characters after it: for "x%4" (size 3) at i = 1, i + 2 = 3 reaches
            // the size and the input is rejected.
            if (i + 2 >= in.size()) {
                return false;
            }
            const int hi = hexValue(in[i + 1]);
            const int lo = hexValue(in[i + 2]);
            if (hi < 0 || lo < 0) {
                return false;
            }
            out->push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        }
    }
    return true;
}

// Any state other than Creating and Finalized prints as "Other".
const char* stateName(pt::FsState state) {
    switch (state) {
        case pt::FsState::Creating:
            return "Creating";
        case pt::FsState::Finalized:
            return "Finalized";
        default:
            return "Other";
    }
}

struct Answer {
    int status = 200;
    std::string body;
};

// One tab-separated line per entry: URI, DIR or FILE, file id, size, state and blocklet count. The
// name must equal one of model.namespaces() exactly, else 404; a known namespace with no entries
// gives 200 and an empty body.
Answer dump(const FakeBlockNamespace& model, const std::string& ns) {
    bool known = false;
    for (const auto& n : model.namespaces()) {
        known = known || n.name == ns;
    }
    if (!known) {
        return {404, "unknown namespace\n"};
    }
    std::string out;
    for (const auto& e : model.entries(ns)) {
        out += e.uri + "\t" + (e.isDirectory() ? "DIR" : "FILE") + "\t" + e.fileId + "\t" +
               std::to_string(e.size) + "\t" + stateName(e.state) + "\t" +
               std::to_string(e.blocklets.size()) + "\n";
    }
    return {200, out};
}

Answer status(const FakeBlockNamespace& model, const std::string& detailed) {
    // Only the exact strings "true" and "false" pass, so "1" or "TRUE" give 400; default_method
    // passes "false" when the parameter is absent.
    if (detailed != "true" && detailed != "false") {
        return {400, "detailed must be true or false\n"};
    }
    const auto namespaces = model.namespaces();
    std::string out = "Active\nnamespaces " + std::to_string(namespaces.size()) + "\n";
    if (detailed == "true") {
        for (const auto& n : namespaces) {
            out += n.name + "\t" +
                   (n.mode == pt::NamespaceMode::BLOCK_MODE ? "BLOCK_MODE" : "CACHE_MODE") +
                   "\tentries " + std::to_string(model.entries(n.name).size()) + "\n";
        }
    }
    return {200, out};
}

// Uses the same namespace check as dump, then wraps each task string as a StringPtr and returns
// the encoded StringListProto bytes as the body.
Answer tasks(const FakeBlockNamespace& model, const std::string& ns) {
    bool known = false;
    for (const auto& n : model.namespaces()) {
        known = known || n.name == ns;
    }
    if (!known) {
        return {404, "unknown namespace\n"};
    }
    auto lines = std::make_shared<std::vector<StringPtr>>();
    for (const auto& line : model.tasks(ns)) {
        lines->push_back(S(line));
    }
    pt::StringListProto list;
    list.setStrings(lines);
    return {200, *list.encode()};
}

}  // namespace

// Splits on '&' and decodes each side of the first '='. A pair without '=' maps its name to an
// empty value, empty pairs as in "a=1&&b" are skipped, and a repeated name keeps its last value.
bool FakeNamespaceAdmin::decodeQuery(const std::string& query,
                                     std::map<std::string, std::string>* out) {
    out->clear();
    for (size_t i = 0; i < query.size();) {
        size_t j = query.find('&', i);
        if (j == std::string::npos) {
            j = query.size();
        }
        const std::string pair = query.substr(i, j - i);
        if (!pair.empty()) {
            const size_t eq = pair.find('=');
            std::string name;
            std::string value;
            if (!percentDecode(pair.substr(0, eq), &name) ||
                !percentDecode(eq == std::string::npos ? "" : pair.substr(eq + 1), &value)) {
                return false;
            }
            (*out)[name] = value;
        }
        i = j + 1;
    }
    return true;
}

void FakeNamespaceAdmin::default_method(google::protobuf::RpcController* controller,
                                        const fakeadmin::AdminRequest*, fakeadmin::AdminResponse*,
                                        google::protobuf::Closure* done) {
    auto* cntl = static_cast<rpc::Controller*>(controller);
    const rpc::URI& uri = cntl->http_request().uri();
    FakeAdminQuery query;
    query.path = uri.path();
    Answer answer;
    if (!decodeQuery(uri.query(), &query.params)) {
        answer = {400, "malformed query\n"};
    }
    // Recorded before routing, so the journal also holds malformed queries, standby requests and
    // unknown paths.
    model_.recordAdminQuery(query);
    auto param = [&query](const char* name, std::string* value) {
        auto it = query.params.find(name);
        if (it == query.params.end()) {
            return false;
        }
        *value = it->second;
        return true;
    };
    const std::string& path = query.path;
    std::string value;
    if (answer.status != 200) {
        // malformed query, answered above
    } else if (model_.standby()) {
        answer = {200, "Not Active"};
    } else if (path == "/q9_rest/FileletDumpService") {
        answer = param("nsName", &value) ? dump(model_, value) : Answer{400, "nsName missing\n"};
    } else if (path == "/q9_rest/NamespaceStatusService") {
        answer = status(model_, param("detailed", &value) ? value : "false");
    } else if (path == "/q9_rest/TaskService") {
        answer = param("nsName", &value) ? tasks(model_, value) : Answer{400, "nsName missing\n"};
    } else if (path == "/q9_rest/DecommissionService") {
        if (param("hosts", &value) && !value.empty()) {
            model_.recordDecommission(value);
            answer = {200, "Decommissioning started\n"};
        } else {
            answer = {400, "hosts missing\n"};
        }
    } else {
        answer = {404, "no such administrative path\n"};
    }
    cntl->http_response().set_status_code(answer.status);
    // Only a successful task listing is binary; a TaskService 404 or 400 is sent as text/plain.
    cntl->http_response().set_content_type(path == "/q9_rest/TaskService" && answer.status == 200
                                               ? "application/octet-stream"
                                               : "text/plain");
    cntl->response_attachment().append(answer.body);
    done->Run();
}

}  // namespace kestrun::testing
