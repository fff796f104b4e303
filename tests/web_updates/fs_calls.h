#pragma once
// The file-system calls of a test program, watched from inside it: every
// fsync and rename is noted in order (and then done for real), and a forked
// child can be made to die by SIGKILL right before its Nth change to the
// file system, so a test can stop a writer at every moment it has.

#include <string>
#include <vector>

namespace qn::test {

// "fsync <path>" and "rename <from> -> <to>" in the order they were made,
// since the last call; clears the list.
std::vector<std::string> take_fs_calls();

// From now on, the process ends by SIGKILL right before its nth change
// (rename, remove, unlink or rmdir; n counts from 1). 0: never.
void kill_before_fs_change(int n);

}  // namespace qn::test
