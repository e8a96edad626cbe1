#pragma once

// The record of one master key and one entry of a master-key listing. Every field is a shared
// string; an empty pointer means absent, which differs from an empty text (an absent version asks
// for the cached version, an empty one for the current version). Setters share the given string.
// No lock: a record is filled by one thread at a time.

#include <memory>
#include <string>

#include "common/string_ptr.h"

class EncryptionKey {
  public:
    EncryptionKey() = default;
    EncryptionKey(StringPtr keyIdName, StringPtr keyIdVersion, StringPtr material,
                  StringPtr description, StringPtr encryptionKeyId)
        : keyIdName_(std::move(keyIdName)),
          keyIdVersion_(std::move(keyIdVersion)),
          material_(std::move(material)),
          description_(std::move(description)),
          encryptionKeyId_(std::move(encryptionKeyId)) {}

    StringPtr getKeyIdName() const { return keyIdName_; }
    StringPtr getKeyIdVersion() const { return keyIdVersion_; }
    // Raw key bytes when fetched from the key-management service; the Base64 text of the bytes
    // when handed to the backend to create a key.
    StringPtr getMaterial() const { return material_; }
    StringPtr getDescription() const { return description_; }
    StringPtr getEncryptionKeyId() const { return encryptionKeyId_; }

    void setKeyIdName(StringPtr v) { keyIdName_ = std::move(v); }
    void setKeyIdVersion(StringPtr v) { keyIdVersion_ = std::move(v); }
    void setMaterial(StringPtr v) { material_ = std::move(v); }
    void settDescription(StringPtr v) { description_ = std::move(v); }
    void setEncryptionKeyId(StringPtr v) { encryptionKeyId_ = std::move(v); }

  private:
    StringPtr keyIdName_;
    StringPtr keyIdVersion_;
    StringPtr material_;
    StringPtr description_;
    StringPtr encryptionKeyId_;
};

class EncryptionKeySummary {
  public:
    EncryptionKeySummary()
        : keyIdName_(std::make_shared<std::string>()),
          createTime_(std::make_shared<std::string>()),
          updateTime_(std::make_shared<std::string>()) {}
    EncryptionKeySummary(StringPtr keyIdName, StringPtr createTime, StringPtr updateTime)
        : keyIdName_(std::move(keyIdName)),
          createTime_(std::move(createTime)),
          updateTime_(std::move(updateTime)) {}

    StringPtr getKeyIdName() const { return keyIdName_; }
    StringPtr getCreateTime() const { return createTime_; }
    StringPtr getUpdateTime() const { return updateTime_; }
    void setKeyIdName(StringPtr v) { keyIdName_ = std::move(v); }
    void setCreateTime(StringPtr v) { createTime_ = std::move(v); }
    void setUpdateTime(StringPtr v) { updateTime_ = std::move(v); }

  private:
    StringPtr keyIdName_;
    StringPtr createTime_;
    StringPtr updateTime_;
};

using EncryptionKeyPtr = std::shared_ptr<EncryptionKey>;
using EncryptionKeySummaryPtr = std::shared_ptr<EncryptionKeySummary>;
