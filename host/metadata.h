// What a replaced file keeps: its owner, mode and extended attributes (ACLs among them) copied
// onto the file that replaces it, or, for a file with several hard links, its own inode.
#pragma once

#include <string>

// Copies the owner and group (where this process may set them), the mode and every extended
// attribute of from onto to, and removes those that to has and from has not. True, or false
// with the cause in why.
bool HostCopyMetadata(int from, int to, std::string &why);
// Makes to hold exactly the bytes of from, synced. True, or false with the cause in why.
bool HostOverwrite(int from, int to, std::string &why);
