// The BBS's drop file rewritten so that whatever happens on the way (a full disk, the
// bridge killed) it is the old text or the new one, whole.
#pragma once
#include <string>

namespace bbsbridge {

enum class Rewrite {
  kReplaced,  // a new file beside the old one, renamed over it
  kInPlace,   // the BBS's own inode changed where it is
  kFailed,    // nothing changed; the reason in the error
  kDamaged,   // an in-place write that failed after it began
};

// Writes `bytes` as the file `path` names (through symlinks). A plain file with one link
// that this process can give its owner is replaced by a temporary file beside it with
// the same owner and mode, synced and renamed; a file with more links, or one whose owner
// could not be kept, is rewritten in place. Either way the new size is reserved first, so
// a full disk fails before anything changes. The error names the file.
Rewrite RewriteDropFile(const std::string& path, const std::string& bytes, std::string* error);

// Removes the temporary files that bridges killed in the middle of a rewrite left beside
// the drop file `path`.
void RemoveStaleRewrites(const std::string& path);

}  // namespace bbsbridge
