#pragma once

namespace vornelle {

// The unit in which the file system of `fd` shares extents, 0 when it cannot be told.
long extent_block_size(int fd);

// Makes `to` share the extents of `from` (FICLONERANGE): `length` bytes at `source` appear at
// `target`; a `length` of 0 shares everything up to the end of `from`. Offsets and a length
// that stops short of the end must be whole blocks. Returns 0 or the errno, which is
// EOPNOTSUPP, EXDEV or EINVAL where the file systems cannot share these extents.
int share_extents(int from, long source, long length, int to, long target);

}  // namespace vornelle
