/*
 * Opens local files by path. Each open is retried while a signal interrupts it, and any other
 * failure logs a warning with the saved errno and returns -1.
 */
#include "client/local_file.h"

#include <fcntl.h>

#include <cerrno>

#include "common/kestrun_log_message.h"

namespace local_file {

int openFile(const char* path, bool forWrite) {
    const int flags = (forWrite ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC;
    int fd;
    do {
        // The mode 0600 applies only when O_CREAT creates the file. EINTR repeats the call, and
        // any other result leaves the loop.
        fd = ::open(path, flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // errno is copied first because the logging call may overwrite it.
        const int err = errno;
        KLOG(WARNING) << "Failed to open " << path << ", errno " << err;
    }
    return fd;
}

int createFile(const char* path) {
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd;
    do {
        fd = ::open(path, flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        KLOG(WARNING) << "Failed to open " << path << ", errno " << err;
    }
    return fd;
}

}  // namespace local_file
