/*
 * Answers two questions about the storage behind a path: which alignment direct I/O needs, through
 * statx, and whether the filesystem lives in memory, through statfs. Both answer false when the
 * query fails.
 */
#include "platform/volume.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

bool GetDirectIoAlignment(const char* path, uint32_t* alignment) {
    if (!path || !*path) return false;
    struct statx st {};
    if (syscall(SYS_statx, AT_FDCWD, path, 0, STATX_DIOALIGN, &st) != 0) return false;
    // A cleared mask bit means the kernel gave no answer; a zero offset alignment means no direct
    // I/O.
    if (!(st.stx_mask & STATX_DIOALIGN) || st.stx_dio_offset_align == 0) return false;
    // Offsets and buffers must both be aligned; the stricter of the two serves both.
    const uint32_t need =
        st.stx_dio_offset_align > st.stx_dio_mem_align ? st.stx_dio_offset_align : st.stx_dio_mem_align;
    *alignment = need;
    return true;
}

bool IsMemoryBacked(const char* path) {
    struct statfs st {};
    if (!path || statfs(path, &st) != 0) return false;
    return st.f_type == TMPFS_MAGIC || st.f_type == RAMFS_MAGIC;
}

}  // namespace platform
