// Contents files: a chip's memory is its file, mapped shared.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "sim/internal.h"

namespace sim {

// Returns an empty string on success, otherwise the reason; *mem and *fd are set only on success.
std::string map_contents(const std::string& path, uint32_t size, uint8_t** mem, int* fd) {
    bool fresh = false;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return path + " is not a regular file";
    int f = open(path.c_str(), O_RDWR);
    if (f < 0) {
        // O_EXCL makes fresh true only for a file created here, so the fill below can't wipe
        // existing contents.
        f = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
        if (f < 0) return path + " cannot be created";
        fresh = true;
        if (ftruncate(f, size) != 0) {
            close(f);
            return path + " cannot be created";
        }
    }
    // The length must match exactly: touching mapped pages beyond the file's end would raise
    // SIGBUS.
    if (fstat(f, &st) != 0 || (uint64_t)st.st_size != size) {
        close(f);
        return path + " has the wrong length";
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
    if (p == MAP_FAILED) {
        close(f);
        return path + " cannot be mapped";
    }
    *mem = static_cast<uint8_t*>(p);
    *fd = f;
    // ftruncate leaves zeros, whereas erased flash reads 0xFF.
    if (fresh) std::memset(*mem, 0xFF, size);
    return "";
}

// Needs the size given to map_contents. The reset pointer and descriptor make a second call
// harmless.
void unmap_contents(uint8_t** mem, int* fd, uint32_t size) {
    if (*mem) munmap(*mem, size);
    if (*fd >= 0) close(*fd);
    *mem = nullptr;
    *fd = -1;
}

}  // namespace sim
