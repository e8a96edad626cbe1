#pragma once

// Opening of local blocklet, staging, container and checksum files. These files may sit in
// shared directories, so they are never opened through a symbolic link, and a file created here
// is readable and writable by its owner only.

namespace local_file {

// For writing: read and write, created with mode 0600 when missing, never truncated; otherwise
// read-only. Both with O_NOFOLLOW and O_CLOEXEC. Returns the descriptor, or -1 after the warning
// "Failed to open <path>, errno <errno>".
int openFile(const char* path, bool forWrite);
// Read and write, the file made here and now (O_CREAT | O_EXCL, mode 0600): a file or link
// already at the path is refused. O_NOFOLLOW and O_CLOEXEC; -1 after the same warning.
int createFile(const char* path);

}  // namespace local_file
