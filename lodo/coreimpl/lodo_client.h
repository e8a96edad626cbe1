// The table-service client: LODOClient, the facade callers hold, over LODOClientImpl, which
// signs every operation, posts it over a pooled connection, checks the reply, merges partial
// batch replies and retries as its retry strategy says. Any number of threads may call one
// client. Failures arrive as LODOException (the service or the reply checks) or
// LODOClientException (found on the client side).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "lodo/coreimpl/lodo_client_config.h"
#include "lodo/coreimpl/lodo_client_interface.h"

namespace torrimo::cellvane {

// Only held through shared_ptr here, so a forward declaration is enough.
class HttpClient;
class HttpConnection;

// Groups what the first constructor of each class needs to sign requests. The LODOClient
// constructors that take the key pair as separate strings take no security token.
struct Credential {
    std::string accessKeyId;
    std::string accessKeySecret;
    std::string securityToken;
};

// An X-macro. Each entry lists the method name, request type, result type and action-name
// constant. Passing a macro X expands it once per entry. Entries here are declared with override,
// so each one must also exist as a pure virtual in ILodoClient or the class will not compile.
// Method and action names can differ: ComputeSplitsBySize posts to kAPIComputeSplitPointsBySize,
// whose text is "ComputeSplitPointsBySize".
#define KESTRUN_LODO_OPERATIONS(X)                                                                 \
    X(CreateTable, CreateTableRequest, CreateTableResult, kAPICreateTable)                         \
    X(DescribeTable, DescribeTableRequest, DescribeTableResult, kAPIDescribeTable)                 \
    X(ComputeSplitsBySize, ComputeSplitsBySizeRequest, ComputeSplitsBySizeResult,                  \
      kAPIComputeSplitPointsBySize)                                                                \
    X(DeleteTable, DeleteTableRequest, DeleteTableResult, kAPIDeleteTable)                         \
    X(UpdateTable, UpdateTableRequest, UpdateTableResult, kAPIUpdateTable)                         \
    X(GetRow, GetRowRequest, GetRowResult, kAPIGetRow)                                             \
    X(PutRow, PutRowRequest, PutRowResult, kAPIPutRow)                                             \
    X(UpdateRow, UpdateRowRequest, UpdateRowResult, kAPIUpdateRow)                                 \
    X(DeleteRow, DeleteRowRequest, DeleteRowResult, kAPIDeleteRow)                                 \
    X(BatchGetRow, BatchGetRowRequest, BatchGetRowResult, kAPIBatchGetRow)                         \
    X(BatchWriteRow, BatchWriteRowRequest, BatchWriteRowResult, kAPIBatchWriteRow)                 \
    X(GetRange, GetRangeRequest, GetRangeResult, kAPIGetRange)                                     \
    X(StartLocalTransaction, StartLocalTransactionRequest, StartLocalTransactionResult,            \
      kAPIStartLocalTransaction)                                                                   \
    X(CommitTransaction, CommitTransactionRequest, CommitTransactionResult, kAPICommitTransaction) \
    X(AbortTransaction, AbortTransactionRequest, AbortTransactionResult, kAPIAbortTransaction)

// These operations have no virtual in ILodoClient, so they are declared without override. Callers
// can reach them only through LODOClientImpl or LODOClient, not through an ILodoClient reference.
#define KESTRUN_LODO_EXTRA_OPERATIONS(X)                                          \
    X(DescribeTableSecret, DescribeTableSecretRequest, DescribeTableSecretResult, \
      kAPIDescribeTableSecret)                                                    \
    X(CreateIndex, CreateIndexRequest, CreateIndexResult, kAPICreateIndex)        \
    X(DropIndex, DropIndexRequest, DropIndexResult, kAPIDropIndex)

// Declares the operations shared by LODOClientImpl and LODOClient.
#define KESTRUN_LODO_DECLARE_OVERRIDE(Op, Req, Res, Action) \
    std::shared_ptr<Res> Op(const std::shared_ptr<Req>& request) override;
// The same signature as the override form, for the entries of KESTRUN_LODO_EXTRA_OPERATIONS.
#define KESTRUN_LODO_DECLARE_MEMBER(Op, Req, Res, Action) \
    std::shared_ptr<Res> Op(const std::shared_ptr<Req>& request);
// Expands into a class body every operation both classes share. ListTable takes no request and
// GetRangeIterator returns an iterator rather than a result, so both fit neither list and are
// written out by hand.
#define KESTRUN_LODO_DECLARE_OPERATIONS()                      \
    KESTRUN_LODO_OPERATIONS(KESTRUN_LODO_DECLARE_OVERRIDE)     \
    KESTRUN_LODO_EXTRA_OPERATIONS(KESTRUN_LODO_DECLARE_MEMBER) \
    std::shared_ptr<ListTableResult> ListTable() override;     \
    std::shared_ptr<RowRangeIterator> GetRangeIterator(        \
        const std::shared_ptr<GetRangeRequest>& request) override;

// One object serves every call. It holds the endpoint parts, the key and token, the configuration
// and one shared HttpClient. Each operation is routed through the HandleRequest template with a
// per-call Context.
class LODOClientImpl : public ILodoClient {
  public:
    LODOClientImpl(const std::string& endpoint, const std::string& instanceName,
                   const Credential& credential, const ClientConfiguration& configuration);
    ~LODOClientImpl() override;

    KESTRUN_LODO_DECLARE_OPERATIONS()

    static bool IsBatchOperation(const std::string& actionName);
    // Base64 HMAC-SHA1 of the canonical text of a request (action, method, "x-lodo-" headers).
    void CreateSignature(const std::string& actionName, const std::string& method,
                         const std::map<std::string, std::string>& headers,
                         std::string* signature) const;
    // The canonical text that CreateSignature signs.
    static std::string CanonicalString(const std::string& actionName, const std::string& method,
                                       const std::map<std::string, std::string>& headers);

    const std::string& GetEndpoint() const { return mEndpoint; }
    const ClientConfiguration& GetConfiguration() const { return mConfiguration; }
    const std::shared_ptr<HttpClient>& GetHttpClient() const { return mHttpClient; }

    // A template over the call's context type, so one body serves every request and result pair in
    // the operation lists.
    template <typename Context>
    void HandleRequest(Context& context);

  private:
    void Initialize();
    void Sleep(int64_t milliseconds) const;
    template <typename Context>
    void PreProcessInternal(Context& context);
    template <typename Context>
    void ProcessInternal(Context& context);
    template <typename Context>
    void FinishProcessInternal(Context& context);

    std::string mEndpoint;
    std::string mScheme;
    std::string mHost;
    std::string mPort;
    std::string mAccessKeyId;
    std::string mAccessKeySecret;
    std::string mSecurityToken;
    std::string mInstanceName;
    // Held by value; GetConfiguration hands out a reference to this copy, valid only while the
    // client lives.
    ClientConfiguration mConfiguration;
    // Shared ownership: GetHttpClient returns the shared_ptr by reference, so a caller can copy it
    // and keep the HTTP client alive beyond this object.
    std::shared_ptr<HttpClient> mHttpClient;
};

// Owns exactly one LODOClientImpl and exposes the same operation set, including the extra
// operations.
class LODOClient : public ILodoClient {
  public:
    LODOClient(const std::string& endpoint, const std::string& instanceName,
               const Credential& credential, const ClientConfiguration& configuration);
    // Takes no security token and no ClientConfiguration.
    LODOClient(const std::string& endpoint, const std::string& accessKeyId,
               const std::string& accessKeySecret, const std::string& instanceName);
    // Takes no security token.
    LODOClient(const std::string& endpoint, const std::string& accessKeyId,
               const std::string& accessKeySecret, const std::string& instanceName,
               const ClientConfiguration& configuration);
    ~LODOClient() override;

    KESTRUN_LODO_DECLARE_OPERATIONS()

    LODOClientImpl& impl() { return *mImpl; }

  private:
    // The unique_ptr makes LODOClient non-copyable. The declared destructor suppresses the
    // implicit move, so the impl lives exactly as long as the client, and impl() can dereference
    // it unchecked.
    std::unique_ptr<LODOClientImpl> mImpl;
};

}  // namespace torrimo::cellvane
