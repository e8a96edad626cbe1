/*
 * Defines the request types that fill KmsHttpRequest's parameter set and the response types whose
 * parseXml fills plain fields. A request is configured entirely through its setters, each of which
 * adds one named parameter, and is then signed and sent by the client. A response is filled once
 * from the reply body and read through const getters; the list responses also expose their vectors
 * by reference. The KmsUtils functions declared at the end do the XML reading for the responses,
 * and the summary classes are the element types of the two lists.
 */
#pragma once

// The secrets actions of the key-management service: four signed requests (each fixes its
// action, method and parameter names) and the responses that read the XML replies. Replies are
// read leniently: a missing element gives an empty text or 0, a malformed body one log line and
// nothing set; only the call's status tells success from failure.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kms/kms_http_request.h"

namespace rapidxml {
// A forward declaration, so that this header can name xml_node pointers without including the XML
// library.
template <class Ch>
class xml_node;
}

// One entry of a secret list. Its fields stay empty when the reply lacks the matching element.
class KmsSecretSummary {
  public:
    virtual ~KmsSecretSummary() = default;
    void setSecretName(const std::string& v) { secretName_ = v; }
    // The const char* overloads assign a zero-terminated text without building a std::string
    // first.
    void setSecretName(const char* v) { secretName_ = v; }
    void setCreateTime(const std::string& v) { createTime_ = v; }
    void setCreateTime(const char* v) { createTime_ = v; }
    void setUpdateTime(const std::string& v) { updateTime_ = v; }
    void setUpdateTime(const char* v) { updateTime_ = v; }
    const std::string& getSecretName() const { return secretName_; }
    const std::string& getCreateTime() const { return createTime_; }
    const std::string& getUpdateTime() const { return updateTime_; }

  private:
    std::string secretName_;
    std::string createTime_;
    std::string updateTime_;
};

class KmsSecretVersionSummary {
  public:
    virtual ~KmsSecretVersionSummary() = default;
    void setVersionId(const std::string& v) { versionId_ = v; }
    void setVersionId(const char* v) { versionId_ = v; }
    void setCreateTime(const std::string& v) { createTime_ = v; }
    void setCreateTime(const char* v) { createTime_ = v; }
    const std::string& getVersionId() const { return versionId_; }
    const std::string& getCreateTime() const { return createTime_; }

  private:
    std::string versionId_;
    std::string createTime_;
};

// A POST with Action "CreateSecret". Every setter adds its parameter, even for an empty value.
class KmsCreateSecretRequest : public KmsHttpRequest {
  public:
    KmsCreateSecretRequest();
    ~KmsCreateSecretRequest() override = default;
    void setSecretData(const std::string& v);
    void setSecretName(const std::string& v);
    void setVersionId(const std::string& v);
    void setEncryptionKeyId(const std::string& v);
    void setDescription(const std::string& v);

  private:
    // Copies of what the setters were given; only the query parameters are signed and sent.
    std::string secretData_, secretName_, versionId_, encryptionKeyId_, description_;
};

// A GET with Action "GetSecretValue".
class KmsGetSecretRequest : public KmsHttpRequest {
  public:
    KmsGetSecretRequest();
    ~KmsGetSecretRequest() override = default;
    void setSecretName(const std::string& v);
    // Adds "VersionId" only for a non-empty value (an absent one asks for the current version).
    void setVersionId(const std::string& v);

  private:
    std::string secretName_, versionId_;
};

// A POST with Action "PutSecretValue". Its VersionId is sent even when empty, unlike the get
// request's.
class KmsPutSecretRequest : public KmsHttpRequest {
  public:
    KmsPutSecretRequest();
    ~KmsPutSecretRequest() override = default;
    void setSecretName(const std::string& v);
    void setVersionId(const std::string& v);
    void setSecretData(const std::string& v);

  private:
    std::string secretName_, versionId_, secretData_;
};

// A GET with Action "ListSecrets".
class KmsListSecretsRequest : public KmsHttpRequest {
  public:
    KmsListSecretsRequest();
    ~KmsListSecretsRequest() override = default;
    // Each added only when above 0.
    void setPageNumber(int32_t n);
    void setPageSize(int32_t n);
    // Added only when present and not empty.
    void setFilters(const std::shared_ptr<std::string>& filters);

  private:
    // Held so the filter text given to setFilters stays shared with the caller.
    std::shared_ptr<std::string> filters_;
};

// Lists the versions of one secret ("ListSecretVersionIds", GET, "SecretName").
class KmsListSecretVersionsRequest : public KmsHttpRequest {
  public:
    KmsListSecretVersionsRequest();
    ~KmsListSecretVersionsRequest() override = default;
    // Adds "SecretName" unconditionally and keeps no copy of the value.
    void setSecretName(const std::string& v);
};

// Filled only by parseXml, from an "SMCreateSecretRet" root.
class KmsCreateSecretResponse {
  public:
    virtual ~KmsCreateSecretResponse() = default;
    // Parses body in place, so the caller's string is changed. The node texts are copied before
    // the call returns.
    void parseXml(std::string& body);
    const std::string& getSecretName() const { return secretName_; }

  private:
    std::string secretName_;
};

class KmsGetSecretResponse {
  public:
    virtual ~KmsGetSecretResponse() = default;
    void parseXml(std::string& body);
    const std::string& getSecretName() const { return secretName_; }
    const std::string& getVersionId() const { return versionId_; }
    const std::string& getSecretData() const { return secretData_; }

  private:
    std::string secretName_, versionId_, secretData_;
};

class KmsPutSecretResponse {
  public:
    virtual ~KmsPutSecretResponse() = default;
    void parseXml(std::string& body);
    const std::string& getSecretName() const { return secretName_; }

  private:
    std::string secretName_;
};

// Counts and summaries for one page of secrets.
class KmsListSecretsResponse {
  public:
    virtual ~KmsListSecretsResponse() = default;
    void parseXml(std::string& body);
    // Returned by non-const reference, so a caller can move entries out or modify them.
    std::vector<KmsSecretSummary>& getSecretList() { return secretList_; }
    uint64_t getPageNumber() const { return pageNumber_; }
    uint64_t getPageSize() const { return pageSize_; }
    uint64_t getTotalCount() const { return totalCount_; }
    // Empties the list and zeroes the total; the page number and page size keep their last values.
    void clear() {
        secretList_.clear();
        totalCount_ = 0;
    }

  private:
    std::vector<KmsSecretSummary> secretList_;
    uint64_t pageNumber_ = 0, pageSize_ = 0, totalCount_ = 0;
};

// The same structure as the secret list, with version summaries.
class KmsListSecretVersionsResponse {
  public:
    virtual ~KmsListSecretVersionsResponse() = default;
    void parseXml(std::string& body);
    std::vector<KmsSecretVersionSummary>& getSecretVersionList() { return versionList_; }
    uint64_t getPageNumber() const { return pageNumber_; }
    uint64_t getPageSize() const { return pageSize_; }
    uint64_t getTotalCount() const { return totalCount_; }
    void clear() {
        versionList_.clear();
        totalCount_ = 0;
    }

  private:
    std::vector<KmsSecretVersionSummary> versionList_;
    uint64_t pageNumber_ = 0, pageSize_ = 0, totalCount_ = 0;
};

namespace KmsUtils {
// Appends the text of node's child name to out and returns out; a missing child leaves out
// unchanged.
std::string& get_string_from_xml(rapidxml::xml_node<char>* node, const char* name,
                                 std::string& out);
// The child's text as a number, or 0 when the child is missing or its text does not parse.
uint64_t get_uint64_t_from_xml(rapidxml::xml_node<char>* node, const char* name);
// Appends one summary for each "Secret" child of node.
void get_secret_list_from_xml(rapidxml::xml_node<char>* node, std::vector<KmsSecretSummary>& list);
// Appends one summary for each "VersionId" child of node.
void get_secret_version_list_from_xml(rapidxml::xml_node<char>* node,
                                      std::vector<KmsSecretVersionSummary>& list);
// "%02X " per byte; an empty or absent input gives an empty text.
std::shared_ptr<std::string> toHex(const std::shared_ptr<std::string>& bytes);
}  // namespace KmsUtils
