#pragma once

#include <string>

// A product path: one of the product schemes, "://", a namespace and a path below it, such as
// vnf://ns1/dir/file or qor://bucket/key. The text is matched as a whole against
//   (vnf|qor|vrk|hdfs|s3|s3a|s3n|cos|obs)://([^/ ]+)(.*)
// where the last group takes every remaining byte. A text that does not match gives an object
// whose isValid() is false and whose namespace, path, root and parent are empty text.
class KestrunUri {
  public:
    // The pattern the product paths follow; the matcher below gives the same groups.
    static constexpr const char* kPattern = "(vnf|qor|vrk|hdfs|s3|s3a|s3n|cos|obs)://([^/ ]+)(.*)";

    explicit KestrunUri(const std::string& uri);
    virtual ~KestrunUri() = default;

    bool isValid() const { return _valid; }
    const std::string& getUri() const { return _uri; }
    const std::string& getScheme() const { return _scheme; }
    std::string getNs() const;
    std::string getPath() const;
    // scheme + "://" + namespace + "/".
    std::string getRoot() const;
    // scheme + "://" + namespace + the parent of the path.
    std::string getParent() const;

    // Splits a text by the pattern: true and the three groups on a match, false otherwise (the
    // groups are then untouched).
    static bool match(const std::string& text, std::string* scheme, std::string* ns,
                      std::string* path);

  private:
    std::string _uri;
    std::string _scheme;
    std::string _namespace;
    std::string _path;
    bool _valid = true;
};
