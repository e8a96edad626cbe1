#pragma once

// Accessor pairs of the plain records the directory operations take and fill. A string field
// starts as a new empty string (or null where a record says so), a list starts allocated and
// empty; setters share the caller's object.

#include <cstdint>
#include <memory>
#include <string>

#include "common/string_ptr.h"

#define QOR_STRING_FIELD(Name, member)                    \
  public:                                                 \
    void set##Name(const StringPtr& v) { member = v; }    \
    const StringPtr& get##Name() const { return member; } \
                                                          \
  private:                                                \
    StringPtr member = std::make_shared<std::string>();

#define QOR_NULL_STRING_FIELD(Name, member)               \
  public:                                                 \
    void set##Name(const StringPtr& v) { member = v; }    \
    const StringPtr& get##Name() const { return member; } \
                                                          \
  private:                                                \
    StringPtr member;

#define QOR_FLAG_FIELD(Name, member, initial) \
  public:                                     \
    void set##Name(bool v) { member = v; }    \
    bool is##Name() const { return member; }  \
                                              \
  private:                                    \
    bool member = initial;

#define QOR_VALUE_FIELD(Type, Name, member, initial) \
  public:                                            \
    void set##Name(Type v) { member = v; }           \
    Type get##Name() const { return member; }        \
                                                     \
  private:                                           \
    Type member = initial;

#define QOR_LIST_FIELD(Type, Name, member)                            \
  public:                                                             \
    void set##Name(const std::shared_ptr<Type>& v) { member = v; }    \
    const std::shared_ptr<Type>& get##Name() const { return member; } \
                                                                      \
  private:                                                            \
    std::shared_ptr<Type> member = std::make_shared<Type>();

// Endpoint, bucket and path: the fields most records open with.
#define QOR_LOCATION_FIELDS               \
    QOR_STRING_FIELD(Path, path_)         \
    QOR_STRING_FIELD(Endpoint, endpoint_) \
    QOR_STRING_FIELD(Bucket, bucket_)
