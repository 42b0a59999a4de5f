#include "platform/own_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t PATH_CAPACITY = 4096;

// The length must stay below size because the terminator is copied too; an empty text is refused
// like one that does not fit.
int copy_text(const char* text, char* path, size_t size) {
    size_t length = strlen(text);
    if (length == 0 || length >= size) return -1;
    memcpy(path, text, length + 1);
    return 0;
}

int write_all(int fd, const uint8_t* data, size_t count) {
    while (count > 0) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        ssize_t n = write(fd, data, count);
        if (n <= 0) return -1;
        data += n;
        count -= static_cast<size_t>(n);
    }
    return 0;
}

// Copies src to dst whole, putting data in place of the bytes at offset.
int copy_patched(int src, int dst, uint32_t offset, const uint8_t* data, uint32_t count) {
    uint8_t piece[16384];
    uint64_t position = 0;
    for (;;) {
        ssize_t n = read(src, piece, sizeof piece);
        if (n < 0) return -1;
        if (n == 0) return 0;
        uint64_t end = position + static_cast<uint64_t>(n);
        uint64_t from = offset > position ? offset : position;
        uint64_t to = offset + static_cast<uint64_t>(count) < end ? offset + static_cast<uint64_t>(count) : end;
        // The overlap is worked out per piece, since the patch can straddle two. With offset
        // 16380, count 8 and full reads, the first piece gets 4 bytes at 16380 and the second gets
        // data + 4 at its start.
        if (from < to) memcpy(piece + (from - position), data + (from - offset), to - from);
        if (write_all(dst, piece, static_cast<size_t>(n)) != 0) return -1;
        position = end;
    }
}

// The rename is only durable once the folder itself is on disk.
void sync_folder(const char* path) {
    char folder[PATH_CAPACITY];
    if (copy_text(path, folder, sizeof folder) != 0) return;
    // "/opt/a" gives "/opt", "/a" gives "/" and a bare "a" gives ".".
    char* slash = strrchr(folder, '/');
    if (slash == nullptr) {
        folder[0] = '.';
        folder[1] = 0;
    } else if (slash == folder) {
        folder[1] = 0;
    } else {
        *slash = 0;
    }
    int fd = open(folder, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

const char* own_file_path(const char* argv0) {
    static char path[PATH_CAPACITY];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    path[n > 0 ? n : 0] = 0;
    if (n <= 0 && (argv0 == nullptr || copy_text(argv0, path, sizeof path) != 0)) path[0] = 0;
    return path;
}

int replace_file_bytes(const char* path, uint32_t offset, const void* data, uint32_t count) {
    char temp[PATH_CAPACITY];
    static const char suffix[] = ".XXXXXX";
    size_t length = strlen(path);
    if (length == 0 || length + sizeof suffix > sizeof temp) return -1;
    memcpy(temp, path, length);
    memcpy(temp + length, suffix, sizeof suffix);

    int src = open(path, O_RDONLY);
    if (src < 0) return -1;
    struct stat info;
    // The sum is taken in 64 bits, so a large offset plus count cannot wrap past the size check.
    if (fstat(src, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<uint64_t>(offset) + count > static_cast<uint64_t>(info.st_size)) {
        close(src);
        return -1;
    }
    // The copy is made in the same folder because rename cannot cross file systems.
    int dst = mkstemp(temp);
    if (dst < 0) {
        close(src);
        return -1;
    }
    int result = copy_patched(src, dst, offset, static_cast<const uint8_t*>(data), count);
    close(src);
    // mkstemp creates the file for its owner alone, so the original's permission bits are put
    // back, the execute bits included.
    if (result == 0) result = fchmod(dst, info.st_mode & 07777);
    if (result == 0) result = fsync(dst);
    if (close(dst) != 0) result = -1;
    if (result == 0) result = rename(temp, path);
    if (result != 0) {
        unlink(temp);
        return -1;
    }
    sync_folder(path);
    return 0;
}

namespace {

char s_Replacement[PATH_CAPACITY];

}  // namespace

FILE* open_replacement(const char* name) {
    static const char suffix[] = ".XXXXXX";
    const size_t length = strlen(name);
    if (length + sizeof suffix > sizeof s_Replacement) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    memcpy(s_Replacement, name, length);
    memcpy(s_Replacement + length, suffix, sizeof suffix);
    // mkstemp makes the file only where nothing is, a link included.
    const int fd = mkstemp(s_Replacement);
    if (fd < 0) return nullptr;
    const mode_t mask = umask(0);
    umask(mask);
    FILE* file = fchmod(fd, 0666 & ~mask) == 0 ? fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
        const int error = errno;
        close(fd);
        unlink(s_Replacement);
        errno = error;
    }
    return file;
}

int close_replacement(FILE* file, const char* name) {
    bool written = fflush(file) == 0 && fsync(fileno(file)) == 0;
    written = fclose(file) == 0 && written;
    if (written && rename(s_Replacement, name) == 0) {
        sync_folder(name);
        return 0;
    }
    const int error = errno;
    unlink(s_Replacement);
    errno = error;
    return -1;
}

int stream_identity(FILE* stream, FileIdentity* identity) {
    struct stat info;
    if (stream == nullptr || fstat(fileno(stream), &info) != 0) return -1;
    identity->device = static_cast<uint64_t>(info.st_dev);
    identity->inode = static_cast<uint64_t>(info.st_ino);
    return 0;
}

int commit_file(FILE* stream, const char* path) {
    if (fflush(stream) != 0 || fsync(fileno(stream)) != 0) return -1;
    sync_folder(path);
    return 0;
}

int remove_committed(const char* path) {
    if (remove(path) != 0) return -1;
    sync_folder(path);
    return 0;
}

FileKind file_kind(const char* name) {
    struct stat info;
    // stat follows links, so a link to nothing counts as absent.
    if (stat(name, &info) != 0) return errno == ENOENT ? FILE_ABSENT : FILE_OTHER;
    if (!S_ISREG(info.st_mode)) return FILE_OTHER;
    return info.st_size > 0x7FFFFFFF ? FILE_TOO_LARGE : FILE_REGULAR;
}

FileKind own_file_kind(const char* name) {
    struct stat info;
    if (lstat(name, &info) != 0) return errno == ENOENT ? FILE_ABSENT : FILE_OTHER;
    if (S_ISLNK(info.st_mode)) return FILE_LINK;
    return file_kind(name);
}

// O_NOFOLLOW refuses a link at the name, O_EXCL anything else there: the
// file is new and this program's.
FILE* create_own_file(const char* name, const char* mode) {
    const int fd = open(name, O_CREAT | O_EXCL | O_NOFOLLOW | (mode[1] == '+' ? O_RDWR : O_WRONLY), 0666);
    if (fd < 0) return nullptr;
    FILE* file = fdopen(fd, mode);
    if (file == nullptr) close(fd);
    return file;
}

FILE* rewrite_own_file(const char* name) {
    const int fd = open(name, O_WRONLY | O_NOFOLLOW);
    struct stat info;
    FILE* file = fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 && ftruncate(fd, 0) == 0
                     ? fdopen(fd, "wb")
                     : nullptr;
    if (file == nullptr && fd >= 0) close(fd);
    return file;
}

FILE* open_own_file(const char* name, bool append) {
    const int fd = open(name, append ? O_WRONLY | O_APPEND | O_NOFOLLOW : O_RDONLY | O_NOFOLLOW);
    struct stat info;
    // Appended to, a file with a second name would be written through it.
    FILE* file = fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (!append || info.st_nlink == 1)
                     ? fdopen(fd, append ? "ab" : "rb")
                     : nullptr;
    if (file == nullptr && fd >= 0) close(fd);
    return file;
}

bool is_absolute_path(const char* word) { return word[0] == '/' && strchr(word + 1, '/') != nullptr; }
