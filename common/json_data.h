#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "common/string_ptr.h"

// A JSON document: a tree of named and unnamed nodes whose values are all text. Filled by key
// paths or from JSON text, written out as indented JSON text in which every value is a string.
// Key paths of `put`, `putChild`, `addChild` and `getChild` are cut at '.'; the two `get`
// operations use the separator the document was created with. A document has no lock.
class JsonData {
  public:
    JsonData();
    explicit JsonData(char separator);

    // The value text at the key path: null for a null or empty key, an empty text when the path
    // reaches no node (or an object or array node).
    StringPtr get(const StringPtr& key) const;
    // The value at the key path read as a decimal 32-bit integer (blanks around it allowed);
    // the default when the path reaches no node or the text is not such a number.
    int get(const StringPtr& key, int defaultValue) const;

    // Sets the value of the node at the path, creating missing nodes at the end of their parent.
    void put(const std::string& key, const std::string& value);
    // Puts a deep copy of `child` at the path, replacing the first child of that name.
    void putChild(const std::string& key, const JsonData& child);
    // Appends a deep copy of `child` at the path, even when a child of that name exists.
    void addChild(const std::string& key, const JsonData& child);
    // Appends a deep copy of `element` to the root as an unnamed child (an array element).
    void pushBack(const JsonData& element);
    // A deep copy of the node at the path (the root for an empty key), or null.
    std::shared_ptr<JsonData> getChild(const StringPtr& key) const;

    // Replaces the document by the parsed text; false (and a warning) when it does not parse.
    bool fromString(const std::string& json);
    // Replaces the document by the parsed text; a parse error is thrown to the caller.
    void setJson(const std::string& json);
    // Replaces the document by the parsed file; false for no path, a missing or malformed file.
    bool fromFile(const StringPtr& path);

    // The document as indented JSON text; the shared empty text (and a warning) when the tree
    // cannot be written as JSON.
    StringPtr toString() const;
    // Writes the same text to `out`; a write error is thrown to the caller.
    void toStream(std::ostream& out) const;

    class Impl;

  private:
    explicit JsonData(std::shared_ptr<Impl> impl);

    std::shared_ptr<Impl> impl;
};
