#pragma once

namespace vornelle {

// Gives the file open as `to` exactly the extended attributes of the file open as `from`:
// user attributes, ACLs and security labels. A file system without extended attributes has
// none to copy, which is success. Returns 0, or the errno of the first attribute that could
// not be read or set: the copy would lose it.
int copy_extended_attributes(int from, int to);

}  // namespace vornelle
