// The Folder Manager's roots, replaceable by tests so that FSFindFolder never reaches the system's
// folders from a test. Production code never calls SetFolderRootsForTesting.
#pragma once

namespace kestrin::coreservices {

struct FolderRoots {
    const char *home;     // the user domain's home folder, instead of the password database's
    const char *root;     // put before every place of the local and system domains ("" for none)
    const char *network;  // the network domain's root; nullptr: the domain is absent
};

// Every later FSFindFolder uses these roots (copied); nullptr restores the built-in ones. false, and
// nothing changed, when a path is relative or too long. Not to be called while another thread finds
// a folder.
bool SetFolderRootsForTesting(const FolderRoots *roots) noexcept;

}  // namespace kestrin::coreservices
