// Files that must be regular files. A configuration or settings path may
// be a FIFO, a device or a directory by mistake or by malice: opening a
// FIFO waits for a writer, reading a device can block or never end. These
// open without waiting and refuse anything but a regular file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// open(path, flags, mode) without blocking on a FIFO; the descriptor is
// returned (blocking again, close-on-exec) only when it names a regular
// file. Else -1 with errno set: open's own, or EINVAL (EISDIR for a
// directory) for a path that opened but is not a regular file. A FIFO
// opened for writing with no reader fails in open with ENXIO.
int open_regular_file(const std::string& path, int flags, mode_t mode = 0600);

// The whole of a regular file, or false (and *text unchanged or partly
// filled, errno set) when there is none, reading failed, or the file holds
// more than max_bytes (EFBIG).
bool read_regular_file(const std::string& path, std::string* text, size_t max_bytes = SIZE_MAX);

// The file that path finally names once its symbolic links are followed
// (path itself when it is no link). A relative link counts from the link's
// folder; a link to nothing gives the missing file it points to.
std::string link_target(const std::string& path);

// Replaces the file at path (the target of a link: the link stays) with
// text, so that a failure loses nothing: text goes to a new file in the
// same folder, readable by its owner only, which is flushed to disk and
// renamed over the old one. The new file takes the old one's owner and
// group where the process may give them (root writing a user's file), or,
// where there was none, its folder's (give_folder_owner). On
// any failure the new file is removed, the old one is untouched and errno
// tells why; anything at the target other than a regular file is refused
// with EINVAL (EISDIR for a directory) and not opened.
bool replace_file(const std::string& path, const std::string& text);

// Takes group and other access away from the regular file at path (through
// links) when the process's user owns it. Nothing else is touched, not even
// opened: a device, a FIFO, a directory, a file of another user.
void restrict_to_owner(const std::string& path);

// A second name, in its own folder, for the regular file at path, to bring
// the file back should a writer that replaces it fail: a hard link (it
// takes no room on a full disk) or, where none can be made (a file system
// without links), a copy flushed to disk, with the file's mode, and its
// owner and group where the process may give them. "" with errno set when
// neither can be made: the file cannot be kept then.
std::string second_name(const std::string& path);

// A file this process has just made at path (open on fd; fd -1: path is
// opened, never through a link) takes its folder's owner and group when
// that folder belongs to another user and the process may give them: root
// making a file in a user's folder (as under sudo) leaves it the user's,
// who can then write it again without root. Only a regular file of the
// process's own user with this one name, still at path, is given: never
// one that was there before, nor what a link or a second name someone
// placed there leads to.
void give_folder_owner(const std::string& path, int fd = -1);

// open(path, flags | O_CREAT, mode), where a file this makes anew goes to
// its folder's owner (give_folder_owner); a file that was there, or one
// made through a link, keeps its owner.
int open_or_create(const std::string& path, int flags, mode_t mode);

// Gives the regular file at path (a link there is not followed) this owner
// and group when it has others and the process may give them: root any, a
// user one of its own groups for its own file.
void give_owner(const std::string& path, uid_t uid, gid_t gid);

// The names the two writers above give their files beside the target:
// "<target>.new-PID-N" (the new file) and "<target>.kept-PID-N" (the second
// name). A write killed in the middle leaves one behind; the process id
// tells such a leftover from a live writer's file. This removes those of
// processes that no longer run beside the file at path (through links). A
// kept file whose original is missing or empty goes back in its place
// instead: that write was killed before it could put it back.
void remove_write_leftovers(const std::string& path);

// link(2) for second_name; tests make it fail. nullptr restores it.
using link_fn = int (*)(const char* from, const char* to);
void files_set_link(link_fn fn);
