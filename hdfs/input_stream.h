// Reads one HDFS file with ranged WebHDFS OPEN requests, following the name node's redirect to a
// data node. Not safe for concurrent use; callers serialise.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Hdfs {

class FileSystem;
class WebHdfs;

class InputStream {
  public:
    InputStream();
    ~InputStream();
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    // Checks that the path is a file. On failure the stream stays closed. Checksums are the
    // data node's business under WebHDFS; the flag is accepted for the usual call shape.
    void open(FileSystem& fs, const char* path, bool verifyChecksum = true);
    // Reads up to `size` bytes at the current position; 0 at the end of the file.
    int32_t read(char* buf, int32_t size);
    // Reads exactly `size` bytes, asking again for whatever a reply left short; raises
    // HdfsEndOfStream when the file ends first. The position advances by what was read.
    void readFully(char* buf, int64_t size);
    // Moves the position; raises HdfsEndOfStream for a position past the end of the file.
    void seek(int64_t pos);
    int64_t tell() const;
    int64_t available();
    void close();
    // Restricts reads to data nodes of one host name (exact text); empty lifts the scope. A read
    // whose data node is elsewhere fails and logs that no node was found.
    void setHostname(const char* hostname) { hostname_ = hostname ? hostname : ""; }

  private:
    void checkOpen() const;

    std::shared_ptr<WebHdfs> web_;
    std::string path_;
    int64_t pos_ = 0;
    int64_t length_ = 0;
    std::string hostname_;
};

}  // namespace Hdfs
