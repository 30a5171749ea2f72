// Folder operations of install and remove, in their Linux form: "/" is the
// separator, and deleting never follows a symbolic link (a link is removed as
// a link, whatever it points to). None of them changes the current folder or
// tells the operator anything; results are booleans.
#pragma once

#include <string>

namespace zelko {

// True when the path exists (as anything) or could be created as a folder,
// creating the missing levels one by one from the top.
bool CreateDirectoryChain(const std::string& folder);

// CreateDirectoryChain on the part before the last "/"; false when there is
// no "/" (nothing is created).
bool CreateParentFolders(const std::string& filePath);

// Deletes what is in the folder: first every entry that is not a folder
// (files, links, ...), then every subfolder depth first, each removed after
// its content. Names beginning with "." are deleted like any other (the
// package itself ships some, and a removal must not leave them behind).
// Entries that cannot be deleted stay, and so do the folders above them. A
// path that is not a folder (a file, a link, nothing) is deleted as a file.
// False only when a folder cannot be listed.
bool DeleteFolderTree(const std::string& folder);

// DeleteFolderTree, then the folder itself when that succeeded; returns the
// result of DeleteFolderTree.
bool RemoveFolder(const std::string& folder);

}  // namespace zelko
